// The flasher against the simulated bootloader on a virtual clock: exact request traces, every
// error text, the bootloader wait, the return to idle of a bootloader an earlier flash left behind.
#include "daemon/src/ota/dfu_flasher.h"

#include "base/tests/manual_clock.h"
#include "daemon/sim/sim_dfu_bus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tessard::ota {
namespace {

using sim::SimDfuDevice;
using sim::SimUsbBus;
using sim::UsbOp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The bcdDevice value the tests' descriptor asks for and the simulated bootloader reports, so the
// two match unless a test changes one of them.
constexpr std::uint16_t kSentinelBcd = 0xF301;

// Passing std::nullopt stands for a model with no recorded sentinel, where the flasher has to
// accept a bootloader by its vendor and product id alone.
device::DfuDescriptor descriptor(std::optional<std::uint16_t> sentinel = kSentinelBcd) {
    return {sentinel, device::kBootloaderVendorId, device::kBootloaderProductId, device::kFlashBase};
}

// The device comes back detached and on no bus. A caller has to add it to a bus and then attach it
// before a scan can find it.
std::shared_ptr<SimDfuDevice> bootloader(std::uint16_t bcd = kSentinelBcd) {
    sim::SimDfuOptions o;
    o.bcd_device = bcd;
    return std::make_shared<SimDfuDevice>(o);
}

// One transfer as "21 01 v2 l1 [5a] t3000"; data shown only up to 8 bytes.
std::string show(const sim::UsbTransferRecord& r) {
    char head[64];
    std::snprintf(head, sizeof head, "%02x %02x v%u i%u l%u", r.request_type, r.request, r.value, r.index, r.length);
    std::string s = head;
    // Erase and set-address commands are 5 bytes long and appear in full, so the traces check
    // their addresses. A 1024-byte block shows just its length, and the tests compare its content
    // through the recorded data or the simulated flash.
    if (!r.data.empty() && r.data.size() <= 8) {
        s += " [";
        for (std::size_t i = 0; i < r.data.size(); ++i) {
            // Room for " 5a" plus the terminating NUL, the longest piece written here.
            char b[4];
            std::snprintf(b, sizeof b, i ? " %02x" : "%02x", r.data[i]);
            s += b;
        }
        s += "]";
    }
    return s + " t" + std::to_string(r.timeout_ms);
}

// The fixed requests, in the form show() prints. 21 is a class request to the interface and a1 is
// one that reads from it; the second byte is the DFU request: 06 ABORT, 03 GETSTATUS, 04
// CLRSTATUS, 01 DNLOAD. Status reads time out after 1000 ms, the others after 3000 ms.
const std::string kAbort = "21 06 v0 i0 l0 t3000";
const std::string kStatus = "a1 03 v0 i0 l6 t1000";
const std::string kClear = "21 04 v0 i0 l0 t3000";
// A DNLOAD of length zero ends the download and makes the bootloader leave update mode.
const std::string kLeave = "21 01 v0 i0 l0 t3000";
// The address is given as it travels, least significant byte first: the page at 0x08002000 is "00
// 20 00 08". Command 41 goes out as a download with wValue 0, which is why image blocks need other
// wValues.
std::string erase(std::string addr) { return "21 01 v0 i0 l5 [41 " + addr + "] t3000"; }
const std::string kSetAddress = "21 01 v0 i0 l5 [21 00 20 00 08] t3000";
// The first argument is the wValue, which is the block number plus 2, so block 0 is block(2, ...).
// Data has to be given for blocks of up to 8 bytes, because show() prints those.
std::string block(unsigned value, unsigned len, std::string data = "") {
    return "21 01 v" + std::to_string(value) + " i0 l" + std::to_string(len) + (data.empty() ? "" : " [" + data + "]") +
           " t3000";
}

// Byte i is i * 7 + 1 modulo 256, so the image starts 1, 8, 15. Expected bytes can be worked out
// from the index: byte 2048 is 1 again.
Bytes image_of(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 7 + 1);
    return b;
}

// One bootloader with the matching sentinel, attached before each test body runs. The clock is
// declared before the bus because the bus is constructed with a reference to it. Both channel ends
// live here, so progress sent during run() waits until progress() reads it.
struct Flash : ::testing::Test {
    tessard::testing::ManualClock clock;
    SimUsbBus usb{clock};
    std::shared_ptr<SimDfuDevice> boot = bootloader();
    std::vector<std::string> log;
    std::pair<FlashProgressSender, Receiver<FlashProgress>> channel = make_channel<FlashProgress>();

