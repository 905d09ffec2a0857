// Pedal sets: the reply with its analogue-output blocks, its read, the axis and
// analogue-output reports and the input report, on literal bytes.
#include "daemon/src/device/families/pedals.h"

#include "daemon/src/device/codec.h"
#include "daemon/src/device/tests/parse_input_bytes.h"
#include "daemon/src/device/tests/read_config_fixture.h"
#include "daemon/tests/support/fake_hid.h"

#include <gtest/gtest.h>

namespace tessard::device {
namespace {

using testing::Bytes;
using testing::FakeHandle;
using testing::report;

// A pedals reply of `len` bytes with distinct values in every field the reply carries.
Bytes pedals_reply(std::size_t len) {
    // Byte 0 is the report id and the listed values end at byte 28. The brake group has no top
    // dead zone but ends in a 16-bit force, low byte first: 0x58, 0x1B is 0x1B58, or 7000.
    Bytes r = report(len, {0x02,
                           3, 4, 15, 0, 10, 30, 50, 70, 90,       // throttle: top, bottom, filter, curve
                           6, 25, 1, 2, 3, 4, 5, 6,               // brake: bottom, filter, curve
                           0x58, 0x1B,                            // brake force 7000
                           7, 8, 9, 11, 12, 13, 14, 15, 16});     // clutch
    // Bytes 29 to 38 lie between the clutch curve and the first analogue-output block at byte 39.
    // Filling them with 0xEE makes a parser that reads one byte too far show up as a wrong value.
    // The min keeps the loop inside replies shorter than 39 bytes.
    for (std::size_t i = 29; i < std::min<std::size_t>(len, 39); ++i) r[i] = 0xEE; // unused bytes
    return r;
}

// The 31-byte reply is the shortest one accepted, and passing false means no analogue outputs are
// looked for.
TEST(ParsePedalsReply, ReadsEveryFieldAtItsOffset) {
    auto c = parse_pedals_reply(pedals_reply(31), false);
    ASSERT_TRUE(c.ok()) << c.error().full();
    PedalChannel throttle{3, 4, 15, std::nullopt, 0, {0, 10, 30, 50, 70, 90}};
    // The top dead zone stays 0 because the brake group has no byte for it. The force comes from
    // 7000 / 300 = 23 with the remainder dropped.
    PedalChannel brake{0, 6, 25, 23, 0, {1, 2, 3, 4, 5, 6}};
    PedalChannel clutch{7, 8, 9, std::nullopt, 0, {11, 12, 13, 14, 15, 16}};
    EXPECT_EQ(c->throttle, throttle);
    EXPECT_EQ(c->brake, brake);
    EXPECT_EQ(c->clutch, clutch);
    EXPECT_FALSE(c->dac.has_value());
}

TEST(ParsePedalsReply, BrakeForceZeroIsAbsentNotZero) {
    Bytes r = pedals_reply(31);
    // Both bytes of the force have to be 0 for it to count as absent; the second half of the test
    // shows that a small non-zero raw value still gives a present result.
    r[18] = 0;
    r[19] = 0;
    auto c = parse_pedals_reply(r, false);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->brake.max_force, std::nullopt);
    r[18] = 0x2B; // 299: integer division gives a present 0
    r[19] = 0x01;
    EXPECT_EQ(parse_pedals_reply(r, false)->brake.max_force, std::optional<std::uint32_t>(0));
}

TEST(ParsePedalsReply, TooShortIsAnError) {
    // One byte below the minimum. All the channel fields would still fit, since they end at byte
    // 28, so it is the length rule alone that rejects this reply.
    auto c = parse_pedals_reply(pedals_reply(30), false);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "device: config reply too short");
}

// Each block takes 7 bytes from byte 39 on: source, enable, invert, then the low and high limits
// as 16-bit values, low byte first. A 50-byte reply therefore holds block 0 (39 to 45) and only 4
// of the 7 bytes of block 1 (46 to 52).
TEST(ParsePedalsReply, DacBlocksOfAFiftyByteReply) {
    Bytes r = pedals_reply(50);
    // Channel 0, complete: source brake, enabled, inverted, 0x0100..0x0FFF.
    const Bytes block0 = {1, 1, 1, 0x00, 0x01, 0xFF, 0x0F};
    std::copy(block0.begin(), block0.end(), r.begin() + 39);
    r[46] = 2;                       // channel 1: only its source byte (clutch) is there
    r[47] = 0; r[48] = 1; r[49] = 9; // the rest of block 1 is cut off: ignored
    auto c = parse_pedals_reply(r, true);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->dac.has_value());
    ASSERT_EQ(c->dac->size(), 3u);
    EXPECT_EQ((*c->dac)[0], (DacChannel{DacSource::brake, true, true, 0x0100, 0x0FFF}));
    // The source is the clutch from byte 46, not the brake that channel 1 has by default. Enable
    // stays true although byte 47 is 0, because a block that is cut short gives up only its source
    // byte; the limits 1474 and 3521 are the defaults.
    EXPECT_EQ((*c->dac)[1], (DacChannel{DacSource::clutch, true, false, 1474, 3521}));
    // Block 2 would start at byte 53, past the end of the reply, so this channel is made of
    // defaults throughout, its source included.
    EXPECT_EQ((*c->dac)[2], (DacChannel{DacSource::clutch, true, false, 1474, 3521}));
}

