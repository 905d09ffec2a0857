/*
 * Drives a simulated USB DFU bootloader, first with raw control requests and then through the
 * service's own scan and flash code. The Model tests send a request, poll the status and read the
 * state from byte 4 of the answer; polling is itself what moves a pending command along, so the
 * number and order of polls matter. Errors stay until they are cleared, which is why many tests
 * clear the status between steps. The last test puts a HID bus and a USB bus on one manual clock
 * and follows a device into its bootloader and back.
 */
#include "base/tests/manual_clock.h"
#include "daemon/sim/sim_dfu_bus.h"
#include "daemon/src/device/codec.h"
#include "daemon/src/ota/bootloader_scan.h"
#include "daemon/src/ota/dfu_flasher.h"

#include <gtest/gtest.h>

namespace tessard::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 0x21 marks a class request from host to device, 0xA1 one that returns data. By the DFU numbering
// 1 is download, 2 upload, 3 get status, 4 clear status, 5 get state and 6 abort; value is the
// block number of a download.
constexpr DfuSetup out_request(std::uint8_t req, std::uint16_t value = 0) { return {0x21, req, value, 0}; }
constexpr DfuSetup kGetStatus{0xA1, 3, 0, 0};

struct Model : ::testing::Test {
    SimDfuDevice dev{[] {
        SimDfuOptions o;
        o.flash_size = 4096;
        // Three different bytes, so a wrong byte order in the 24-bit timeout field would show.
        o.poll_timeout_ms = 0x012345;
        return o;
    }()};
    void SetUp() override { dev.attach(); }
    // Not a plain read: a poll can advance the state, so an extra call in a test changes what the
    // next one sees.
    Bytes status() { return dev.control(kGetStatus, {}, 6).data; }
    void command(std::uint8_t cmd, std::uint32_t a) {
        // Commands travel as a download of block 0: one command byte, then the address with its
        // lowest byte first. The helper returns with the command accepted but not yet carried out.
        Bytes b = {cmd, std::uint8_t(a), std::uint8_t(a >> 8), std::uint8_t(a >> 16), std::uint8_t(a >> 24)};
        ASSERT_EQ(dev.control(out_request(1), b, 0).kind, DfuAnswer::Kind::ok);
    }
};

TEST_F(Model, StatusCarriesPollTimeoutAndState) {
    // Status 0, the timeout 0x012345 lowest byte first, state 2 (idle), and a string index of 0.
    EXPECT_EQ(status(), (Bytes{0, 0x45, 0x23, 0x01, 2, 0}));
    EXPECT_EQ(dev.control(kGetStatus, {}, 3).data.size(), 3u) << "a short request gets a short answer";
}

TEST_F(Model, DownloadGoesSyncBusyIdle) {
    command(0x41, device::kFlashBase);
    // The request alone leads to sync (3). The first poll reports busy (4) and the second
    // download-idle (5), so a command takes two polls to finish.
    EXPECT_EQ(dev.state(), 3);
    EXPECT_EQ(status()[4], 4);
    EXPECT_EQ(status()[4], 5);
    EXPECT_EQ(dev.erased_pages(), std::vector<std::uint32_t>{device::kFlashBase});
}

TEST_F(Model, WritingUnerasedFlashIsAnError) {
    command(0x21, device::kFlashBase);
    status();
    status();
    Bytes data = {1, 2};
    // Blocks 0 and 1 are no data blocks; block 2 is the first and lands right at the address set
    // before. Fresh flash counts as erased, so this first write needs no erase.
    ASSERT_EQ(dev.control(out_request(1, 2), data, 0).kind, DfuAnswer::Kind::ok);
    status();
    status();
    EXPECT_EQ(dev.flash(device::kFlashBase, 2), data);
    // The same bytes again, without an erase.
    ASSERT_EQ(dev.control(out_request(1, 2), data, 0).kind, DfuAnswer::Kind::ok);
    // The download itself was accepted: the refusal shows only in the poll that would have started
    // the write.
    auto s = status();
    EXPECT_EQ(s[0], kDfuErrCheckErased);
    EXPECT_EQ(s[4], 10);
    EXPECT_EQ(dev.control(out_request(1, 2), data, 0).kind, DfuAnswer::Kind::stall)
        << "no download in the error state";
    EXPECT_EQ(dev.control(out_request(4), {}, 0).kind, DfuAnswer::Kind::ok);
    EXPECT_EQ(status()[4], 2);
}