    void SetUp() override {
        usb.add_bootloader(boot);
        boot->attach();
    }
    Status run(const Bytes& image, device::DfuDescriptor d = descriptor()) {
        return flash_dfu(usb, clock, d, image, channel.first, [this](std::string_view l) { log.emplace_back(l); });
    }
    // Drains the channel: index 0 of the result holds a value, and any other alternative ends the
    // loop. Reports are consumed, so a second call returns just what was sent since.
    std::vector<FlashProgress> progress() {
        std::vector<FlashProgress> out;
        for (;;) {
            auto v = channel.second.try_recv();
            if (v.index() != 0) return out;
            out.push_back(std::get<0>(v));
        }
    }
    std::vector<std::string> shown() {
        std::vector<std::string> out;
        for (const auto& r : usb.transfers()) out.push_back(show(r));
        return out;
    }
    // Counts exact matches of the whole printed line, length and timeout included.
    unsigned count(const std::string& request) {
        unsigned n = 0;
        for (const auto& s : shown()) n += s == request;
        return n;
    }
};

TEST_F(Flash, OneByteImageExactTrace) {
    Bytes image = {0x5a};
    ASSERT_TRUE(run(image).ok());
    // Every download command is followed by two status reads, the first answered busy and the
    // second done. The ABORT after an erase takes the bootloader from DfuDnloadIdle back to
    // DfuIdle, and one more status read confirms it.
    std::vector<std::string> want = {
        kStatus,                                                  // already idle: nothing to undo
        erase("00 20 00 08"), kStatus, kStatus, kAbort, kStatus,  // one page at the flash base
        kSetAddress, kStatus, kStatus,                            //
        block(2, 1, "5a"), kStatus, kStatus,                      // block 0 as wValue 2
        kLeave, kStatus, kStatus,                                 // manifest answer, then the device is gone
    };
    EXPECT_EQ(shown(), want);
    EXPECT_EQ(usb.trace(), (std::vector<std::string>{"init", "list", "exit",                      // the wait's scan
                                                     "init", "list", "open 1:2", "claim 0", "alt 0 0", // the flash
                                                     "release 0", "close", "exit"}));
    // Each pair is a step number and the fraction done. Step 4 advances by erased pages and step 5
    // by written blocks, so one page and one block jump straight from 0 to 1.
    EXPECT_EQ(progress(), (std::vector<FlashProgress>{{3, 0.0}, {4, 0.0}, {4, 1.0}, {5, 0.0}, {5, 1.0}}));
    EXPECT_EQ(boot->flash(device::kFlashBase, 1), image);
    EXPECT_EQ(boot->erased_pages(), std::vector<std::uint32_t>{device::kFlashBase});
    EXPECT_EQ(boot->leaves(), 1u);
    EXPECT_EQ(usb.open_contexts(), 0u);
    EXPECT_EQ(usb.open_handles(), 0u);
    EXPECT_TRUE(log.empty());
}

// 2049 bytes are two full 1024-byte units and one byte, so the image needs three pages, at
// 0x08002000, 0x08002400 and 0x08002800, and three blocks, sent with wValue 2, 3 and 4. The
// address is set once, before block 0.
TEST_F(Flash, Image2049BytesThreePagesThreeBlocks) {
    Bytes image = image_of(2049);
    ASSERT_TRUE(run(image).ok());
    std::vector<std::string> want = {kStatus};
    for (std::string a : {"00 20 00 08", "00 24 00 08", "00 28 00 08"})
        for (const auto& s : {erase(a), kStatus, kStatus, kAbort, kStatus}) want.push_back(s);
    for (const auto& s : {kSetAddress, kStatus, kStatus}) want.push_back(s);
    for (const auto& s : {block(2, 1024), kStatus, kStatus, block(3, 1024), kStatus, kStatus}) want.push_back(s);
    // The last block holds one byte, short enough for show() to print, so the expected line needs
    // its value in hex.
    char last[4];
    std::snprintf(last, sizeof last, "%02x", image[2048]);
    for (const auto& s : {block(4, 1, last), kStatus, kStatus, kLeave, kStatus, kStatus}) want.push_back(s);
    EXPECT_EQ(shown(), want);
    // The blocks carry the image bytes in order.
    auto t = usb.transfers();
    // Block 0 is transfer 19: one status read, 3 * 5 erase transfers and 3 for the address come
    // before it. Each block takes three transfers, which puts block 1 at 22.
    EXPECT_EQ(t[19].data, Bytes(image.begin(), image.begin() + 1024));
    EXPECT_EQ(t[22].data, Bytes(image.begin() + 1024, image.begin() + 2048));
    EXPECT_EQ(boot->flash(device::kFlashBase, 2049), image);
    EXPECT_EQ(progress(), (std::vector<FlashProgress>{{3, 0.0}, {4, 0.0}, {4, 1.0 / 3}, {4, 2.0 / 3}, {4, 1.0},
                                                      {5, 0.0}, {5, 1.0 / 3}, {5, 2.0 / 3}, {5, 1.0}}));
}