TEST(ParsePedalsReply, DacDefaultsTakeTheChannelsOwnSourceWhenNothingIsThere) {
    // Asking for analogue outputs with a reply that ends before byte 39 is not an error: the list
    // is present with three default channels.
    auto c = parse_pedals_reply(pedals_reply(31), true);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c->dac->size(), 3u);
    EXPECT_EQ((*c->dac)[0].source, DacSource::throttle);
    EXPECT_EQ((*c->dac)[1].source, DacSource::brake);
    EXPECT_EQ((*c->dac)[2].source, DacSource::clutch);
}

TEST(ParsePedalsReply, UnknownDacSourceReadsAsThrottle) {
    Bytes r = pedals_reply(64);
    // The source bytes sit at 39, 46 and 53, and the last block ends at byte 59, so all three are
    // complete in 64 bytes. Only channel 0 gets an unknown source, 7; the others get 1 (brake) and
    // 2 (clutch), which must be kept.
    for (int i = 0; i < 3; ++i) r[39 + 7 * i] = static_cast<std::uint8_t>(i == 0 ? 7 : i);
    auto c = parse_pedals_reply(r, true);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ((*c->dac)[0].source, DacSource::throttle);
    EXPECT_EQ((*c->dac)[1].source, DacSource::brake);
    EXPECT_EQ((*c->dac)[2].source, DacSource::clutch);
    EXPECT_FALSE((*c->dac)[0].enable); // complete blocks are read as they are
}

TEST_F(ReadConfig, PedalsSkipsA30ByteReplyAndTakesA31ByteOne) {
    Bytes short_reply = pedals_reply(30);
    // Marks the short reply: if it were parsed after all, the throttle's top dead zone would come
    // out as 99 instead of 3.
    short_reply[1] = 99;
    handle.then_data(short_reply).then_data(pedals_reply(31));
    auto c = read_config(CodecKind::pedals, handle, clock);
    ASSERT_TRUE(c.ok()) << c.error().full();
    // The request goes out once. Skipping an unusable reply leads to another read, not to another
    // request.
    ASSERT_EQ(handle.writes().size(), 1u);
    EXPECT_EQ(handle.writes()[0], report(64, {0x03, 0x04}));
    EXPECT_EQ(c->get_if<PedalsConfig>()->throttle.top_dz, 3u);
    for (const auto& r : handle.reads()) EXPECT_EQ(r.timeout_ms, 20);
}

TEST_F(ReadConfig, WriteAndReadErrorsPassThroughUnchanged) {
    handle.fail_writes("write broke");
    auto w = read_config(CodecKind::pedals, handle, clock);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().chain(), std::vector<std::string>{"write broke"});
    // A failed write ends the attempt before any read, and the chain holds just the handle's own
    // text with no context added around it.
    EXPECT_TRUE(handle.reads().empty());

    // A fresh handle is needed because the fixture's one has been set to fail its writes. It
    // shares the fixture's clock.
    FakeHandle reading{&clock};
    // The timeout is survivable and leads to the next read, while the error ends the attempt. The
    // good reply queued behind it would hide a retry if it were consumed.
    reading.then_timeout().then_error("read broke").then_data(pedals_reply(31));
    auto r = read_config(CodecKind::pedals, reading, clock);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{"read broke"});
    EXPECT_EQ(reading.pending(), 1u); // nothing retried after the error
}

PedalChannel channel(std::uint32_t top, std::uint32_t bottom, std::uint32_t filter,
                     std::optional<std::uint32_t> force, std::vector<std::uint32_t> curve) {
    return PedalChannel{top, bottom, filter, force, 4 /* preset: never sent */, std::move(curve)};
}

TEST(EncodePedalChannel, ThrottleAndClutchCarryTheTopDeadZone) {
    // A force of 77 would be sent as 77 * 300 = 23100, so any leak of it would show as non-zero
    // bytes after the curve, where the expected reports hold zeros.
    const auto ch = channel(5, 6, 20, 77 /* ignored off the brake */, {0, 20, 40, 60, 80, 100});
    EXPECT_EQ(encode_pedal_channel(1, ch), report(53, {0x03, 0x01, 5, 6, 20, 0, 20, 40, 60, 80, 100}));
    EXPECT_EQ(encode_pedal_channel(3, ch), report(53, {0x03, 0x03, 5, 6, 20, 0, 20, 40, 60, 80, 100}));
}

