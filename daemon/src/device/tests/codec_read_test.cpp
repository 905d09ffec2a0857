// Configuration reads: reply parsers on literal bytes, and the read procedures on a virtual
// clock (time limits, skipped reports, errors passed through).
#include <gtest/gtest.h>

#include "daemon/src/device/codec.h"
#include "daemon/tests/support/fake_hid.h"

namespace tessard::device {
namespace {

using testing::Bytes;
using testing::FakeHandle;
using testing::report;
using namespace std::chrono_literals;

// A pedals reply of `len` bytes with distinct values in every field the reply carries.
Bytes pedals_reply(std::size_t len) {
    Bytes r = report(len, {0x02,
                           3, 4, 15, 0, 10, 30, 50, 70, 90,       // throttle: top, bottom, filter, curve
                           6, 25, 1, 2, 3, 4, 5, 6,               // brake: bottom, filter, curve
                           0x58, 0x1B,                            // brake force 7000
                           7, 8, 9, 11, 12, 13, 14, 15, 16});     // clutch
    for (std::size_t i = 29; i < std::min<std::size_t>(len, 39); ++i) r[i] = 0xEE; // unused bytes
    return r;
}

TEST(ParsePedalsReply, ReadsEveryFieldAtItsOffset) {
    auto c = parse_pedals_reply(pedals_reply(31), false);
    ASSERT_TRUE(c.ok()) << c.error().full();
    PedalChannel throttle{3, 4, 15, std::nullopt, 0, {0, 10, 30, 50, 70, 90}};
    PedalChannel brake{0, 6, 25, 23, 0, {1, 2, 3, 4, 5, 6}};
    PedalChannel clutch{7, 8, 9, std::nullopt, 0, {11, 12, 13, 14, 15, 16}};
    EXPECT_EQ(c->throttle, throttle);
    EXPECT_EQ(c->brake, brake);
    EXPECT_EQ(c->clutch, clutch);
    EXPECT_FALSE(c->dac.has_value());
}

TEST(ParsePedalsReply, BrakeForceZeroIsAbsentNotZero) {
    Bytes r = pedals_reply(31);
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
    auto c = parse_pedals_reply(pedals_reply(30), false);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "device: config reply too short");
}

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
    EXPECT_EQ((*c->dac)[1], (DacChannel{DacSource::clutch, true, false, 1474, 3521}));
    EXPECT_EQ((*c->dac)[2], (DacChannel{DacSource::clutch, true, false, 1474, 3521}));
}

TEST(ParsePedalsReply, DacDefaultsTakeTheChannelsOwnSourceWhenNothingIsThere) {
    auto c = parse_pedals_reply(pedals_reply(31), true);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c->dac->size(), 3u);
    EXPECT_EQ((*c->dac)[0].source, DacSource::throttle);
    EXPECT_EQ((*c->dac)[1].source, DacSource::brake);
    EXPECT_EQ((*c->dac)[2].source, DacSource::clutch);
}

TEST(ParsePedalsReply, UnknownDacSourceReadsAsThrottle) {
    Bytes r = pedals_reply(64);
    for (int i = 0; i < 3; ++i) r[39 + 7 * i] = static_cast<std::uint8_t>(i == 0 ? 7 : i);
    auto c = parse_pedals_reply(r, true);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ((*c->dac)[0].source, DacSource::throttle);
    EXPECT_EQ((*c->dac)[1].source, DacSource::brake);
    EXPECT_EQ((*c->dac)[2].source, DacSource::clutch);
    EXPECT_FALSE((*c->dac)[0].enable); // complete blocks are read as they are
}