// The size check comes before the wait for a bootloader: the bus trace lacks even the "init" of a
// scan, and no progress is reported.
TEST_F(Flash, EmptyImageSendsNothing) {
    auto s = run({});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain(), std::vector<std::string>{"firmware image is empty"});
    EXPECT_TRUE(usb.trace().empty());
    EXPECT_TRUE(progress().empty());
}

// One byte past the largest image needs one more block than the limit allows. Block n travels as n
// + 2 in the 16-bit wValue, so the number of blocks has to be bounded. The refusal comes before
// the bus is touched.
TEST_F(Flash, TooManyBlocksForTheBlockNumberRefused) {
    Bytes image(kMaxDownloadBlocks * kDownloadBlockSize + 1);
    auto s = run(image);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "firmware image is too large for a DFU download");
    EXPECT_TRUE(usb.trace().empty());
}

// Faults injected on the bus or the device, and the error chain they end in (outermost first).
struct FaultCase {
    const char* name;
    // Runs after the fixture has attached the bootloader and right before the flash, so skip
    // counts start at the flash's first call.
    std::function<void(SimUsbBus&, SimDfuDevice&)> inject;
    std::vector<std::string> chain;
    // One byte is enough for most faults; 2049 bytes bring in a third page and a third block.
    std::size_t image_size = 1;
};

// The wait's scan and the flash itself each open a context and report a failure with this same
// text, so two cases share it.
const std::string kOpenContextStep = "open libusb context";
const std::string kOpenDeviceStep =
    "open the device in update mode \u2014 on Linux this usually means the udev rule is missing";

