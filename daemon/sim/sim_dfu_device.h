// SimDfuDevice: the device's side of a DfuSe bootloader (DFU 1.1 plus the page-erase and
// set-address download commands) with its own flash memory, for tests and tessardd-sim.
//
// The model knows nothing of any transport: a transport (the in-process SimUsbBus, or one behind
// real libusb) hands it each control transfer and delivers its answer. Faults can be injected:
// stalls, error status on chosen polls, a device stuck busy, a device that vanishes, a state an
// interrupted host left behind.
//
// Requests are taken as DFU 1.1 allows them per state: ABORT only in DfuIdle, DfuDnloadIdle and
// DfuUploadIdle; in DfuError only GETSTATUS, CLRSTATUS and GETSTATE. Anything else stalls and
// puts the device into DfuError (status errSTALLEDPKT, or the error status it already had). A
// command runs at the status read that follows it, as on DfuSe; a host that goes away leaves
// the state as it was at its last request.
//
// Every member is safe to call from several threads.
#pragma once

#include "daemon/src/device/catalogue.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessard::sim {

using DfuBytes = std::vector<std::uint8_t>;

// DFU status codes the model reports.
inline constexpr std::uint8_t kDfuStatusOk = 0x00;
inline constexpr std::uint8_t kDfuErrTarget = 0x01;
inline constexpr std::uint8_t kDfuErrWrite = 0x03;
inline constexpr std::uint8_t kDfuErrCheckErased = 0x05;
inline constexpr std::uint8_t kDfuErrAddress = 0x08;
inline constexpr std::uint8_t kDfuErrStalledPkt = 0x0F;

struct DfuSetup {
    std::uint8_t request_type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
};

// The device's answer to one control transfer.
struct DfuAnswer {
    enum class Kind { ok, stall, gone };
    Kind kind = Kind::ok;
    DfuBytes data; // IN data (at most the requested length)
};

struct SimDfuOptions {
    std::uint16_t vendor_id = device::kBootloaderVendorId;
    std::uint16_t product_id = device::kBootloaderProductId;
    std::uint16_t bcd_device = 0;                  // the sentinel the bootloader reports
    std::uint32_t flash_base = device::kFlashBase; // first writable address
    std::size_t flash_size = 64 * 1024;
    std::uint32_t poll_timeout_ms = 5; // bwPollTimeout of every status answer
    unsigned busy_polls = 1;           // status polls answered DfuDnloadBusy before a command is done
};

class SimDfuDevice {
public:
    explicit SimDfuDevice(SimDfuOptions options = {});
    // A bootloader for `model`'s DFU descriptor (its sentinel as bcdDevice, 0 when it has none).
    static SimDfuOptions options_for(const device::DeviceModel& model);

    const SimDfuOptions& options() const { return options_; }

    // ---- Transport side --------------------------------------------------------------------

    // One control transfer. `out` is the data stage of an OUT request; `in_length` the wLength
    // of an IN request.
    DfuAnswer control(const DfuSetup& setup, std::span<const std::uint8_t> out, std::size_t in_length);

    // On the bus (entered the bootloader) or not. attach() starts in DfuIdle with the flash kept.
    bool attached() const;
    void attach();
    void detach();
    // Counts attaches, so a transport can tell a re-enumerated device from the one it opened.
    unsigned generation() const;

    // Called (outside the model's lock) when the device resets after the leave request.
    void on_leave(std::function<void()> callback);
    // The release number the device comes back with as a normal device after leaving; none:
    // it never comes back.
    void set_return_release(std::optional<std::uint16_t> release);
    std::optional<std::uint16_t> return_release() const;

    // ---- Memory and history ----------------------------------------------------------------

    DfuBytes flash(std::uint32_t address, std::size_t length) const; // 0xFF where erased
    std::vector<std::uint32_t> erased_pages() const;                 // in order of erase commands
    std::uint8_t state() const;
    unsigned leaves() const;

    // ---- Faults ----------------------------------------------------------------------------

    void set_poll_timeout(std::uint32_t ms);
    // The next `times` requests with this bRequest stall, without changing the state.
    void stall_next(std::uint8_t request, unsigned times = 1);
    // After `skip` more status polls, the following polls answer DfuError with `status` until a
    // CLRSTATUS; this happens `times` times.
    void fail_polls(std::uint8_t status, unsigned times = 1, unsigned skip = 0);
    // Download commands never finish (DfuDnloadBusy for ever).
    void hang_busy(bool hang);
    // Leaves the bootloader in `state` (a DFU state byte) with `status` and nothing pending, as a
    // host cut off mid-command would.
    void set_state(std::uint8_t state, std::uint8_t status = kDfuStatusOk);
    // The device leaves the bus when it would answer the n-th transfer from now (1 = the next).
    void vanish_after(unsigned transfers);

private:
    enum class Pending { none, erase, set_address, write, leave };
    DfuAnswer status_answer_locked(std::size_t in_length, std::uint8_t status, std::uint8_t state) const;
    void execute_locked();

    SimDfuOptions options_;
    mutable std::mutex mutex_;
    DfuBytes memory_;
    std::uint8_t state_ = 2;
    std::uint8_t status_ = 0;
    Pending pending_ = Pending::none;
    std::uint32_t pending_address_ = 0;
    DfuBytes pending_data_;
    unsigned busy_left_ = 0;
    std::uint32_t pointer_ = 0;
    bool attached_ = false;
    unsigned generation_ = 0;
    unsigned leaves_ = 0;
    std::vector<std::uint32_t> erased_;
    std::vector<std::function<void()>> leave_callbacks_;
    std::optional<std::uint16_t> return_release_ = 0x0100;
    std::map<std::uint8_t, unsigned> stalls_;
    std::uint8_t poll_error_status_ = 0;
    unsigned poll_error_times_ = 0;
    unsigned poll_error_skip_ = 0;
    bool latched_ = false;
    bool hang_ = false;
    unsigned vanish_countdown_ = 0;
};

} // namespace tessard::sim
