// The shifter: nothing to read, and its input report, on literal bytes.
#include "daemon/src/device/families/shifter.h"

#include "daemon/src/device/codec.h"
#include "daemon/src/device/tests/parse_input_bytes.h"
#include "daemon/src/device/tests/read_config_fixture.h"
#include "daemon/tests/support/fake_hid.h"

#include <gtest/gtest.h>

namespace tessard::device {
namespace {

using testing::Bytes;

TEST_F(ReadConfig, ShifterHasNothingToRead) {
    // The refusal comes before any traffic, so nothing is written to the handle and nothing queued
    // on it is consumed.
    auto c = read_config(CodecKind::shifter, handle, clock);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "this device has no config to read");
    EXPECT_TRUE(handle.writes().empty());
    EXPECT_TRUE(handle.reads().empty());
}

TEST(ParseInput, ShifterGearFromTheLowestSetBit) {
    struct Case {
        std::uint8_t bits, buttons;
        ShifterInput want;
    };
    // The lowest set bit wins: 0x06 has bits 1 and 2 set and gives gear 2, and 0xFF gives gear 1.
    // Buttons use only bits 0 and 1 of the second byte, so 0xFC presses neither.
    const Case cases[] = {
        {0x00, 0x00, {0, false, false}}, {0x01, 0x01, {1, true, false}}, {0x04, 0x02, {3, false, true}},
        {0x06, 0x03, {2, true, true}},   {0x80, 0x04, {8, false, false}}, {0xFF, 0xFC, {1, false, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(InputLayout::shifter, Bytes{c.bits, c.buttons}), InputSample(c.want)) << int(c.bits);
    }
    // A single byte has a gear but no buttons, and gives no sample at all.
    EXPECT_EQ(parse(InputLayout::shifter, Bytes{0x04}), std::nullopt);
}

} // namespace
} // namespace tessard::device