// In fail(op, code, times, skip) the last two arguments say how many calls fail and how many pass
// first: 1, 11 fails transfer 11 alone, the erase of the third page. fail_polls(status, times,
// skip) counts status reads in the same way. With skip 6 it passes the reads at transfers 0, 2, 3,
// 5, 7 and 8, so the first error comes right after block 0.
std::vector<FaultCase> fault_cases() {
    // Transfers of a 1-byte image, counted from 0: 0 status, 1 erase, 2-3 status, 4 ABORT,
    // 5 status, 6 set address, 7-8 status, 9 block 0, 10-11 status, 12 leave.
    return {
        {"scan_context", [](SimUsbBus& u, SimDfuDevice&) { u.fail(UsbOp::new_context, kUsbErrorIo); },
         {kOpenContextStep, "Input/Output Error"}},
        {"scan_list", [](SimUsbBus& u, SimDfuDevice&) { u.fail(UsbOp::get_device_list, kUsbErrorNoMem); },
         {"enumerate USB devices", "Insufficient memory"}},
        {"flash_context", [](SimUsbBus& u, SimDfuDevice&) { u.fail(UsbOp::new_context, kUsbErrorNotSupported, 1, 1); },
         {kOpenContextStep, "Operation not supported or unimplemented on this platform"}},
        {"flash_list", [](SimUsbBus& u, SimDfuDevice&) { u.fail(UsbOp::get_device_list, kUsbErrorInterrupted, 1, 1); },
         {"enumerate USB devices", "System call interrupted (perhaps due to signal)"}},
        {"disappeared",
         [](SimUsbBus& u, SimDfuDevice& d) {
             // List calls are counted from 1. The first is the wait's scan, the second is the
             // flash looking up the device that scan found; attaching again in between gives it a
             // new address, so the lookup fails.
             u.on_list([&d](unsigned n) {
                 if (n == 2) d.attach(); // re-enumerated under a new address
             });
         },
         {"the device in update mode disappeared"}},
        {"open_access", [](SimUsbBus& u, SimDfuDevice&) { u.fail(UsbOp::open, kUsbErrorAccess); },
         {kOpenDeviceStep, "Access denied (insufficient permissions)"}},
        {"open_unknown_code", [](SimUsbBus& u, SimDfuDevice&) { u.fail(UsbOp::open, -42); }, {kOpenDeviceStep, "Other error"}},
        {"claim", [](SimUsbBus& u, SimDfuDevice&) { u.fail(UsbOp::claim, kUsbErrorBusy); },
         {"claim the DFU interface", "Resource busy"}},
        {"alt_setting", [](SimUsbBus& u, SimDfuDevice&) { u.fail(UsbOp::set_alt, kUsbErrorNotFound); },
         {"select the DFU alternate setting", "Entity not found"}},
        {"erase_stall", [](SimUsbBus&, SimDfuDevice& d) { d.stall_next(kDfuDownload); },
         {"erase at 0x08002000", "Pipe error"}},
        {"idle_status_read", [](SimUsbBus& u, SimDfuDevice&) { u.fail(UsbOp::transfer, kUsbErrorTimeout); },
         {"read the DFU status", "Operation timed out"}},
        {"error_never_cleared",
         [](SimUsbBus&, SimDfuDevice& d) {
             // State 10 is DfuError, which CLRSTATUS has to clear. A hundred stalls outlast the
             // bounded recovery, so the error text shows the state and status still in place.
             d.set_state(10, 0x0E);
             d.stall_next(kDfuClearStatus, 100);
         },
         {"could not bring the bootloader to DfuIdle (state DfuError, status 0x0e)"}},
        {"abort_never_taken",
         [](SimUsbBus&, SimDfuDevice& d) {
             // State 5 is DfuDnloadIdle. A stall injected this way leaves the state as it was,
             // unlike an ABORT the device itself refuses, which moves it to DfuError; the error
             // text therefore still names DfuDnloadIdle with status 0x00.
             d.set_state(5);
             d.stall_next(kDfuAbort, 100);
         },
         {"could not bring the bootloader to DfuIdle (state DfuDnloadIdle, status 0x00)"}},
        {"erase_status_timeout", [](SimUsbBus& u, SimDfuDevice&) { u.fail(UsbOp::transfer, kUsbErrorTimeout, 1, 2); },
         {"erase at 0x08002000", "Operation timed out"}},
        {"erase_error_twice", [](SimUsbBus&, SimDfuDevice& d) { d.fail_polls(0x0E, 2, 1); },
         {"erase at 0x08002000", "device reported DFU error (status 0x0e) while waiting for DfuDnloadIdle"}},
        {"erase_busy_forever", [](SimUsbBus&, SimDfuDevice& d) { d.hang_busy(true); },
         {"erase at 0x08002000", "timed out waiting for DFU state DfuDnloadIdle"}},
        {"third_page", [](SimUsbBus& u, SimDfuDevice&) { u.fail(UsbOp::transfer, kUsbErrorOverflow, 1, 11); },
         {"erase at 0x08002800", "Overflow"}, 2049},
        {"abort_in_erase_loop_bare", [](SimUsbBus&, SimDfuDevice& d) { d.stall_next(kDfuAbort); }, {"Pipe error"}},
        {"abort_wait_in_erase_loop_bare", [](SimUsbBus& u, SimDfuDevice&) { u.fail(UsbOp::transfer, kUsbErrorIo, 1, 5); },
         {"Input/Output Error"}},
        {"set_address", [](SimUsbBus& u, SimDfuDevice&) { u.fail(UsbOp::transfer, kUsbErrorTimeout, 1, 6); },
         {"set address 0x08002000", "Operation timed out"}},
        {"set_address_wait", [](SimUsbBus& u, SimDfuDevice&) { u.fail(UsbOp::transfer, kUsbErrorPipe, 1, 8); },
         {"set address 0x08002000", "Pipe error"}},
        {"write_block_0", [](SimUsbBus& u, SimDfuDevice&) { u.fail(UsbOp::transfer, kUsbErrorNoDevice, 1, 9); },
         {"write block 0", "No such device (it may have been disconnected)"}},
        // 2049 bytes: 1 + 3 * 5 erase transfers, 3 for the address, 3 per block: block 2 is transfer 25.
        {"write_block_2_by_index", [](SimUsbBus& u, SimDfuDevice&) { u.fail(UsbOp::transfer, kUsbErrorTimeout, 1, 25); },
         {"write block 2", "Operation timed out"}, 2049},
        {"write_wait_error", [](SimUsbBus&, SimDfuDevice& d) { d.fail_polls(0xAB, 2, 6); },
         {"write block 0", "device reported DFU error (status 0xab) while waiting for DfuDnloadIdle"}},
        {"leave", [](SimUsbBus& u, SimDfuDevice&) { u.fail(UsbOp::transfer, kUsbErrorInvalidParam, 1, 12); },
         {"leave DFU (zero-length download)", "Invalid parameter"}},
    };
}

class FlashFaults : public Flash, public ::testing::WithParamInterface<FaultCase> {};

