// The LED controller: the reply, the port reports and the test report, on literal bytes.
#include "daemon/src/device/families/led_controller.h"

#include "daemon/src/device/codec.h"
#include "daemon/tests/support/fake_hid.h"

#include <gtest/gtest.h>

namespace tessard::device {
namespace {

using testing::Bytes;
using testing::report;

// Each port takes four bytes: enabled, LED count, reversed, brightness. The count is limited to
// 100, so 150 reads as 100, while a brightness of 255 is kept.
TEST(ParseLedControllerReply, FourPortsWithLedCountLimited) {
    const Bytes r = report(17, {0x02, 1, 150, 0, 7, 0, 40, 1, 255, 2, 100, 9, 0, 1, 0, 0, 3});
    auto c = parse_led_controller_reply(r);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c->ports.size(), 4u);
    EXPECT_EQ(c->ports[0], (LedPortConfig{true, 100, false, 7}));
    EXPECT_EQ(c->ports[1], (LedPortConfig{false, 40, true, 255}));
    EXPECT_EQ(c->ports[2], (LedPortConfig{true, 100, true, 0})); // flag bytes other than 1 count as set
    EXPECT_EQ(c->ports[3], (LedPortConfig{true, 0, false, 3}));
    // Sixteen bytes lack only the brightness of the last port, yet the whole reply is refused
    // rather than filled in.
    EXPECT_FALSE(parse_led_controller_reply(Bytes(r.begin(), r.begin() + 16)).ok());
}

// Ports 2 and 3 are not given and go out as defaults: enabled, 40 LEDs, not reversed, brightness
// 255. Brightness 300 must be limited to 255 before it is written, since its low byte alone would
// be 44.
TEST(EncodeConfig, LedControllerAlwaysWritesFourPorts) {
    LedControllerConfig c;
    c.ports = {{true, 150, true, 300}, {false, 12, false, 9}};
    auto reports = encode_config(CodecKind::led_controller, c);
    ASSERT_TRUE(reports.ok());
    ASSERT_EQ(reports->size(), 4u);
    EXPECT_EQ((*reports)[0], report(64, {0x03, 0x01, 0, 1, 100, 1, 255}));
    EXPECT_EQ((*reports)[1], report(64, {0x03, 0x01, 1, 0, 12, 0, 9}));
    EXPECT_EQ((*reports)[2], report(64, {0x03, 0x01, 2, 1, 40, 0, 255}));
    EXPECT_EQ((*reports)[3], report(64, {0x03, 0x01, 3, 1, 40, 0, 255}));
}

// Port and pattern are single bytes and the duration follows low byte first: 500 is 0x01F4, sent
// as F4 01. Kinds without an LED test give no report.
TEST(CommandReports, LedTest) {
    auto r = encode_test_leds(CodecKind::led_controller, 3, 7, 500);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, report(64, {0x03, 0x06, 3, 7, 0xF4, 0x01}));
    EXPECT_EQ(encode_test_leds(CodecKind::haptics, 3, 7, 500), std::nullopt);
    EXPECT_EQ(encode_test_leds(CodecKind::button_box, 3, 7, 500), std::nullopt);
}

} // namespace
} // namespace tessard::device
