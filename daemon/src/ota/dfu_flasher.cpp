/*
 * Replaces a device's firmware over USB by driving its bootloader through a fixed sequence: find
 * it, open it, reach DfuIdle, erase, set the address, write, leave. Requests go out as control
 * transfers, and the waits between them read GETSTATUS until the expected state shows, since a
 * request sent while the device is busy would be refused. One DfuDevice carries the handle and
 * clock through the helpers and releases the interface on any exit. The order matters: erase
 * commands start from DfuIdle, while data blocks follow the set-address command without an abort
 * in between.
 */
#include "daemon/src/ota/dfu_flasher.h"

#include "daemon/src/ota/bootloader_scan.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

namespace tessard::ota {

namespace {

// `digits` is a minimum width filled with zeros, not a limit: 0xA01 with 4 digits and upper case
// gives "0A01", while a longer value is printed whole.
std::string hex(unsigned value, int digits, bool upper) {
    char buf[16];
    std::snprintf(buf, sizeof buf, upper ? "%0*X" : "%0*x", digits, value);
    return buf;
}

// The trailing 0 in the setup packet is the interface number, the same interface that flash_dfu
// claims. The raw result is returned so that callers can either pass it to checked or ignore a
// refusal.
int transfer_out(DfuDevice& dev, std::uint8_t request, std::uint16_t value, std::span<std::uint8_t> data) {
    return dev.handle->control_transfer({kDfuRequestTypeOut, request, value, 0}, data, kTransferTimeoutMs);
}

Status checked(int rc) {
    if (rc < 0) return usb_error(rc);
    return {};
}

Status dfu_abort(DfuDevice& dev) { return checked(transfer_out(dev, kDfuAbort, 0, {})); }

// One GETSTATUS answer, decoded.
struct DfuStatus {
    std::uint8_t status = 0;
    unsigned poll_ms = 0;
    DfuState state = DfuState::DfuError;
};

Result<DfuStatus> get_status(DfuDevice& dev) {
    std::array<std::uint8_t, 6> b{};
    int rc = dev.handle->control_transfer({kDfuRequestTypeIn, kDfuGetStatus, 0, 0}, b, kGetStatusTimeoutMs);
    if (rc < 0) return usb_error(rc);
    // The poll time is a 24-bit little-endian number of milliseconds: bytes 2C 01 00 give
    // 0x00012C, or 300 ms. The sixth byte, a string index, is not used.
    return DfuStatus{b[0], unsigned(b[1]) | unsigned(b[2]) << 8 | unsigned(b[3]) << 16, dfu_state_from_byte(b[4])};
}

void poll_pause(DfuDevice& dev, const DfuStatus& status) {
    // The floor of 10 ms keeps a device that reports 0 from being polled in a tight loop. It also
    // makes virtual time advance in tests, without which the timeout in dfu_wait_state could never
    // be reached.
    dev.clock->sleep(std::chrono::milliseconds(std::max(status.poll_ms, 10u)));
}

// A DfuSe command is a download with block number 0 whose data is the command byte and the
// address, low byte first: erasing 0x08004000 sends 41 00 40 00 08. The bootloader starts the work
// when it is asked for its status, so the wait is part of running the command, not just a check
// afterwards.
Status dfuse_command(DfuDevice& dev, std::uint8_t command, std::uint32_t address) {
    std::array<std::uint8_t, 5> cmd = {command, std::uint8_t(address), std::uint8_t(address >> 8),
                                       std::uint8_t(address >> 16), std::uint8_t(address >> 24)};
    if (auto s = checked(transfer_out(dev, kDfuDownload, 0, cmd)); !s) return s;
    return dfu_wait_state(dev, DfuState::DfuDnloadIdle);
}

} // namespace

// Values above 10 have no enumerator, so they are folded into DfuError before the cast; callers
// then treat an unknown state as one to recover from.
DfuState dfu_state_from_byte(std::uint8_t b) { return b >= 10 ? DfuState::DfuError : DfuState(b); }

std::string_view dfu_state_name(DfuState s) {
    switch (s) {
    case DfuState::AppIdle: return "AppIdle";
    case DfuState::AppDetach: return "AppDetach";
    case DfuState::DfuIdle: return "DfuIdle";
    case DfuState::DfuDnloadSync: return "DfuDnloadSync";
    case DfuState::DfuDnloadBusy: return "DfuDnloadBusy";
    case DfuState::DfuDnloadIdle: return "DfuDnloadIdle";
    case DfuState::DfuManifestSync: return "DfuManifestSync";
    case DfuState::DfuManifest: return "DfuManifest";
    case DfuState::DfuManifestWaitReset: return "DfuManifestWaitReset";
    case DfuState::DfuUploadIdle: return "DfuUploadIdle";
    case DfuState::DfuError: return "DfuError";
    }
    return "DfuError";
}

void send_flash_progress(const FlashProgressSender& sender, std::uint32_t stage, double fraction) {
    (void)sender.send(FlashProgress{stage, fraction});
}

std::vector<std::string> format_bcd_list(std::span<const std::uint16_t> values) {
    std::vector<std::string> out;
    for (auto v : values) out.push_back("0x" + hex(v, 4, true));
    return out;
}

std::optional<Error> set_address_context(std::optional<Error> error, std::uint32_t address) {
    if (!error) return std::nullopt;
    error->context("set address 0x" + hex(address, 8, true));
    return error;
}

// The interface is released while the handle is still open, and the handle closes before its
// context, as libusb requires. The handle test also covers a moved-from object, whose `claimed`
// flag stays true although its handle is gone.
DfuDevice::~DfuDevice() {
    if (handle && claimed) (void)handle->release_interface(0);
    handle.reset();
    context.reset();
}

Status dfu_wait_state(DfuDevice& dev, DfuState wanted) {
    const auto start = dev.clock->now();
    bool cleared = false;
    for (;;) {
        auto status = get_status(dev);
        if (!status) return std::move(status).error();
        // The wanted state is tested before the error and time checks, so a device that gets there
        // late still succeeds if this read shows it.
        if (status->state == wanted) return {};
        if (status->state == DfuState::DfuError) {
            // The flag lasts for one call, so each wait tolerates a single error of its own.
            if (cleared)
                return Error("device reported DFU error (status 0x" + hex(status->status, 2, false) +
                             ") while waiting for " + std::string(dfu_state_name(wanted)));
            if (auto s = checked(transfer_out(dev, kDfuClearStatus, 0, {})); !s) return s;
            cleared = true;
        }
        if (dev.clock->now() - start > std::chrono::seconds(20))
            return Error("timed out waiting for DFU state " + std::string(dfu_state_name(wanted)));
        poll_pause(dev, *status);
    }
}

Status dfu_bring_to_idle(DfuDevice& dev) {
    // The counter is tested after the status read, so the last request still gets its answer
    // looked at: with a limit of 4 there are up to four requests and five reads.
    for (unsigned sent = 0;; ++sent) {
        auto status = get_status(dev);
        if (!status) return std::move(status).error().context("read the DFU status");
        if (status->state == DfuState::DfuIdle) return {};
        if (sent == kIdleRecoveryRequests)
            return Error("could not bring the bootloader to DfuIdle (state " +
                         std::string(dfu_state_name(status->state)) + ", status 0x" + hex(status->status, 2, false) +
                         ")");
        // A refusal (a stall, which itself puts the device into its error state) is seen in the
        // next status.
        (void)transfer_out(dev, status->state == DfuState::DfuError ? kDfuClearStatus : kDfuAbort, 0, {});
        poll_pause(dev, *status);
    }
}

Status dfu_write_blocks(DfuDevice& dev, std::span<const std::uint8_t> image, const FlashProgressSender& progress) {
    // Rounds up so that a partial last block counts: 2500 bytes make 3 blocks, the last one 452
    // bytes long.
    const std::size_t blocks = (image.size() + kDownloadBlockSize - 1) / kDownloadBlockSize;
    for (std::size_t n = 0, offset = 0; offset < image.size(); ++n, offset += kDownloadBlockSize) {
        const std::size_t len = std::min(kDownloadBlockSize, image.size() - offset);
        // The transfer only reads from the buffer; the image is sent in place, never copied.
        std::span<std::uint8_t> block(const_cast<std::uint8_t*>(image.data() + offset), len);
        // Block numbers 0 and 1 are not data in DfuSe, so data starts at 2, and the bootloader
        // derives the target from the number and the address set earlier. Block 1 goes out as 3
        // and lands 1024 bytes past the base. The cast cannot wrap within the limit flash_dfu
        // checks: the last allowed n is 65533, sent as 65535.
        Status s = checked(transfer_out(dev, kDfuDownload, std::uint16_t(n + 2), block));
        if (s) s = dfu_wait_state(dev, DfuState::DfuDnloadIdle);
        if (!s) return std::move(s).context("write block " + std::to_string(n));
        send_flash_progress(progress, 5, double(n + 1) / double(blocks));
    }
    return {};
}

// Once the empty download is accepted the result is success. The wait still has a purpose: its
// status request is what makes a DfuSe bootloader act on the leave request.
Status dfu_leave(DfuDevice& dev) {
    if (auto s = checked(transfer_out(dev, kDfuDownload, 0, {})); !s)
        return std::move(s).context("leave DFU (zero-length download)");
    // The device resets itself here; whatever the wait sees no longer matters.
    (void)dfu_wait_state(dev, DfuState::DfuIdle);
    return {};
}

Status flash_dfu(UsbBackend& usb, Clock& clock, const device::DfuDescriptor& dfu,
                 std::span<const std::uint8_t> image, const FlashProgressSender& progress, const FirmwareLog& log) {
    if (image.empty()) return Error("firmware image is empty");
    // Pages and blocks are both 1024 bytes, so this count also bounds the block numbers in
    // dfu_write_blocks. If the two sizes ever differ, the limit below must be checked against
    // blocks instead.
    const std::size_t pages = (image.size() + kFlashPageSize - 1) / kFlashPageSize;
    // Block n goes out as wValue n + 2 in 16 bits; a longer image would wrap onto earlier blocks.
    if (pages > kMaxDownloadBlocks) return Error("firmware image is too large for a DFU download");

    send_flash_progress(progress, 3, 0.0);

    // Wait for the bootloader.
    const auto start = clock.now();
    // Holds the versions from the latest scan that found something. An empty scan leaves it alone,
    // so the timeout message can still name a device that has since vanished.
    std::vector<std::uint16_t> seen;
    std::optional<UsbDeviceInfo> chosen;
    for (;;) {
        auto found = find_usb_devices(usb, dfu.bootloader_vid, dfu.bootloader_pid);
        if (!found) return std::move(found).error();
        if (!found->empty()) {
            seen.clear();
            for (const auto& d : *found) seen.push_back(d.bcd_device);
            // With a sentinel the first matching device wins, whatever else is plugged in. Without
            // one, nothing tells two bootloaders apart, so a device is taken only when it is
            // alone; otherwise the loop keeps scanning, which gives the user time to unplug the
            // others.
            if (dfu.sentinel) {
                for (const auto& d : *found)
                    if (d.bcd_device == *dfu.sentinel) {
                        chosen = d;
                        break;
                    }
            } else if (found->size() == 1) {
                chosen = found->front();
                if (log)
                    log("[firmware] bootloader found with bcdDevice 0x" + hex(chosen->bcd_device, 4, true) +
                        " (model has no recorded sentinel)");
            }
        }
        if (chosen) break;
        if (clock.now() - start > std::chrono::seconds(15)) {
            if (!seen.empty() && dfu.sentinel) {
                std::string list;
                for (const auto& s : format_bcd_list(seen)) list += (list.empty() ? "" : ", ") + s;
                return Error("no bootloader matching this device (wanted 0x" + hex(*dfu.sentinel, 4, true) +
                             ", saw " + list + ")");
            }
            if (!seen.empty())
                return Error(std::to_string(seen.size()) +
                             " devices are in update mode \u2014 unplug the others and retry");
            return Error("timed out waiting for the device to enter update mode (" + hex(dfu.bootloader_vid, 4, false) +
                         ":" + hex(dfu.bootloader_pid, 4, false) + " never appeared)");
        }
        clock.sleep(std::chrono::milliseconds(300));
    }

    // Open it with a context of its own.
    DfuDevice dev;
    // Must be set before the first status wait, which reads the time and sleeps through this
    // pointer.
    dev.clock = &clock;
    if (int rc = usb.new_context(dev.context); rc < 0 || !dev.context)
        return usb_error(rc < 0 ? rc : kUsbErrorOther).context("open libusb context");
    std::vector<UsbListEntry> list;
    if (int rc = dev.context->get_device_list(list); rc < 0) return usb_error(rc).context("enumerate USB devices");
    // The index given to open belongs to this new list, so the chosen device is looked up again by
    // bus and address. One that reconnected in the meantime normally has a new address and is
    // reported as gone.
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const UsbListEntry& e) { return e.bus == chosen->bus && e.address == chosen->address; });
    if (it == list.end()) return Error("the device in update mode disappeared");
    if (int rc = dev.context->open(std::size_t(it - list.begin()), dev.handle); rc < 0 || !dev.handle)
        return usb_error(rc < 0 ? rc : kUsbErrorOther)
            .context("open the device in update mode \u2014 on Linux this usually means the udev rule is missing");
    if (int rc = dev.handle->claim_interface(0); rc < 0) return usb_error(rc).context("claim the DFU interface");
    // Set only after the claim succeeded, so the early returns above do not release an interface
    // that was never held.
    dev.claimed = true;
    if (int rc = dev.handle->set_interface_alt_setting(0, 0); rc < 0)
        return usb_error(rc).context("select the DFU alternate setting");

    // An earlier attempt cut off (a crash, a kill) may have left the bootloader mid-command or
    // in its error state; nothing is erased before it is idle.
    if (auto s = dfu_bring_to_idle(dev); !s) return s;

    send_flash_progress(progress, 4, 0.0);
    for (std::size_t j = 0; j < pages; ++j) {
        // A 2500-byte image at base 0x08004000 erases 0x08004000, 0x08004400 and 0x08004800; the
        // whole last page goes, even though the image fills just part of it.
        const std::uint32_t address = dfu.flash_base + std::uint32_t(j * kFlashPageSize);
        if (auto s = dfuse_command(dev, kDfuseErasePage, address); !s)
            return std::move(s).context("erase at 0x" + hex(address, 8, true));
        // A finished erase leaves the device in DfuDnloadIdle. The abort takes it back to DfuIdle,
        // where the next erase, or the set-address command after the last page, starts.
        if (auto s = dfu_abort(dev); !s) return s;
        if (auto s = dfu_wait_state(dev, DfuState::DfuIdle); !s) return s;
        send_flash_progress(progress, 4, double(j + 1) / double(pages));
    }

    send_flash_progress(progress, 5, 0.0);
    // Sent once for the whole image, since block numbers supply the offsets. The device stays in
    // DfuDnloadIdle afterwards, ready for data.
    if (auto s = dfuse_command(dev, kDfuseSetAddress, dfu.flash_base); !s)
        return std::move(*set_address_context(std::move(s).error(), dfu.flash_base));
    if (auto s = dfu_write_blocks(dev, image, progress); !s) return s;
    // Reached only after all blocks were accepted, so a failed write does not ask the bootloader
    // to leave with a partial image.
    if (auto s = dfu_leave(dev); !s) return s;
    return {};
}

} // namespace tessard::ota