// Compares the whole error chain, so a step that gains or loses its context line fails the case.
// The two counters check that contexts and handles are given back whichever step fails, from
// opening the first context to the leave request.
TEST_P(FlashFaults, EndsWithTheChain) {
    const auto& c = GetParam();
    c.inject(usb, *boot);
    auto s = run(image_of(c.image_size));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain(), c.chain);
    EXPECT_EQ(usb.open_contexts(), 0u) << "every context ended";
    EXPECT_EQ(usb.open_handles(), 0u) << "every handle closed";
}

// The case name becomes part of the test name, so names must be unique and use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Dfu, FlashFaults, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The stall hits the first erase, after the interface was claimed. Cleanup has to run in reverse
// order of setup: interface, then handle, then context.
TEST_F(Flash, ClaimedInterfaceReleasedOnFailure) {
    boot->stall_next(kDfuDownload);
    ASSERT_FALSE(run({1}).ok());
    auto t = usb.trace();
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(t.end() - 3, t.end()), (std::vector<std::string>{"release 0", "close", "exit"}));
}

// The bootloader stays busy for good. With a poll timeout of 0 the status is read every 10 ms, and
// the wait gives up at the first read past 20 s, so the elapsed virtual time lies just above that
// limit.
TEST_F(Flash, StateWaitTimesOutAfterTwentySeconds) {
    boot->hang_busy(true);
    boot->set_poll_timeout(0);
    auto before = clock.elapsed();
    ASSERT_FALSE(run({1}).ok());
    auto waited = clock.elapsed() - before;
    EXPECT_GT(waited, 20s);
    EXPECT_LE(waited, 20s + 20ms);
}

// The skip of 1 lets the initial idle check pass, so the error arrives at the first status read
// after the erase. One such error is cleared and the flash completes; the erase_error_twice case
// shows that a second one ends it.
TEST_F(Flash, OneErrorWhileErasingIsClearedOnce) {
    boot->fail_polls(0x0E, 1, 1);
    ASSERT_TRUE(run({1, 2, 3}).ok());
    EXPECT_EQ(count(kClear), 1u);
    auto s = shown();
    EXPECT_EQ(std::vector<std::string>(s.begin() + 1, s.begin() + 4), (std::vector<std::string>{erase("00 20 00 08"), kStatus, kClear}));
    EXPECT_EQ(boot->flash(device::kFlashBase, 3), (Bytes{1, 2, 3}));
}

// While the bootloader is being brought to idle, a stalled ABORT is not fatal: the status is read
// again and the ABORT repeated. Inside the erase loop the same stall ends the flash, as the
// abort_in_erase_loop_bare case shows.
TEST_F(Flash, FailedAbortBeforeEraseDoesNotStop) {
    boot->set_state(5);
    boot->stall_next(kDfuAbort);
    ASSERT_TRUE(run({9}).ok());
    auto s = shown();
    EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 6),
              (std::vector<std::string>{kStatus, kAbort, kStatus, kAbort, kStatus, erase("00 20 00 08")}));
    EXPECT_EQ(boot->flash(device::kFlashBase, 1), Bytes{9});
}

// The pause between two status reads is the device's poll timeout, but at least 10 ms: 0 gives 10
// ms and 25 gives 25 ms. Without the floor, a device reporting 0 would be polled with no pause.
TEST_F(Flash, PollIntervalFollowsPollTimeoutWithFloor) {
    for (std::uint32_t poll : {0u, 25u}) {
        // Clearing the records makes the transfer indexes below start at 0 in the second round
        // too.
        usb.clear_records();
        boot->set_poll_timeout(poll);
        // The previous round ended with the bootloader leaving the bus, so it has to be attached
        // again.
        boot->attach();
        ASSERT_TRUE(run({1}).ok());
        auto t = usb.transfers();
        // Erase: DNLOAD, busy answer, idle answer.
        ASSERT_EQ(show(t[2]), kStatus);
        ASSERT_EQ(show(t[3]), kStatus);
        EXPECT_EQ(t[3].at - t[2].at, std::chrono::milliseconds(std::max(poll, 10u))) << poll;
    }
}

TEST_F(Flash, ProgressReceiverGoneBeforeStart) {
    // The assignment drops the receiver paired with channel.first, so each progress report goes to
    // a channel nobody reads. The flash has to carry on regardless.
    channel.second = std::move(make_channel<FlashProgress>().second);
    ASSERT_TRUE(run(image_of(1500)).ok());
    EXPECT_EQ(boot->flash(device::kFlashBase, 1500), image_of(1500));
}