TEST(ParseHandbrake, PlainAndWithAnalogueOutput) {
    const Bytes r = report(21, {0x02, 9, 8, 7, 0, 20, 40, 60, 80, 100, 55, 0xEE, 0xEE, 0xEE, 0xEE,
                                1, 0, 0x5A, 0x05, 0xC9, 0x0C});
    auto plain = parse_handbrake(r);
    ASSERT_TRUE(plain.ok());
    HandbrakeConfig want;
    want.button_trigger = 9;
    want.bottom_dz = 8;
    want.filter_level = 7;
    want.output_curve = {0, 20, 40, 60, 80, 100};
    want.max_force = 55;
    EXPECT_EQ(*plain, want);

    auto dac = parse_handbrake_dac(r);
    ASSERT_TRUE(dac.ok());
    want.dac = HandbrakeDac{true, false, 0x055A, 0x0CC9};
    EXPECT_EQ(*dac, want);

    EXPECT_FALSE(parse_handbrake(Bytes(r.begin(), r.begin() + 10)).ok());
    EXPECT_FALSE(parse_handbrake_dac(Bytes(r.begin(), r.begin() + 20)).ok());
}

TEST(ParseLedControllerReply, FourPortsWithLedCountLimited) {
    const Bytes r = report(17, {0x02, 1, 150, 0, 7, 0, 40, 1, 255, 2, 100, 9, 0, 1, 0, 0, 3});
    auto c = parse_led_controller_reply(r);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c->ports.size(), 4u);
    EXPECT_EQ(c->ports[0], (LedPortConfig{true, 100, false, 7}));
    EXPECT_EQ(c->ports[1], (LedPortConfig{false, 40, true, 255}));
    EXPECT_EQ(c->ports[2], (LedPortConfig{true, 100, true, 0})); // flag bytes other than 1 count as set
    EXPECT_EQ(c->ports[3], (LedPortConfig{true, 0, false, 3}));
    EXPECT_FALSE(parse_led_controller_reply(Bytes(r.begin(), r.begin() + 16)).ok());
}

TEST(ParseHapticsReply, ChannelsAreMappedAndNormalised) {
    Bytes r(53, 0);
    r[0] = 0x02;
    const std::uint8_t amplitude[6] = {10, 150, 0, 100, 50, 60};
    const std::uint8_t actuator[6] = {3, 3, 1, 9, 2, 3};
    const std::uint8_t intensity[6] = {1, 2, 0, 1, 0, 1};
    const std::uint8_t fan[6] = {1, 1, 2, 3, 4, 2};
    for (int i = 0; i < 6; ++i) {
        r[1 + 2 * i] = 0xEE; // first byte of each amplitude pair is not read
        r[2 + 2 * i] = amplitude[i];
        r[13 + i] = actuator[i];
        r[19 + i] = intensity[i];
        r[25 + i] = fan[i];
    }
    auto c = parse_haptics_reply(r);
    ASSERT_TRUE(c.ok());
    const std::vector<HapticsChannel> want = {
        {10, ActuatorType::fan, Intensity::strong, FanPosition::left},
        {100, ActuatorType::fan, Intensity::quiet, FanPosition::none},  // left already taken; 150 limited
        {0, ActuatorType::linear_motor, Intensity::quiet, FanPosition::none}, // not a fan
        {100, ActuatorType::erm, Intensity::strong, FanPosition::none}, // actuator 9 reads as erm
        {50, ActuatorType::transducer, Intensity::quiet, FanPosition::none}, // fan byte 4 reads as none
        {60, ActuatorType::fan, Intensity::strong, FanPosition::none},  // fans only on channels 1..4
    };
    EXPECT_EQ(c->channels, want);
    EXPECT_FALSE(parse_haptics_reply(Bytes(r.begin(), r.begin() + 52)).ok());
}

