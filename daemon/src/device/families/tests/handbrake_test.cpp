// Handbrakes: the reply with and without analogue output, the handbrake report and the
// input report, on literal bytes.
#include "daemon/src/device/families/handbrake.h"

#include "daemon/src/device/codec.h"
#include "daemon/src/device/tests/parse_input_bytes.h"
#include "daemon/tests/support/fake_hid.h"

#include <gtest/gtest.h>

namespace tessard::device {
namespace {

using testing::Bytes;
using testing::report;

// One reply serves both parsers. The bytes 0xEE at 11 to 14 are filler that neither result may
// show, and the analogue output follows from byte 15, with its two limits low byte first.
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

    // Each cut is one byte below the parser's minimum: 11 bytes reach the force at byte 10, 21
    // reach the end of the upper output limit.
    EXPECT_FALSE(parse_handbrake(Bytes(r.begin(), r.begin() + 10)).ok());
    EXPECT_FALSE(parse_handbrake_dac(Bytes(r.begin(), r.begin() + 20)).ok());
}

// With three curve points given, bytes 8 to 10 stay 0 and the force keeps its place at byte 11.
// The pedals' brake report differs here: its force moves up behind the last point written.
TEST(EncodeConfig, Handbrake) {
    HandbrakeConfig c = HandbrakeConfig::default_with_dac();
    c.dac->val_max = 5000;
    c.output_curve = {1, 2, 3};
    const Bytes plain = report(53, {0x03, 0x02, 5, 5, 20, 1, 2, 3, 0, 0, 0, 5});
    Bytes with_dac = plain;
    const Bytes dac = {1, 0, 0x5A, 0x05, 0xFF, 0x0F}; // 1370, 5000 limited to 4095
    // The output block fills bytes 16 to 21; everything before it is the same in both variants.
    std::copy(dac.begin(), dac.end(), with_dac.begin() + 16);

    EXPECT_EQ(encode_handbrake(c, false), plain);
    EXPECT_EQ(encode_handbrake(c, true), with_dac);
    EXPECT_EQ(*encode_config(CodecKind::handbrake, c), std::vector<Bytes>{plain});
    EXPECT_EQ(*encode_config(CodecKind::handbrake_dac, c), std::vector<Bytes>{with_dac});
    // Without output settings in the configuration, asking for the analogue output adds nothing
    // and the block stays zero.
    c.dac.reset();
    EXPECT_EQ(encode_handbrake(c, true), plain);
}

// The raw value sits in bytes 2 and 3, ahead of the processed one in bytes 4 and 5, while
// HandbrakeInput lists them the other way round. Any nonzero byte 1 counts as pressed, as 0x80
// shows, and bytes after the sixth are ignored.
TEST(ParseInput, HandbrakeRawValueComesFirst) {
    EXPECT_EQ(parse(InputLayout::handbrake, Bytes{0x01, 0x01, 0x34, 0x12, 0x78, 0x56}),
              InputSample(HandbrakeInput{true, 0x5678, 0x1234}));
    EXPECT_EQ(parse(InputLayout::handbrake, Bytes{0x01, 0x80, 0, 0, 0, 0, 0xAA}),
              InputSample(HandbrakeInput{true, 0, 0}));
    EXPECT_EQ(parse(InputLayout::handbrake, Bytes{0x01, 0x00, 1, 0, 2, 0}), InputSample(HandbrakeInput{false, 2, 1}));
    EXPECT_EQ(parse(InputLayout::handbrake, Bytes{0x01, 0x01, 0x34, 0x12, 0x78}), std::nullopt);
}

} // namespace
} // namespace tessard::device