// The last status read fails because the device has already left, and the flash still counts as
// done. Treating that error as a failure would turn each completed flash into a failed one.
TEST_F(Flash, DeviceLeavingAfterLeaveRequestIsSuccess) {
    ASSERT_TRUE(run({4}).ok());
    auto t = usb.transfers();
    EXPECT_EQ(t.back().result, kUsbErrorNoDevice) << "the ignored wait saw the device gone";
    EXPECT_FALSE(boot->attached());
}

// ---- A bootloader left behind by an earlier flash ---------------------------------------------

// The requests of a flash of `image` from the first erase on, as a bootloader found idle takes them.
std::vector<std::string> trace_from_erase(const Bytes& image) {
    std::vector<std::string> t;
    // Rounds up: 1500 bytes give (1500 + 1023) / 1024 = 2 pages.
    const std::size_t pages = (image.size() + kFlashPageSize - 1) / kFlashPageSize;
    for (std::size_t j = 0; j < pages; ++j) {
        char a[16];
        // The second address byte grows by 4 for each 1024-byte page: page 1 is 0x24, for
        // 0x08002400. This holds up to page 55, after which the carry would reach the next byte.
        std::snprintf(a, sizeof a, "00 %02x 00 08", unsigned(0x20 + 4 * j));
        for (const auto& r : {erase(a), kStatus, kStatus, kAbort, kStatus}) t.push_back(r);
    }
    for (const auto& r : {kSetAddress, kStatus, kStatus}) t.push_back(r);
    // A page and a block are both 1024 bytes, so the page count serves as the block count.
    for (std::size_t n = 0; n < pages; ++n) {
        // 1500 bytes split into 1024 and 476. The expected line carries no data, so the last block
        // has to be longer than 8 bytes to match what show() prints.
        const std::size_t len = std::min(kDownloadBlockSize, image.size() - n * kDownloadBlockSize);
        for (const auto& r : {block(unsigned(n + 2), unsigned(len)), kStatus, kStatus}) t.push_back(r);
    }
    for (const auto& r : {kLeave, kStatus, kStatus}) t.push_back(r);
    return t;
}

// A state the bootloader is found in, and the requests that must bring it to DfuIdle before the
// first erase.
struct LeftBehindCase {
    const char* name;
    // The DFU state number, as in the status answer: 2 is DfuIdle, 5 DfuDnloadIdle, 10 DfuError.
    std::uint8_t state;
    std::uint8_t status;
    std::vector<std::string> before_erase;
};

std::vector<LeftBehindCase> left_behind_cases() {
    // ABORT is refused (a stall, into DfuError) everywhere but in the two transfer idle states.
    const std::vector<std::string> aborted = {kStatus, kAbort, kStatus};
    // The refused ABORT puts the device into DfuError, the next status read sees that, CLRSTATUS
    // returns it to idle and a last read confirms it.
    const std::vector<std::string> refused_then_cleared = {kStatus, kAbort, kStatus, kClear, kStatus};
    // Covers each state from 2 to 10. The flasher picks its request from the state it reads:
    // nothing for idle, CLRSTATUS for an error, ABORT for the rest.
    return {
        {"idle", 2, 0, {kStatus}},
        {"error", 10, 0x0E, {kStatus, kClear, kStatus}},
        {"dnload_sync", 3, 0, refused_then_cleared}, // the status read starts the command: busy
        {"dnload_busy", 4, 0, aborted},              // done at the status read: download idle
        {"dnload_idle", 5, 0, aborted},
        {"manifest_sync", 6, 0, refused_then_cleared},
        {"manifest", 7, 0, refused_then_cleared},
        {"manifest_wait_reset", 8, 0, refused_then_cleared},
        {"upload_idle", 9, 0, aborted},
    };
}

class LeftBehind : public Flash, public ::testing::WithParamInterface<LeftBehindCase> {};

// After the recovery requests the trace has to equal that of a bootloader found idle, so a
// leftover state changes nothing from the first erase on. The 1500-byte image makes two pages,
// both of which are erased again.
TEST_P(LeftBehind, BroughtToIdleBeforeTheFirstErase) {
    const auto& c = GetParam();
    boot->set_state(c.state, c.status);
    const Bytes image = image_of(1500);
    ASSERT_TRUE(run(image).ok());
    std::vector<std::string> want = c.before_erase;
    for (const auto& r : trace_from_erase(image)) want.push_back(r);
    EXPECT_EQ(shown(), want);
    EXPECT_EQ(boot->flash(device::kFlashBase, image.size()), image);
    EXPECT_EQ(boot->erased_pages(), (std::vector<std::uint32_t>{device::kFlashBase, device::kFlashBase + 1024}));
    EXPECT_EQ(progress().front(), (FlashProgress{3, 0.0}));
}