TEST(ParseWheelHubState, ClampsItsSettings) {
    struct Case {
        std::uint8_t mode, led, brightness;
        WheelHubConfig want;
    };
    const Case cases[] = {
        {0, 0, 0, {1, false, 1}},
        {5, 1, 3, {5, true, 3}},
        {9, 2, 5, {9, true, 5}},
        {10, 0, 9, {1, false, 5}},
        {12, 0, 255, {1, false, 5}},
    };
    for (const auto& c : cases) {
        Bytes r = report(19, {0x01});
        r[13] = c.mode;
        r[17] = c.led;
        r[18] = c.brightness;
        auto got = parse_wheel_hub_state(r);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.want) << int(c.mode) << "/" << int(c.led) << "/" << int(c.brightness);
    }
    EXPECT_FALSE(parse_wheel_hub_state(report(18, {0x01})).has_value());
    EXPECT_FALSE(parse_wheel_hub_state(report(64, {0x02})).has_value());
}

TEST(ParseButtonBoxReply, OnlyTheSlotComesFromTheDevice) {
    auto c = parse_button_box_reply(Bytes{0x02, 7});
    ASSERT_TRUE(c.ok());
    ButtonBoxConfig want = ButtonBoxConfig::make_default();
    want.slot_index = 7;
    EXPECT_EQ(*c, want);
    EXPECT_EQ(c->colors.size(), 29u);
    EXPECT_FALSE(parse_button_box_reply(Bytes{0x02}).ok());
}

// ---- Read procedures ---------------------------------------------------------------------

class ReadConfig : public ::testing::Test {
protected:
    tessard::testing::ManualClock clock;
    FakeHandle handle{&clock};
};

TEST_F(ReadConfig, PedalsSkipsA30ByteReplyAndTakesA31ByteOne) {
    Bytes short_reply = pedals_reply(30);
    short_reply[1] = 99;
    handle.then_data(short_reply).then_data(pedals_reply(31));
    auto c = read_config(CodecKind::pedals, handle, clock);
    ASSERT_TRUE(c.ok()) << c.error().full();
    ASSERT_EQ(handle.writes().size(), 1u);
    EXPECT_EQ(handle.writes()[0], report(64, {0x03, 0x04}));
    EXPECT_EQ(c->get_if<PedalsConfig>()->throttle.top_dz, 3u);
    for (const auto& r : handle.reads()) EXPECT_EQ(r.timeout_ms, 20);
}

TEST_F(ReadConfig, ForeignReportsAreSkipped) {
    handle.then_data(report(64, {0x01, 0xFF})) // an input report on a shared interface
        .then_timeout()
        .then_data(report(11, {0x02, 1, 2, 3}));
    auto c = read_config(CodecKind::handbrake, handle, clock);
    ASSERT_TRUE(c.ok()) << c.error().full();
    EXPECT_EQ(c->get_if<HandbrakeConfig>()->button_trigger, 1u);
    EXPECT_EQ(handle.reads().size(), 3u);
}

TEST_F(ReadConfig, ReplyCopiesOnlyTheBytesRead) {
    handle.then_data(report(64, {0x02, 0xAA})).then_data(report(40, {0x02, 0xBB}));
    auto r = request_config_report(handle, 30, clock);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 64u);
    auto again = request_config_report(handle, 30, clock);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->size(), 40u);
    EXPECT_EQ((*again)[1], 0xBB);
}

TEST_F(ReadConfig, NoReplyWithin300ms) {
    auto c = read_config(CodecKind::haptics, handle, clock);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "device: no config report within 300ms");
    EXPECT_EQ(clock.elapsed(), 300ms);
    ASSERT_EQ(handle.reads().size(), 15u); // at 0, 20, ..., 280 ms
    EXPECT_EQ(handle.reads().back().at, 280ms);
}

TEST_F(ReadConfig, ReplyJustBeforeTheLimitCounts) {
    for (int i = 0; i < 14; ++i) handle.then_timeout();
    handle.then_data(report(17, {0x02, 1, 40, 0, 255}));
    auto c = read_config(CodecKind::led_controller, handle, clock);
    ASSERT_TRUE(c.ok()) << c.error().full();
    EXPECT_EQ(c->get_if<LedControllerConfig>()->ports[0], (LedPortConfig{true, 40, false, 255}));
}

