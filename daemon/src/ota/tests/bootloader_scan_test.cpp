/*
 * Tests the USB scans that find devices in bootloader mode and the wait for a device to return
 * after flashing. A simulated bus supplies the devices and the injected failures, and time comes
 * from a manual clock, so elapsed times can be compared exactly. Each test gets a fresh bus and
 * clock from the fixture. Open contexts and list calls are counted on the bus to show that scans
 * release what they open and do not repeat work.
 */
#include "daemon/src/ota/bootloader_scan.h"

#include "base/tests/manual_clock.h"
#include "daemon/sim/sim_dfu_bus.h"

#include <gtest/gtest.h>

namespace tessard::ota {
namespace {

using sim::SimDfuDevice;
using sim::SimUsbBus;
using sim::UsbOp;
using namespace std::chrono_literals;

struct Scan : ::testing::Test {
    // Declared before the bus, which is built from it: members are initialised in this order.
    tessard::testing::ManualClock clock;
    SimUsbBus usb{clock};

    std::shared_ptr<SimDfuDevice> boot(std::uint16_t bcd, std::uint16_t vid = device::kBootloaderVendorId,
                                       std::uint16_t pid = device::kBootloaderProductId) {
        sim::SimDfuOptions o;
        o.vendor_id = vid;
        o.product_id = pid;
        o.bcd_device = bcd;
        auto b = std::make_shared<SimDfuDevice>(o);
        usb.add_bootloader(b);
        b->attach();
        return b;
    }
};

// The vendor number and the default product number have to equal the defaults of boot(), or the
// tests that combine the two would find nothing.
device::DeviceModel model(std::string id, std::optional<std::uint16_t> sentinel, std::uint16_t pid = 0xDF01) {
    device::DeviceModel m;
    m.id = std::move(id);
    m.dfu = device::DfuDescriptor{sentinel, 0x5479, pid, 0x08002000};
    return m;
}

TEST_F(Scan, FindListsExactIdsInOrderAndSkipsUnreadable) {
    usb.add_device({0x1111, 0x2222, 0x0105});
    usb.add_device({0x1111, 0x2223, 0x0106});
    auto hidden = usb.add_device({0x1111, 0x2222, 0x0107});
    // Of the four devices one has another product id and one cannot be read, which leaves 0x0105
    // and 0x0108.
    usb.set_descriptor_unreadable(hidden, true);
    usb.add_device({0x1111, 0x2222, 0x0108});
    auto found = find_usb_devices(usb, 0x1111, 0x2222);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].bcd_device, 0x0105);
    EXPECT_EQ((*found)[1].bcd_device, 0x0108);
    EXPECT_EQ((*found)[0].bus, 1);
    EXPECT_NE((*found)[0].address, (*found)[1].address);
    EXPECT_EQ(usb.open_contexts(), 0u);
}

TEST_F(Scan, FindErrors) {
    usb.fail(UsbOp::new_context, kUsbErrorAccess);
    auto a = find_usb_devices(usb, 1, 2);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().chain(), (std::vector<std::string>{"open libusb context", "Access denied (insufficient permissions)"}));
    usb.fail(UsbOp::get_device_list, kUsbErrorIo);
    auto b = find_usb_devices(usb, 1, 2);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().chain(), (std::vector<std::string>{"enumerate USB devices", "Input/Output Error"}));
    // The second failure comes after a context was opened, so this also covers closing it on the
    // error path.
    EXPECT_EQ(usb.open_contexts(), 0u);
}