TEST_F(Model, AddressOutsideFlashAndBadRequestsStall) {
    // 0x1000 lies below the flash. The command is taken all the same, and the address error comes
    // with the next poll.
    command(0x41, 0x1000);
    EXPECT_EQ(status()[0], kDfuErrAddress);
    dev.control(out_request(4), {}, 0);
    EXPECT_EQ(dev.control(out_request(1, 1), Bytes{1}, 0).kind, DfuAnswer::Kind::stall)
        << "wValue 1 carries no data";
    // The stall above left the error state, so this clear is needed to be back in idle, where a
    // second clear has nothing to do and stalls.
    dev.control(out_request(4), {}, 0);
    EXPECT_EQ(dev.control(out_request(4), {}, 0).kind, DfuAnswer::Kind::stall) << "nothing to clear";
}

TEST_F(Model, LeaveAnswersManifestThenResets) {
    int left = 0;
    dev.on_leave([&] { ++left; });
    // An empty download asks the bootloader to leave. The next poll still gets its answer, state
    // 7, and the device drops off the bus with it.
    ASSERT_EQ(dev.control(out_request(1), {}, 0).kind, DfuAnswer::Kind::ok);
    EXPECT_EQ(status()[4], 7);
    EXPECT_FALSE(dev.attached());
    EXPECT_EQ(left, 1);
    EXPECT_EQ(dev.control(kGetStatus, {}, 6).kind, DfuAnswer::Kind::gone);
}

TEST_F(Model, InjectedFaults) {
    dev.stall_next(6, 2);
    EXPECT_EQ(dev.control(out_request(6), {}, 0).kind, DfuAnswer::Kind::stall);
    EXPECT_EQ(dev.control(out_request(6), {}, 0).kind, DfuAnswer::Kind::stall);
    EXPECT_EQ(dev.control(out_request(6), {}, 0).kind, DfuAnswer::Kind::ok);
    EXPECT_EQ(dev.state(), 2) << "an injected stall leaves the state alone";

    dev.fail_polls(0x0C, 1, 1);
    // The first poll after the call is still good and the second one fails, as the arguments 1, 1
    // ask for.
    EXPECT_EQ(status()[4], 2);
    auto e = status();
    EXPECT_EQ(e[0], 0x0C);
    EXPECT_EQ(e[4], 10);
    EXPECT_EQ(status()[4], 10) << "latched until cleared";
    dev.control(out_request(4), {}, 0);
    EXPECT_EQ(status()[4], 2);

    // The count includes the request that fails: the first is answered and the second finds the
    // device gone.
    dev.vanish_after(2);
    EXPECT_EQ(dev.control(kGetStatus, {}, 6).kind, DfuAnswer::Kind::ok);
    EXPECT_EQ(dev.control(kGetStatus, {}, 6).kind, DfuAnswer::Kind::gone);
    EXPECT_FALSE(dev.attached());
}

// ABORT is taken in the idle states only; elsewhere it stalls into DfuError (errSTALLEDPKT).
TEST_F(Model, AbortTakenOnlyInTheIdleStates) {
    const struct {
        std::uint8_t state;
        bool taken;
    } cases[] = {{2, true}, {3, false}, {4, false}, {5, true}, {6, false}, {7, false}, {8, false}, {9, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.state));
        // One device serves all the cases, so this also has to wipe the error status of the case
        // before: state 5 expects OK right after the refusal in state 4.
        dev.set_state(c.state);
        EXPECT_EQ(dev.control(out_request(6), {}, 0).kind, c.taken ? DfuAnswer::Kind::ok : DfuAnswer::Kind::stall);
        const auto s = status();
        EXPECT_EQ(s[4], c.taken ? 2 : 10);
        EXPECT_EQ(s[0], c.taken ? kDfuStatusOk : kDfuErrStalledPkt);
        EXPECT_TRUE(dev.attached());
    }
}

