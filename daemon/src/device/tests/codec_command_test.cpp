// One-shot command reports: calibration, update mode, haptics and LED tests.
#include <gtest/gtest.h>

#include "daemon/src/device/codec.h"
#include "daemon/tests/support/fake_hid.h"

namespace tessard::device {
namespace {

using testing::FakeHandle;
using testing::report;

TEST(CommandReports, FixedReportsAreWrittenOnce) {
    struct Case {
        const char* name;
        Status (*send)(HidHandle&);
        testing::Bytes want;
    };
    const Case cases[] = {
        {"start calibration", send_start_calibration, report(64, {0x03, 0x07, 0x07})},
        {"stop calibration", send_stop_calibration, report(64, {0x03, 0x05})}, // 64, not the commit's 53
        {"update mode", send_enter_update_mode, report(64, {0x02, kUpdateModeGuard[0], kUpdateModeGuard[1]})},
    };
    for (const auto& c : cases) {
        FakeHandle h;
        ASSERT_TRUE(c.send(h).ok()) << c.name;
        ASSERT_EQ(h.writes().size(), 1u) << c.name;
        EXPECT_EQ(h.writes()[0], c.want) << c.name;
        EXPECT_TRUE(h.reads().empty()) << c.name; // no reply is awaited

        FakeHandle broken;
        broken.fail_writes("gone");
        auto s = c.send(broken);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().full(), "gone");
    }
}

TEST(CommandReports, UpdateModeGuardCannotBeAWheelHubCommand) {
    EXPECT_GT(kUpdateModeGuard[0], 0x03);
    EXPECT_NE(kUpdateModeGuard[0], 0x00);
}

TEST(CommandReports, HapticsTest) {
    auto r = encode_test_haptics(CodecKind::haptics, 2, 80, 150, 1000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, report(54, {0x03, 0x06, 2, 80, 100, 0xE8, 0x03}));
    EXPECT_EQ(*encode_test_haptics(CodecKind::haptics, 255, 0, 99, 0xFFFF),
              report(54, {0x03, 0x06, 255, 0, 99, 0xFF, 0xFF}));
    EXPECT_EQ(encode_test_haptics(CodecKind::led_controller, 2, 80, 50, 1000), std::nullopt);
    EXPECT_EQ(encode_test_haptics(CodecKind::pedals, 2, 80, 50, 1000), std::nullopt);
}

TEST(CommandReports, LedTest) {
    auto r = encode_test_leds(CodecKind::led_controller, 3, 7, 500);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, report(64, {0x03, 0x06, 3, 7, 0xF4, 0x01}));
    EXPECT_EQ(encode_test_leds(CodecKind::haptics, 3, 7, 500), std::nullopt);
    EXPECT_EQ(encode_test_leds(CodecKind::button_box, 3, 7, 500), std::nullopt);
}

} // namespace
} // namespace tessard::device
