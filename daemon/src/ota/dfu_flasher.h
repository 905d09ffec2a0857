// Writing one firmware image into a device waiting in its USB DFU bootloader (DFU 1.1 with the
// DfuSe page-erase and set-address commands).
//
//   auto [tx, rx] = make_channel<FlashProgress>();
//   Status s = flash_dfu(usb, clock, *model.dfu, image, tx);
//
// Phases: wait for the bootloader (stage 3), open, back to idle, erase each 1024-byte page
// (stage 4), set the address and download 1024-byte blocks (stage 5), leave DFU. Blocking; may
// take well over 15 s on a real device. Clock and sleep come from `clock` so tests run on
// virtual time.
#pragma once

#include "base/channel.h"
#include "base/clock.h"
#include "base/log_line.h"
#include "base/result.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/ota/usb_backend.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessard::ota {

inline constexpr std::size_t kFlashPageSize = 1024;
inline constexpr std::size_t kDownloadBlockSize = 1024;
// wValue n + 2 is 16 bits wide, so at most 65534 blocks fit.
inline constexpr std::size_t kMaxDownloadBlocks = 0xFFFF - 1;

inline constexpr unsigned kGetStatusTimeoutMs = 1000;
// Requests dfu_bring_to_idle sends (each followed by a status read) before it gives up.
inline constexpr unsigned kIdleRecoveryRequests = 4;
inline constexpr unsigned kTransferTimeoutMs = 3000;

// DFU requests (bRequest).
inline constexpr std::uint8_t kDfuDownload = 1;
inline constexpr std::uint8_t kDfuGetStatus = 3;
inline constexpr std::uint8_t kDfuClearStatus = 4;
inline constexpr std::uint8_t kDfuAbort = 6;
inline constexpr std::uint8_t kDfuRequestTypeOut = 0x21;
inline constexpr std::uint8_t kDfuRequestTypeIn = 0xA1;
inline constexpr std::uint8_t kDfuseErasePage = 0x41;
inline constexpr std::uint8_t kDfuseSetAddress = 0x21;

enum class DfuState : std::uint8_t {
    AppIdle = 0,
    AppDetach = 1,
    DfuIdle = 2,
    DfuDnloadSync = 3,
    DfuDnloadBusy = 4,
    DfuDnloadIdle = 5,
    DfuManifestSync = 6,
    DfuManifest = 7,
    DfuManifestWaitReset = 8,
    DfuUploadIdle = 9,
    DfuError = 10,
};

// A state byte as the flasher reads it: 10 and more are DfuError.
DfuState dfu_state_from_byte(std::uint8_t b);
std::string_view dfu_state_name(DfuState s); // "DfuDnloadIdle"

// One progress report: a FirmwareProgress stage (3 WAITING, 4 ERASING, 5 FLASHING) and the part
// of that stage done.
struct FlashProgress {
    std::uint32_t stage = 0;
    double fraction = 0.0;
    bool operator==(const FlashProgress&) const = default;
};
using FlashProgressSender = Sender<FlashProgress>;

// Sends one report; a gone receiver is ignored.
void send_flash_progress(const FlashProgressSender& sender, std::uint32_t stage, double fraction);

// "0x0A01" per value.
std::vector<std::string> format_bcd_list(std::span<const std::uint16_t> values);

// `error` wrapped in "set address 0x{address:08X}"; none stays none.
std::optional<Error> set_address_context(std::optional<Error> error, std::uint32_t address);

// Where standard-error lines go ("[firmware] bootloader found ..."); default log_line.
using FirmwareLog = std::function<void(std::string_view)>;

// The bootloader held open: its context, handle and the claimed interface 0. Released in reverse
// order when destroyed.
struct DfuDevice {
    std::unique_ptr<UsbContext> context;
    std::unique_ptr<UsbHandle> handle;
    bool claimed = false;
    Clock* clock = nullptr;

    DfuDevice() = default;
    DfuDevice(DfuDevice&&) = default;
    DfuDevice& operator=(DfuDevice&&) = delete;
    ~DfuDevice();
};

// Polls GETSTATUS until the device reports `wanted`: one CLRSTATUS for a first DfuError, a
// second fails ("device reported DFU error (status 0x{:02x}) while waiting for {state}"); more
// than 20 s: "timed out waiting for DFU state {state}". Sleeps max(bwPollTimeout, 10) ms.
Status dfu_wait_state(DfuDevice& dev, DfuState wanted);
// Reads the status and, until the device reports DfuIdle, sends CLRSTATUS (from DfuError) or
// ABORT (from any other state) and reads again: a flash cut off earlier leaves the bootloader
// mid-command or in its error state, where it refuses everything but GETSTATUS and CLRSTATUS.
// A refused request is not an error of its own: the next status tells. Already idle: the one
// read. Errors: "read the DFU status" over a failed read; after kIdleRecoveryRequests requests
// "could not bring the bootloader to DfuIdle (state {state}, status 0x{:02x})".
Status dfu_bring_to_idle(DfuDevice& dev);
// Downloads every block ("write block {n}" over a failure) with progress (5, (n+1)/P).
Status dfu_write_blocks(DfuDevice& dev, std::span<const std::uint8_t> image, const FlashProgressSender& progress);
// Zero-length DNLOAD ("leave DFU (zero-length download)" over a failure), then an ignored wait
// for DfuIdle.
Status dfu_leave(DfuDevice& dev);

// The whole flash. Errors as listed with each phase; "firmware image is empty" before anything is
// sent; "firmware image is too large for a DFU download" when the block numbers would overflow.
Status flash_dfu(UsbBackend& usb, Clock& clock, const device::DfuDescriptor& dfu,
                 std::span<const std::uint8_t> image, const FlashProgressSender& progress,
                 const FirmwareLog& log = log_line);

} // namespace tessard::ota