TEST_F(ReadConfig, WriteAndReadErrorsPassThroughUnchanged) {
    handle.fail_writes("write broke");
    auto w = read_config(CodecKind::pedals, handle, clock);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().chain(), std::vector<std::string>{"write broke"});
    EXPECT_TRUE(handle.reads().empty());

    FakeHandle reading{&clock};
    reading.then_timeout().then_error("read broke").then_data(pedals_reply(31));
    auto r = read_config(CodecKind::pedals, reading, clock);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{"read broke"});
    EXPECT_EQ(reading.pending(), 1u); // nothing retried after the error
}

TEST_F(ReadConfig, ButtonBoxRequestAndSlot) {
    handle.then_data(report(64, {0x01, 0x05})).then_data(Bytes{0x02, 3});
    auto c = read_config(CodecKind::button_box, handle, clock);
    ASSERT_TRUE(c.ok()) << c.error().full();
    ASSERT_EQ(handle.writes().size(), 1u);
    EXPECT_EQ(handle.writes()[0], report(64, {0x03, 0x01, 0x52}));
    EXPECT_EQ(c->get_if<ButtonBoxConfig>()->slot_index, 3);
    for (const auto& r : handle.reads()) EXPECT_EQ(r.timeout_ms, 50);
}

TEST_F(ReadConfig, ButtonBoxGivesUpAfter500ms) {
    handle.then_data(Bytes{0x02}); // one byte: too short
    auto c = read_config(CodecKind::button_box, handle, clock);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "button box: no config report within 500ms");
    EXPECT_GE(clock.elapsed(), 500ms);
    EXPECT_LE(clock.elapsed(), 550ms);
}

TEST_F(ReadConfig, WheelHubWaitsForAnInputReportWithoutWriting) {
    Bytes state = report(19, {0x01});
    state[13] = 4;
    state[17] = 1;
    state[18] = 2;
    handle.then_data(report(18, {0x01})).then_data(report(64, {0x02})).then_timeout().then_data(state);
    auto c = read_config(CodecKind::wheel_hub, handle, clock);
    ASSERT_TRUE(c.ok()) << c.error().full();
    EXPECT_TRUE(handle.writes().empty());
    EXPECT_EQ(*c->get_if<WheelHubConfig>(), (WheelHubConfig{4, true, 2}));
}

TEST_F(ReadConfig, WheelHubGivesUpAfter500ms) {
    auto c = read_config(CodecKind::wheel_hub, handle, clock);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "wheel hub: no input report within 500ms");
    EXPECT_EQ(handle.reads().size(), 10u);
    EXPECT_EQ(clock.elapsed(), 500ms);
}

TEST_F(ReadConfig, ShifterHasNothingToRead) {
    auto c = read_config(CodecKind::shifter, handle, clock);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "this device has no config to read");
    EXPECT_TRUE(handle.writes().empty());
    EXPECT_TRUE(handle.reads().empty());
}

TEST_F(ReadConfig, EveryRequestingKindUsesItsMinimum) {
    struct Case {
        CodecKind kind;
        std::size_t accepted_len; // the shortest reply accepted; one byte less is skipped
    };
    const Case cases[] = {{CodecKind::pedals, 31}, {CodecKind::pedals_dac, 31}, {CodecKind::handbrake, 11},
                          {CodecKind::handbrake_dac, 21}, {CodecKind::led_controller, 17},
                          {CodecKind::haptics, 53}};
    for (const auto& c : cases) {
        tessard::testing::ManualClock clk;
        FakeHandle h{&clk};
        h.then_data(report(c.accepted_len - 1, {0x02})).then_data(report(c.accepted_len, {0x02}));
        auto got = read_config(c.kind, h, clk);
        EXPECT_TRUE(got.ok()) << to_string(c.kind);
        EXPECT_EQ(h.reads().size(), 2u) << to_string(c.kind);
    }
}

} // namespace
} // namespace tessard::device
