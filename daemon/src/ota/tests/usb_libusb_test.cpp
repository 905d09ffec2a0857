// The real libusb backend on the build machine. There may be no usbfs and no permission; every
// call must end in a value or a clean error with the fixed texts, never a crash.
#include "daemon/src/ota/usb_libusb.h"

#include "base/tests/manual_clock.h"
#include "daemon/src/ota/bootloader_scan.h"
#include "daemon/src/ota/dfu_flasher.h"

#include <gtest/gtest.h>

#include <set>

namespace tessard::ota {
namespace {

const std::set<std::string> kTexts = {
    "Input/Output Error", "Invalid parameter", "Access denied (insufficient permissions)",
    "No such device (it may have been disconnected)", "Entity not found", "Resource busy", "Operation timed out",
    "Overflow", "Pipe error", "System call interrupted (perhaps due to signal)", "Insufficient memory",
    "Operation not supported or unimplemented on this platform", "Other error"};

TEST(LibusbBackend, EnumerationSucceedsOrFailsCleanly) {
    auto usb = make_libusb_backend();
    auto found = find_usb_devices(*usb, device::kBootloaderVendorId, device::kBootloaderProductId);
    if (found.ok()) {
        EXPECT_TRUE(found->empty()) << "no bootloader attached to a build machine";
    } else {
        const auto& chain = found.error().chain();
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_TRUE(chain[0] == "open libusb context" || chain[0] == "enumerate USB devices") << chain[0];
        EXPECT_TRUE(kTexts.count(chain[1])) << chain[1];
    }
    // Repeated fresh contexts leave nothing behind.
    for (int i = 0; i < 20; ++i) (void)find_usb_devices(libusb_backend(), 0x1234, 0x5678);
}

TEST(LibusbBackend, ScansNeverFail) {
    EXPECT_TRUE(scan_bootloaders(libusb_backend(), std::nullopt).empty());
    EXPECT_FALSE(model_in_bootloader(libusb_backend(), "pedals", std::string("pedals")));
}

TEST(LibusbBackend, FlashWithoutBootloaderEndsWithAMessage) {
    // A clock that jumps, so the 15 s wait ends at once.
    tessard::testing::ManualClock clock;
    auto tx = make_channel<FlashProgress>().first;
    std::vector<std::uint8_t> image = {1};
    auto s = flash_dfu(libusb_backend(), clock, {0xF301, 0x5479, 0xDF01, 0x08002000}, image, tx, {});
    ASSERT_FALSE(s.ok());
    const std::string& m = s.error().message();
    EXPECT_TRUE(m == "timed out waiting for the device to enter update mode (5479:df01 never appeared)" ||
                m == "open libusb context" || m == "enumerate USB devices")
        << m;
}

TEST(LibusbBackend, ErrorTableIsFixed) {
    for (int code = -12; code <= -1; ++code) EXPECT_TRUE(kTexts.count(std::string(usb_error_text(code)))) << code;
    EXPECT_EQ(usb_error_text(-7), "Operation timed out");
    EXPECT_EQ(usb_error_text(-99), "Other error");
    EXPECT_EQ(usb_error_text(-1000), "Other error");
    EXPECT_EQ(usb_error(-3).chain(), std::vector<std::string>{"Access denied (insufficient permissions)"});
}

} // namespace
} // namespace tessard::ota
