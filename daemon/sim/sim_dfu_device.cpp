/*
 * Plays the device's half of a DfuSe conversation as a state machine over a byte vector that
 * stands for flash. A download request is only checked and stored as the pending command; the
 * status read after it runs that command, reports busy for the configured number of polls and then
 * goes idle. An empty download stores a leave instead, and the next status read answers once more,
 * takes the device off the bus and runs the leave callbacks. Injected stalls and a vanishing
 * device are dealt with before the state machine sees the request. One mutex guards it all, and
 * the methods ending in _locked expect the caller to hold it.
 */
#include "daemon/sim/sim_dfu_device.h"

#include <algorithm>

namespace tessard::sim {

namespace {

// Class requests.
constexpr std::uint8_t kRequestDownload = 1, kRequestUpload = 2, kRequestGetStatus = 3,
                       kRequestClearStatus = 4, kRequestGetState = 5, kRequestAbort = 6;
// Device states.
constexpr std::uint8_t kStateIdle = 2, kStateDownloadSync = 3, kStateDownloadBusy = 4, kStateDownloadIdle = 5,
                       kStateManifestSync = 6, kStateManifest = 7, kStateUploadIdle = 9, kStateError = 10;
constexpr std::size_t kPageSize = 1024;
constexpr std::size_t kTransferSize = 1024;

DfuAnswer stall() { return {DfuAnswer::Kind::stall, {}}; }
DfuAnswer gone() { return {DfuAnswer::Kind::gone, {}}; }
DfuAnswer ok() { return {}; }

std::uint32_t le32(std::span<const std::uint8_t> b) {
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

} // namespace

SimDfuDevice::SimDfuDevice(SimDfuOptions options) : options_(options), memory_(options.flash_size, 0xFF) {}

SimDfuOptions SimDfuDevice::options_for(const device::DeviceModel& model) {
    SimDfuOptions o;
    if (model.dfu) {
        o.vendor_id = model.dfu->bootloader_vid;
        o.product_id = model.dfu->bootloader_pid;
        o.bcd_device = model.dfu->sentinel.value_or(0);
        o.flash_base = model.dfu->flash_base;
    }
    return o;
}

// Builds the six-byte status, with the poll time-out as three bytes, low byte first: 300 ms is
// 0x12C and goes out as 2C 01 00. The state is a parameter because callers also report states that
// state_ does not hold. A shorter request gets a cut-off answer.
DfuAnswer SimDfuDevice::status_answer_locked(std::size_t in_length, std::uint8_t status, std::uint8_t state) const {
    const std::uint32_t p = options_.poll_timeout_ms;
    DfuBytes b = {status, std::uint8_t(p), std::uint8_t(p >> 8), std::uint8_t(p >> 16), state, 0};
    b.resize(std::min(b.size(), in_length));
    return {DfuAnswer::Kind::ok, std::move(b)};
}

// Failure is reported only through state_ and status_, so the caller must look at state_
// afterwards. A refused command changes neither memory nor pointer_.
void SimDfuDevice::execute_locked() {
    auto in_flash = [&](std::uint32_t a, std::size_t n) {
        // The sum is taken in 64 bits so that an address near the top of the 32-bit range cannot
        // wrap round and pass.
        return a >= options_.flash_base && std::uint64_t(a) + n <= std::uint64_t(options_.flash_base) + memory_.size();
    };
    auto fail = [&](std::uint8_t s) {
        state_ = kStateError;
        status_ = s;
    };
    switch (pending_) {
    case Pending::erase: {
        if (!in_flash(pending_address_, 1)) return fail(kDfuErrAddress);
        // Rounds down to the start of the page: offset 3088 / 1024 * 1024 is 3072. The fill length
        // is capped because the last page may be short.
        const std::size_t page = (pending_address_ - options_.flash_base) / kPageSize * kPageSize;
        std::fill_n(memory_.begin() + std::ptrdiff_t(page), std::min(kPageSize, memory_.size() - page), 0xFF);
        erased_.push_back(pending_address_);
        break;
    }
    case Pending::set_address:
        if (!in_flash(pending_address_, 0)) return fail(kDfuErrAddress);
        pointer_ = pending_address_;
        break;
    case Pending::write: {
        if (!in_flash(pending_address_, pending_data_.size())) return fail(kDfuErrAddress);
        auto at = memory_.begin() + std::ptrdiff_t(pending_address_ - options_.flash_base);
        // Flash bits only go from 1 to 0: writing over unerased bytes is refused.
        if (!std::all_of(at, at + std::ptrdiff_t(pending_data_.size()), [](std::uint8_t b) { return b == 0xFF; }))
            return fail(kDfuErrCheckErased);
        std::copy(pending_data_.begin(), pending_data_.end(), at);
        break;
    }
    case Pending::none:
    case Pending::leave: break;
    }
}

DfuAnswer SimDfuDevice::control(const DfuSetup& setup, std::span<const std::uint8_t> out, std::size_t in_length) {
    std::vector<std::function<void()>> leaving;
    DfuAnswer answer;
    {
        std::lock_guard lock(mutex_);
        if (!attached_) return gone();
        // Counts each transfer that reaches an attached device, stalled ones included; at 1 the
        // next transfer finds the device gone and its request has no effect. 0 means off.
        if (vanish_countdown_ > 0 && --vanish_countdown_ == 0) {
            attached_ = false;
            return gone();
        }
        // A status read stalled here does not run the pending command; the next one that gets
        // through does.
        if (auto it = stalls_.find(setup.request); it != stalls_.end() && it->second > 0) {
            --it->second;
            return stall();
        }
        const bool in = setup.request_type & 0x80;
        // A refused request; an error status already there is kept, so the host still sees the cause.
        auto protocol_stall = [&] {
            if (state_ != kStateError) status_ = kDfuErrStalledPkt;
            state_ = kStateError;
            return stall();
        };

        if (in && setup.request == kRequestGetStatus) {
            // With a skip of 2 and 1 time, two polls answer normally and the third latches the
            // error. The skip is used up only once, so further errors follow on the first poll
            // after each CLRSTATUS.
            if (!latched_ && poll_error_times_ > 0) {
                if (poll_error_skip_ > 0) {
                    --poll_error_skip_;
                } else {
                    latched_ = true;
                    --poll_error_times_;
                }
            }
            if (latched_) return status_answer_locked(in_length, poll_error_status_, kStateError);
            switch (state_) {
            case kStateDownloadSync:
                if (pending_ == Pending::leave) {
                    state_ = kStateManifestSync;
                    break;
                }
                execute_locked();
                if (state_ != kStateError) {
                    state_ = kStateDownloadBusy;
                    // With busy_polls at 1 this poll answers busy and the next one idle; at 0 this
                    // poll already answers idle.
                    busy_left_ = options_.busy_polls;
                    if (busy_left_ == 0) state_ = kStateDownloadIdle;
                }
                pending_ = Pending::none;
                break;
            case kStateDownloadBusy:
                // Testing for zero first keeps the counter from wrapping when set_state() left the
                // device busy with no polls to go.
                if (!hang_ && (busy_left_ == 0 || --busy_left_ == 0)) state_ = kStateDownloadIdle;
                break;
            default: break;
            }
            if (state_ == kStateManifestSync && pending_ == Pending::leave) {
                // The bootloader answers once in manifestation and then resets off the bus.
                answer = status_answer_locked(in_length, status_, kStateManifest);
                attached_ = false;
                ++leaves_;
                pending_ = Pending::none;
                // Copied under the lock and called after it is released, so a callback can call
                // this object without deadlocking on the mutex.
                leaving = leave_callbacks_;
            } else {
                return status_answer_locked(in_length, status_, state_);
            }
        } else if (in && setup.request == kRequestGetState) {
            DfuBytes b = {state_};
            b.resize(std::min<std::size_t>(1, in_length));
            return {DfuAnswer::Kind::ok, b};
        } else if (in && setup.request == kRequestUpload) {
            return protocol_stall();
        } else if (!in && setup.request == kRequestClearStatus) {
            if (latched_) {
                latched_ = false;
                return ok();
            }
            if (state_ != kStateError) return protocol_stall();
            state_ = kStateIdle;
            status_ = kDfuStatusOk;
            return ok();
        } else if (!in && setup.request == kRequestAbort) {
            if (latched_ || (state_ != kStateIdle && state_ != kStateDownloadIdle && state_ != kStateUploadIdle))
                return protocol_stall();
            state_ = kStateIdle;
            pending_ = Pending::none;
            return ok();
        } else if (!in && setup.request == kRequestDownload) {
            if (latched_ || (state_ != kStateIdle && state_ != kStateDownloadIdle)) return protocol_stall();
            if (out.empty()) {
                pending_ = Pending::leave;
            } else if (setup.value == 0) {
                if (out.size() != 5 || (out[0] != 0x41 && out[0] != 0x21)) return protocol_stall();
                pending_ = out[0] == 0x41 ? Pending::erase : Pending::set_address;
                pending_address_ = le32(out.subspan(1));
            } else if (setup.value == 1) {
                return protocol_stall();
            } else {
                pending_ = Pending::write;
                // Data blocks count from 2, each a full transfer size apart whatever the length of
                // the data: block 5 goes to pointer_ + 3072. The range is checked only when the
                // command runs.
                pending_address_ = pointer_ + std::uint32_t((setup.value - 2) * kTransferSize);
                // The bytes are copied because the command runs in a later call, when the caller's
                // span may be gone.
                pending_data_.assign(out.begin(), out.end());
            }
            state_ = kStateDownloadSync;
            return ok();
        } else {
            return protocol_stall();
        }
    }
    for (const auto& f : leaving) f();
    return answer;
}

bool SimDfuDevice::attached() const {
    std::lock_guard lock(mutex_);
    return attached_;
}

// Injected stalls, a hang and a vanish countdown outlast this, so they can be set up before the
// device appears. A latched poll error is dropped.
void SimDfuDevice::attach() {
    std::lock_guard lock(mutex_);
    attached_ = true;
    ++generation_;
    state_ = kStateIdle;
    status_ = kDfuStatusOk;
    pending_ = Pending::none;
    latched_ = false;
}

void SimDfuDevice::detach() {
    std::lock_guard lock(mutex_);
    attached_ = false;
}

unsigned SimDfuDevice::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

// Callbacks pile up and run at every leave, with no way to remove one, so what they capture must
// stay valid as long as the device is used.
void SimDfuDevice::on_leave(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    leave_callbacks_.push_back(std::move(callback));
}

void SimDfuDevice::set_return_release(std::optional<std::uint16_t> release) {
    std::lock_guard lock(mutex_);
    return_release_ = release;
}

std::optional<std::uint16_t> SimDfuDevice::return_release() const {
    std::lock_guard lock(mutex_);
    return return_release_;
}

// Stops at the first address outside flash, so the result can be shorter than asked for, or empty
// when the start lies below the base.
DfuBytes SimDfuDevice::flash(std::uint32_t address, std::size_t length) const {
    std::lock_guard lock(mutex_);
    DfuBytes out;
    for (std::size_t i = 0; i < length; ++i) {
        std::uint64_t a = std::uint64_t(address) + i;
        if (a < options_.flash_base || a >= options_.flash_base + memory_.size()) break;
        out.push_back(memory_[std::size_t(a - options_.flash_base)]);
    }
    return out;
}

std::vector<std::uint32_t> SimDfuDevice::erased_pages() const {
    std::lock_guard lock(mutex_);
    return erased_;
}

std::uint8_t SimDfuDevice::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

unsigned SimDfuDevice::leaves() const {
    std::lock_guard lock(mutex_);
    return leaves_;
}

void SimDfuDevice::set_poll_timeout(std::uint32_t ms) {
    std::lock_guard lock(mutex_);
    options_.poll_timeout_ms = ms;
}

void SimDfuDevice::stall_next(std::uint8_t request, unsigned times) {
    std::lock_guard lock(mutex_);
    // Adds to stalls still outstanding, where fail_polls() replaces its earlier setting.
    stalls_[request] += times;
}

void SimDfuDevice::fail_polls(std::uint8_t status, unsigned times, unsigned skip) {
    std::lock_guard lock(mutex_);
    poll_error_status_ = status;
    poll_error_times_ = times;
    poll_error_skip_ = skip;
}

void SimDfuDevice::hang_busy(bool hang) {
    std::lock_guard lock(mutex_);
    hang_ = hang;
}

void SimDfuDevice::set_state(std::uint8_t state, std::uint8_t status) {
    std::lock_guard lock(mutex_);
    state_ = state;
    status_ = status;
    pending_ = Pending::none;
    busy_left_ = 0;
}

void SimDfuDevice::vanish_after(unsigned transfers) {
    std::lock_guard lock(mutex_);
    vanish_countdown_ = transfers;
}

} // namespace tessard::sim