// In DfuError only the status requests are answered; everything else stalls and the error
// status that tells the cause stays.
TEST_F(Model, ErrorStateTakesOnlyStatusRequests) {
    dev.set_state(10, kDfuErrWrite);
    const Bytes erase = {0x41, 0x00, 0x20, 0x00, 0x08};
    // In order: an erase command, a data block, a leave, an abort, an upload and a detach.
    const struct {
        DfuSetup setup;
        Bytes out;
    } refused[] = {{out_request(1), erase}, {out_request(1, 2), Bytes{1}}, {out_request(1), {}},
                   {out_request(6), {}},    {{0xA1, 2, 2, 0}, {}},         {out_request(0), {}}};
    for (const auto& r : refused) {
        SCOPED_TRACE(int(r.setup.request));
        // Bit 7 of the request type means data towards the host, so only the upload asks for a
        // length.
        EXPECT_EQ(dev.control(r.setup, r.out, r.setup.request_type & 0x80 ? 64 : 0).kind, DfuAnswer::Kind::stall);
        EXPECT_EQ(dev.state(), 10);
    }
    EXPECT_EQ(dev.control({0xA1, 5, 0, 0}, {}, 1).data, Bytes{10}) << "GETSTATE answers";
    EXPECT_EQ(status()[0], kDfuErrWrite) << "the cause is kept";
    EXPECT_TRUE(dev.erased_pages().empty());
    EXPECT_EQ(dev.control(out_request(4), {}, 0).kind, DfuAnswer::Kind::ok);
    EXPECT_EQ(status(), (Bytes{0, 0x45, 0x23, 0x01, 2, 0}));
}

// A host gone mid-erase leaves the command in flight: the bootloader stays busy, a new host's
// bare ABORT is refused into DfuError, and only CLRSTATUS brings it back.
TEST_F(Model, HostGoneMidEraseLeavesTheCommandInFlight) {
    command(0x41, device::kFlashBase);
    EXPECT_EQ(status()[4], 4);
    EXPECT_EQ(dev.state(), 4) << "nothing moves without the host";
    EXPECT_EQ(dev.control(out_request(6), {}, 0).kind, DfuAnswer::Kind::stall);
    EXPECT_EQ(status()[4], 10);
    EXPECT_EQ(dev.control(out_request(4), {}, 0).kind, DfuAnswer::Kind::ok);
    EXPECT_EQ(status()[4], 2);
    // The page is listed once although the erase was never polled to its end and the abort was
    // refused.
    EXPECT_EQ(dev.erased_pages(), std::vector<std::uint32_t>{device::kFlashBase});
}

TEST_F(Model, ManifestStateLeftBehindStaysOnTheBus) {
    // The state is set by hand with no empty download before it. That is the difference from a
    // real leave, where the poll ends in a reset.
    dev.set_state(6);
    EXPECT_EQ(status()[4], 6) << "no leave was asked for: no reset";
    EXPECT_TRUE(dev.attached());
    EXPECT_EQ(dev.leaves(), 0u);
}

// The HID device enters its bootloader on the update-mode report and comes back after the flash
// with the release the bootloader was given.
TEST(LinkedDevice, UpdateModeFlashAndReturn) {
    tessard::testing::ManualClock clock;
    SimHidBus hid(clock);
    const device::DeviceModel* model = nullptr;
    for (const auto& m : device::device_models())
        if (m.dfu && !model) model = &m;
    ASSERT_NE(model, nullptr);
    auto id = hid.attach(*model);
    SimUsbBus usb(clock);
    auto boot = std::make_shared<SimDfuDevice>(SimDfuDevice::options_for(*model));
    // Set before the flash, because the device takes this release with it when it comes back.
    boot->set_return_release(0x0207);
    usb.link_hid(hid, id, boot);

    auto normal = ota::find_usb_devices(usb, model->vendor_id, model->product_id);
    ASSERT_TRUE(normal.ok());
    ASSERT_EQ(normal->size(), 1u);
    EXPECT_EQ((*normal)[0].bcd_device, 0x0100);
    EXPECT_TRUE(ota::scan_bootloaders(usb, std::nullopt).empty());

    auto handle = hid.open(hid.control_path(id));
    ASSERT_TRUE(handle.ok());
    auto report = device::enter_update_mode_report();
    // The write alone does the switch: with no further step the HID device is unplugged and its
    // bootloader attached.
    ASSERT_TRUE((*handle)->write(report).ok());
    EXPECT_FALSE(hid.plugged(id));
    EXPECT_TRUE(boot->attached());
    EXPECT_EQ(ota::scan_bootloaders(usb, std::nullopt), std::vector<std::string>{model->id});

    // Only the sending half is kept, so the flash has to succeed with nobody listening to its
    // progress.
    auto tx = make_channel<ota::FlashProgress>().first;
    Bytes image(3000, 0x42);
    ASSERT_TRUE(ota::flash_dfu(usb, clock, *model->dfu, image, tx, {}).ok());
    EXPECT_TRUE(hid.plugged(id));
    EXPECT_EQ(hid.device(id)->release_number(), 0x0207);
    auto back = ota::wait_for_device_return(usb, clock, model->vendor_id, model->product_id);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, 0x0207);
    EXPECT_EQ(boot->flash(model->dfu->flash_base, 3000), image);
}

} // namespace
} // namespace tessard::sim