INSTANTIATE_TEST_SUITE_P(Dfu, LeftBehind, ::testing::ValuesIn(left_behind_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// CLRSTATUS stalls at every try, so the device stays in DfuError. The flasher makes
// kIdleRecoveryRequests rounds of status read and CLRSTATUS, reads the status a last time and
// gives up. No download request may appear, since erasing from an unknown state could leave the
// old firmware half gone.
TEST_F(Flash, BootloaderThatNeverBecomesIdleIsNotErased) {
    boot->set_state(10, 0x0E);
    boot->stall_next(kDfuClearStatus, 100);
    boot->set_poll_timeout(0);
    auto s = run({1});
    ASSERT_FALSE(s.ok());
    std::vector<std::string> want;
    for (unsigned i = 0; i < kIdleRecoveryRequests; ++i) {
        want.push_back(kStatus);
        want.push_back(kClear);
    }
    want.push_back(kStatus);
    EXPECT_EQ(shown(), want) << "bounded, and nothing erased";
    auto t = usb.transfers();
    EXPECT_EQ(t[2].at - t[0].at, 10ms) << "a pause between tries, as between status polls";
    EXPECT_EQ(progress(), (std::vector<FlashProgress>{{3, 0.0}})) << "erasing never started";
}

// A host that goes away (a crash, a kill) at any request of a flash leaves the bootloader where
// that request found it; the next flash starts from there, needs no replug, and writes its image.
TEST_F(Flash, NextFlashSucceedsAfterAHostCutOffAtAnyRequest) {
    // The second image is filled with 0x3C, so reading the flash back shows which of the two
    // images was written.
    const Bytes first = image_of(1500), second(1500, 0x3C);
    const auto whole = trace_from_erase(first);
    // The helper's trace ends with the leave request and two status reads, hence size - 3; the + 1
    // adds the initial status read it leaves out. For 1500 bytes the trace has 22 entries and the
    // leave request is number 20.
    const std::size_t leave = whole.size() - 3 + 1; // index of the leave request in a fresh flash
    // Cuts after the leave request are left out because the flash ignores the status reads that
    // follow it and would succeed.
    for (std::size_t cut = 0; cut <= leave; ++cut) {
        SCOPED_TRACE("host gone from request " + std::to_string(cut));
        SimUsbBus bus{clock};
        auto dev = bootloader();
        bus.add_bootloader(dev);
        dev->attach();
        // Transfers before the cut pass and the next 1000 fail, so no later request reaches the
        // device, as if the host had gone.
        bus.fail(UsbOp::transfer, kUsbErrorNoDevice, 1000, unsigned(cut));
        ASSERT_FALSE(flash_dfu(bus, clock, descriptor(), first, channel.first, {}).ok());
        // A count of zero takes the fault away, so the second flash sees a working bus.
        bus.fail(UsbOp::transfer, 0, 0);
        const unsigned generation = dev->generation();
        auto s = flash_dfu(bus, clock, descriptor(), second, channel.first, {});
        ASSERT_TRUE(s.ok()) << s.error().full();
        EXPECT_EQ(dev->generation(), generation) << "no replug";
        EXPECT_EQ(dev->flash(device::kFlashBase, second.size()), second);
        EXPECT_EQ(dev->leaves(), 1u);
    }
}

// ---- Waiting for the bootloader --------------------------------------------------------------

struct Wait : ::testing::Test {
    tessard::testing::ManualClock clock;
    SimUsbBus usb{clock};
    std::vector<std::string> log;
    FlashProgressSender tx = make_channel<FlashProgress>().first;

    // With attached set to false the bootloader is known to the bus but not listed, so a test can
    // plug it in during a later scan.
    std::shared_ptr<SimDfuDevice> add(std::uint16_t bcd, bool attached = true) {
        auto b = bootloader(bcd);
        usb.add_bootloader(b);
        if (attached) b->attach();
        return b;
    }
    Status run(std::optional<std::uint16_t> sentinel) {
        return flash_dfu(usb, clock, descriptor(sentinel), Bytes{1}, tx, [this](std::string_view l) { log.emplace_back(l); });
    }
};

TEST_F(Wait, NothingAppearsNeverAppearedAfterFifteenSeconds) {
    auto s = run(kSentinelBcd);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain(),
              std::vector<std::string>{"timed out waiting for the device to enter update mode (5479:df01 never appeared)"});
    // Scans at 0, 0.3, ..., 15.3 s: the one at 15.0 s is not yet past the limit.
    EXPECT_EQ(usb.list_calls(), 52u);
    EXPECT_EQ(clock.elapsed(), 15300ms);
}

// A bootloader with another sentinel is not taken even when no match turns up, since it may belong
// to a different model. The message lists the values seen so the user can tell which device is in
// the way.
TEST_F(Wait, OtherSentinelsListedFromTheLastScan) {
    add(0xF401);
    add(0x0A01);
    auto s = run(kSentinelBcd);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "no bootloader matching this device (wanted 0xF301, saw 0xF401, 0x0A01)");
}