TEST_F(Scan, SharedIdsEnumeratedOnceAndSentinelDecides) {
    std::vector<device::DeviceModel> models = {model("first", 0xF101), model("second", 0xF201), model("third", 0xF101)};
    boot(0xF101);
    // 0xF101 is the sentinel of two models on the same ids, so both are listed, in model order;
    // 0xF201 rules out the other.
    EXPECT_EQ(scan_bootloaders_of(usb, models, std::nullopt), (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(usb.list_calls(), 1u);
}

TEST_F(Scan, ForeignSentinelListsNothing) {
    boot(0x0A01);
    EXPECT_TRUE(scan_bootloaders(usb, std::nullopt).empty());
}

// Without a sentinel the two models cannot be told apart by their ids, so a model is listed only
// when the caller names it as the one being flashed.
TEST_F(Scan, ModelWithoutSentinelOnlyWhileFlashing) {
    std::vector<device::DeviceModel> models = {model("plain", std::nullopt, 0xDF02), model("other", std::nullopt, 0xDF02)};
    boot(0x0001, 0x5479, 0xDF02);
    EXPECT_TRUE(scan_bootloaders_of(usb, models, std::nullopt).empty());
    EXPECT_EQ(scan_bootloaders_of(usb, models, std::string("plain")), std::vector<std::string>{"plain"});
    EXPECT_TRUE(scan_bootloaders_of(usb, models, std::string("nobody")).empty());
}

TEST_F(Scan, DuplicateIdListedOnceAndScanFailureIsNoDevice) {
    std::vector<device::DeviceModel> models = {model("dup", 0xF101), model("dup", 0xF101), model("elsewhere", 0xF101, 0xDF03)};
    boot(0xF101);
    boot(0xF101, 0x5479, 0xDF03);
    EXPECT_EQ(scan_bootloaders_of(usb, models, std::nullopt), (std::vector<std::string>{"dup", "elsewhere"}));
    // The single failure hits the ids looked up first, so the dup models drop out while the other
    // ids are still scanned.
    usb.fail(UsbOp::get_device_list, kUsbErrorIo, 1);
    EXPECT_EQ(scan_bootloaders_of(usb, models, std::nullopt), (std::vector<std::string>{"elsewhere"}));
    // Ten failures outlast both lookups.
    usb.fail(UsbOp::new_context, kUsbErrorIo, 10);
    EXPECT_TRUE(scan_bootloaders_of(usb, models, std::nullopt).empty());
}

TEST_F(Scan, CatalogueModelInBootloader) {
    const auto pedals = std::find_if(device::device_models().begin(), device::device_models().end(),
                                     [](const device::DeviceModel& m) { return m.dfu.has_value(); });
    ASSERT_NE(pedals, device::device_models().end());
    EXPECT_FALSE(model_in_bootloader(usb, pedals->id, std::nullopt));
    boot(*pedals->dfu->sentinel);
    EXPECT_TRUE(model_in_bootloader(usb, pedals->id, std::nullopt));
    EXPECT_FALSE(model_in_bootloader(usb, "no-such-model", std::nullopt));
}

TEST_F(Scan, ReturnTakesFirstListed) {
    usb.add_device({0x1209, 0x0001, 0x0105});
    usb.add_device({0x1209, 0x0001, 0x0200});
    auto r = wait_for_device_return(usb, clock, 0x1209, 0x0001);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0x0105);
    EXPECT_EQ(clock.elapsed(), 0ms) << "the first scan runs at once";
}

TEST_F(Scan, ReturnAtNineteenPointNineSeconds) {
    auto slot = usb.add_device({0x1209, 0x0001, 0x0107}, false);
    usb.on_list([&](unsigned n) {
        // The first scan is at 0 and they are 300 ms apart, so number 67 falls at 66 * 300 = 19800
        // ms.
        if (n == 67) usb.set_present(slot, true); // scan at 19.8 s
    });
    auto r = wait_for_device_return(usb, clock, 0x1209, 0x0001);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0x0107);
    EXPECT_EQ(clock.elapsed(), 19800ms);
}

TEST_F(Scan, ReturnGivesUpAfterTwentySeconds) {
    auto r = wait_for_device_return(usb, clock, 0x1209, 0x0001);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{"the device did not come back after flashing"});
    // Scans at 0 .. 20.1 s; the one at 20.1 s is the last.
    EXPECT_EQ(usb.list_calls(), 68u);
    // 68 scans have 67 pauses between them: 67 * 300 = 20100 ms.
    EXPECT_EQ(clock.elapsed(), 20100ms);
}

TEST_F(Scan, ReturnScanErrorPassedOnAtOnce) {
    // Two scans pass and the third fails, after two pauses of 300 ms. A failed scan ends the wait,
    // unlike one that finds nothing.
    usb.fail(UsbOp::new_context, kUsbErrorNoMem, 1, 2);
    auto r = wait_for_device_return(usb, clock, 0x1209, 0x0001);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"open libusb context", "Insufficient memory"}));
    EXPECT_EQ(clock.elapsed(), 600ms);
}

} // namespace
} // namespace tessard::ota