TEST(EncodePedalChannel, BrakeForceFollowsTheCurve) {
    struct Case {
        std::optional<std::uint32_t> force;
        std::vector<std::uint32_t> curve;
        Bytes want;
    };
    // The force is multiplied by 300 and sent as 16 bits, low byte first: 60 gives 18000 = 0x4650,
    // sent as 0x50, 0x46. Only the low 16 bits are kept, so 300 gives 90000 - 65536 = 24464 =
    // 0x5F90. An absent force and a force of 0 are both sent as 0.
    const Case cases[] = {
        {60, {0, 20, 40, 60, 80, 100}, report(53, {0x03, 0x02, 5, 20, 0, 20, 40, 60, 80, 100, 0x50, 0x46})},
        {300, {0, 20, 40, 60, 80, 100}, report(53, {0x03, 0x02, 5, 20, 0, 20, 40, 60, 80, 100, 0x90, 0x5F})},
        {std::nullopt, {0, 20, 40, 60, 80, 100}, report(53, {0x03, 0x02, 5, 20, 0, 20, 40, 60, 80, 100, 0, 0})},
        // A three-point curve: the force comes right after the third point.
        {60, {10, 50, 90}, report(53, {0x03, 0x02, 5, 20, 10, 50, 90, 0x50, 0x46})},
        // Extra points are dropped; point values keep their low byte.
        {1, {1, 2, 3, 4, 5, 6, 7, 8}, report(53, {0x03, 0x02, 5, 20, 1, 2, 3, 4, 5, 6, 0x2C, 0x01})},
        {0, {0x1FF}, report(53, {0x03, 0x02, 5, 20, 0xFF, 0, 0})},
    };
    for (const auto& c : cases) {
        const auto ch = channel(9 /* the brake has no top dead zone */, 5, 20, c.force, c.curve);
        EXPECT_EQ(encode_pedal_channel(2, ch), c.want) << c.force.value_or(0);
    }
}

TEST(EncodeConfig, PedalsWritesThreeAxesInOrder) {
    auto reports = encode_config(CodecKind::pedals, PedalsConfig::default_with_dac());
    ASSERT_TRUE(reports.ok());
    ASSERT_EQ(reports->size(), 3u); // DAC channels only for the DAC codec
    // Byte 1 of an axis report is the axis number: 1 throttle, 2 brake, 3 clutch.
    EXPECT_EQ((*reports)[0][1], 1);
    EXPECT_EQ((*reports)[1][1], 2);
    EXPECT_EQ((*reports)[2][1], 3);
}

TEST(EncodeConfig, PedalsDacAppendsAtMostThreeAnalogueOutputs) {
    PedalsConfig c = PedalsConfig::make_default();
    // Four channels go in, and the last must not produce a report. The limits 5000 and 4096 are
    // above 4095, the largest value sent.
    c.dac = std::vector<DacChannel>{{DacSource::clutch, true, false, 100, 5000},
                                    {DacSource::brake, false, true, 4095, 4096},
                                    {DacSource::throttle, true, true, 0, 0},
                                    {DacSource::brake, true, true, 1, 1}};
    auto reports = encode_config(CodecKind::pedals_dac, c);
    ASSERT_TRUE(reports.ok());
    ASSERT_EQ(reports->size(), 6u);
    // The outputs follow the three axis reports, so channel 0 is at index 3. After 0x03, 0x06 come
    // the channel number, source, enable, invert and both limits, low byte first: 100 is sent as
    // 0x64, 0x00 and 5000 is cut to 4095, sent as 0xFF, 0x0F.
    EXPECT_EQ((*reports)[3], report(53, {0x03, 0x06, 0, 2, 1, 0, 0x64, 0x00, 0xFF, 0x0F}));
    EXPECT_EQ((*reports)[4], report(53, {0x03, 0x06, 1, 1, 0, 1, 0xFF, 0x0F, 0xFF, 0x0F}));
    EXPECT_EQ((*reports)[5], report(53, {0x03, 0x06, 2, 0, 1, 1, 0, 0, 0, 0}));

    c.dac = std::vector<DacChannel>{};
    // An empty list and an absent one have the same result: the axis reports are still written and
    // no output report is added.
    EXPECT_EQ(encode_config(CodecKind::pedals_dac, c)->size(), 3u);
    c.dac.reset();
    EXPECT_EQ(encode_config(CodecKind::pedals_dac, c)->size(), 3u);
}

TEST(ParseInput, Pedals) {
    // Six 16-bit values, low byte first, fill bytes 1 to 12: the three processed axes, then the
    // three raw ones. The trailing 0xEE bytes must not appear in the sample.
    const Bytes r = {0x01, 0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0xEE, 0xEE};
    EXPECT_EQ(parse(InputLayout::pedals, r), InputSample(PedalsInput{0x1234, 0x5678, 0x9ABC, 1, 0xFFFF, 0x8000}));
    Bytes other_id = r;
    other_id[0] = 0x07; // byte 0 is not checked
    EXPECT_TRUE(parse(InputLayout::pedals, other_id).has_value());
    // At 14 bytes every value would still be complete, yet the report is refused: the minimum is
    // 15, counting the two trailing bytes.
    EXPECT_EQ(parse(InputLayout::pedals, Bytes(r.begin(), r.begin() + 14)), std::nullopt);
}

} // namespace
} // namespace tessard::device