// The bootloader is gone from the second scan on, so the final scan finds nothing. The message
// still has to name it instead of claiming that no bootloader appeared.
TEST_F(Wait, SeenOnceThenGoneStillNamesWhatWasSeen) {
    auto other = add(0xF401);
    usb.on_list([&](unsigned n) {
        if (n == 2) other->detach();
    });
    auto s = run(kSentinelBcd);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "no bootloader matching this device (wanted 0xF301, saw 0xF401)");
}

// Scans are 0.3 s apart, so the 50th comes at 49 * 0.3 = 14.7 s, inside the 15 s limit. The other
// bootloader, present from the start, must neither be taken nor end the wait.
TEST_F(Wait, MatchingBootloaderAppearingLateIsTaken) {
    add(0xF401);
    auto mine = add(kSentinelBcd, false);
    usb.on_list([&](unsigned n) {
        if (n == 50) mine->attach(); // the scan at 14.7 s
    });
    ASSERT_TRUE(run(kSentinelBcd).ok());
    EXPECT_EQ(mine->flash(device::kFlashBase, 1), Bytes{1});
    EXPECT_TRUE(log.empty());
}

// With nothing to compare, a single bootloader is accepted, and its bcdDevice is logged so it can
// be recorded. The two list calls are the wait's one scan and the flash's own lookup.
TEST_F(Wait, WithoutSentinelOneBootloaderIsTakenAndLogged) {
    auto b = add(0x0A01);
    ASSERT_TRUE(run(std::nullopt).ok());
    EXPECT_EQ(log, std::vector<std::string>{"[firmware] bootloader found with bcdDevice 0x0A01 (model has no recorded sentinel)"});
    EXPECT_EQ(usb.list_calls(), 2u) << "taken at the first scan";
    EXPECT_EQ(b->leaves(), 1u);
}

// Without a sentinel nothing tells the two apart, and a guess could flash the wrong one, so the
// flash is refused before either is opened.
TEST_F(Wait, WithoutSentinelTwoBootloadersAreRefused) {
    add(0x0A01);
    add(0x0B01);
    auto s = run(std::nullopt);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "2 devices are in update mode \u2014 unplug the others and retry");
    EXPECT_TRUE(log.empty());
}

// The first three scans pass and the fourth, at 3 * 0.3 = 0.9 s, fails. A failing scan is an error
// of its own and is not retried until the time limit.
TEST_F(Wait, ScanErrorWhileWaitingEndsAtOnce) {
    usb.fail(UsbOp::get_device_list, kUsbErrorIo, 1, 3);
    auto s = run(kSentinelBcd);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain(), (std::vector<std::string>{"enumerate USB devices", "Input/Output Error"}));
    EXPECT_EQ(clock.elapsed(), 900ms);
}

// Covers edges the flash tests do not reach: an empty error passes through set_address_context and
// stays empty, a state byte outside the DFU range counts as DfuError, and unknown libusb codes
// fall back to "Other error".
TEST(DfuHelpers, FormatsAndNames) {
    std::vector<std::uint16_t> v = {0x0A01, 0xF301, 0x0001};
    EXPECT_EQ(format_bcd_list(v), (std::vector<std::string>{"0x0A01", "0xF301", "0x0001"}));
    EXPECT_FALSE(set_address_context(std::nullopt, 1).has_value());
    EXPECT_EQ(set_address_context(Error("x"), 0xABC)->chain(), (std::vector<std::string>{"set address 0x00000ABC", "x"}));
    EXPECT_EQ(dfu_state_from_byte(10), DfuState::DfuError);
    EXPECT_EQ(dfu_state_from_byte(200), DfuState::DfuError);
    EXPECT_EQ(dfu_state_name(dfu_state_from_byte(5)), "DfuDnloadIdle");
    EXPECT_EQ(usb_error_text(-13), "Other error");
    EXPECT_EQ(usb_error_text(-99), "Other error");
    EXPECT_EQ(usb_error_text(-10), "System call interrupted (perhaps due to signal)");
}

} // namespace
} // namespace tessard::ota
