// One-shot command reports: calibration and update mode. The haptics and LED tests are tested
// with their families.
#include "daemon/src/device/codec.h"
#include "daemon/tests/support/fake_hid.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace tessard::device
