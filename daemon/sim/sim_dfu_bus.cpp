/*
 * Plays a USB bus in memory behind the ota context and handle interfaces. Devices sit in slots of
 * one State, which the bus, its contexts and its handles share; a listing turns the present slots
 * into entries, open() takes an index into that context's latest listing, and control transfers go
 * on to the slot's SimDfuDevice. Planned faults can replace an operation's result, and calls are
 * recorded for later inspection. One mutex guards the State, but it is released around the listing
 * hook and the device's control() call.
 */
#include "daemon/sim/sim_dfu_bus.h"

#include <functional>
#include <map>
#include <mutex>

namespace tessard::sim {

namespace {

// One of three kinds, tested in this order: a bootloader if boot is set, a linked HID device if
// hid is set, otherwise a plain device described by descriptor and present. Slots are only ever
// appended, so an index stays valid as a UsbSlot.
struct Slot {
    std::shared_ptr<SimDfuDevice> boot; // a bootloader, or null for a plain device
    ota::UsbDescriptor descriptor;
    bool present = true;
    bool unreadable = false;
    std::uint8_t address = 0;
    // The bootloader generation that the current address was given for.
    unsigned seen_generation = 0;
    // A linked HID device: listed while plugged.
    SimHidBus* hid = nullptr;
    DeviceId hid_id = 0;
};

struct Fault {
    int code = 0;
    unsigned times = 0;
    unsigned skip = 0;
};

} // namespace

// Held by shared_ptr, so a context or handle that outlives the bus can still record its end here.
// The clock is only referenced and must outlive them all.
struct SimUsbBus::State {
    explicit State(Clock& c) : clock(c) {}
    Clock& clock;
    mutable std::mutex mutex;
    std::vector<Slot> slots;
    std::uint8_t next_address = 2;
    std::map<UsbOp, Fault> faults;
    std::vector<std::string> trace;
    std::vector<UsbTransferRecord> transfers;
    unsigned contexts_made = 0, list_calls = 0, open_contexts = 0, open_handles = 0;
    std::function<void(unsigned)> on_list;

    // Whether the next call of `op` fails, and with what.
    int fault_locked(UsbOp op) {
        auto it = faults.find(op);
        if (it == faults.end() || it->second.times == 0) return 0;
        // Skipped calls are used up before failing ones: with skip 1 and times 2, four calls give
        // 0, code, code, 0.
        if (it->second.skip > 0) {
            --it->second.skip;
            return 0;
        }
        --it->second.times;
        return it->second.code;
    }

    // The slot's current listing, or none when it is not on the bus.
    std::optional<ota::UsbListEntry> entry_locked(Slot& s) {
        ota::UsbListEntry e;
        e.bus = 1;
        if (s.boot) {
            if (!s.boot->attached()) return std::nullopt;
            unsigned g = s.boot->generation();
            // A bootloader that has attached again gets a fresh address, as a re-enumerated device
            // would. This is noticed only while listing, so several changes between two listings
            // use up one address.
            if (g != s.seen_generation) {
                s.seen_generation = g;
                s.address = next_address++;
            }
            const auto& o = s.boot->options();
            e.descriptor = ota::UsbDescriptor{o.vendor_id, o.product_id, o.bcd_device};
        } else if (s.hid) {
            if (!s.hid->plugged(s.hid_id)) return std::nullopt;
            auto dev = s.hid->device(s.hid_id);
            e.descriptor = ota::UsbDescriptor{dev->model().vendor_id, dev->model().product_id, dev->release_number()};
        } else {
            if (!s.present) return std::nullopt;
            e.descriptor = s.descriptor;
        }
        // The device stays in the list with its address, but without a descriptor.
        if (s.unreadable) e.descriptor.reset();
        e.address = s.address;
        return e;
    }
};

namespace {

// Bound to one slot and to the generation seen when it was listed; once the bootloader's
// generation moves on, the handle's calls report no device.
class SimUsbHandle final : public ota::UsbHandle {
public:
    SimUsbHandle(std::shared_ptr<SimUsbBus::State> st, std::size_t slot, unsigned generation)
        : st_(std::move(st)), slot_(slot), generation_(generation) {}
    ~SimUsbHandle() override {
        std::lock_guard lock(st_->mutex);
        st_->trace.push_back("close");
        --st_->open_handles;
    }

    int claim_interface(int n) override { return simple(UsbOp::claim, "claim " + std::to_string(n)); }
    int release_interface(int n) override {
        std::lock_guard lock(st_->mutex);
        st_->trace.push_back("release " + std::to_string(n));
        // Release consults no planned fault; only a missing device makes it fail.
        return still_there_locked() ? 0 : ota::kUsbErrorNoDevice;
    }
    int set_interface_alt_setting(int n, int alt) override {
        return simple(UsbOp::set_alt, "alt " + std::to_string(n) + " " + std::to_string(alt));
    }

    // Works in three stages: take the fault and the device pointer under the lock, run the
    // transfer without it, then lock again to store the record. Failed transfers are recorded too,
    // with the time at which they started.
    int control_transfer(const ota::UsbControlSetup& s, std::span<std::uint8_t> data, unsigned timeout_ms) override {
        std::shared_ptr<SimDfuDevice> boot;
        UsbTransferRecord rec{s.request_type, s.request, s.value, s.index, std::uint16_t(data.size()), {}, timeout_ms,
                              st_->clock.now(), 0};
        // Bit 7 of the request type gives the direction: 0xA1 reads from the device, 0x21 writes
        // to it. Only written data goes into the record.
        const bool in = s.request_type & 0x80;
        if (!in) rec.data.assign(data.begin(), data.end());
        int fault = 0;
        {
            std::lock_guard lock(st_->mutex);
            fault = st_->fault_locked(UsbOp::transfer);
            // A planned fault wins over a missing device, and is used up even then.
            if (!fault && !still_there_locked()) fault = ota::kUsbErrorNoDevice;
            boot = st_->slots[slot_].boot;
        }
        int result = 0;
        if (fault) {
            result = fault;
            // A planned timeout lets the full timeout pass on the bus's clock, with the mutex
            // free.
            if (fault == ota::kUsbErrorTimeout) st_->clock.sleep(std::chrono::milliseconds(timeout_ms));
        } else if (!boot) {
            result = ota::kUsbErrorPipe; // a plain device answers no DFU requests
        } else {
            DfuAnswer a = boot->control({s.request_type, s.request, s.value, s.index},
                                        in ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(data),
                                        in ? data.size() : 0);
            switch (a.kind) {
            case DfuAnswer::Kind::ok:
                if (in) {
                    std::copy(a.data.begin(), a.data.end(), data.begin());
                    // A read returns the number of bytes the device supplied, which may be less
                    // than the buffer holds.
                    result = int(a.data.size());
                } else {
                    result = int(data.size());
                }
                break;
            case DfuAnswer::Kind::stall: result = ota::kUsbErrorPipe; break;
            case DfuAnswer::Kind::gone: result = ota::kUsbErrorNoDevice; break;
            }
        }
        rec.result = result;
        std::lock_guard lock(st_->mutex);
        st_->transfers.push_back(std::move(rec));
        return result;
    }

private:
    bool still_there_locked() const {
        const Slot& s = st_->slots[slot_];
        // Being attached is not enough: a handle opened in generation 3 stays dead after the
        // bootloader returns as generation 4.
        if (s.boot) return s.boot->attached() && s.boot->generation() == generation_;
        if (s.hid) return s.hid->plugged(s.hid_id);
        return s.present;
    }
    int simple(UsbOp op, std::string what) {
        std::lock_guard lock(st_->mutex);
        // Traced before the fault check, so failed attempts appear in the trace as well.
        st_->trace.push_back(what);
        if (int f = st_->fault_locked(op)) return f;
        return still_there_locked() ? 0 : ota::kUsbErrorNoDevice;
    }

    std::shared_ptr<SimUsbBus::State> st_;
    std::size_t slot_;
    unsigned generation_;
};

class SimUsbContext final : public ota::UsbContext {
public:
    explicit SimUsbContext(std::shared_ptr<SimUsbBus::State> st) : st_(std::move(st)) {}
    ~SimUsbContext() override {
        std::lock_guard lock(st_->mutex);
        st_->trace.push_back("exit");
        --st_->open_contexts;
    }

    int get_device_list(std::vector<ota::UsbListEntry>& out) override {
        std::function<void(unsigned)> hook;
        unsigned n = 0;
        {
            std::lock_guard lock(st_->mutex);
            hook = st_->on_list;
            // The number this listing is about to get, so the hook sees 1 for the first one.
            n = st_->list_calls + 1;
        }
        // Called without the mutex, so the hook may use the bus itself, for example set_present();
        // what it changes already shows in this listing.
        if (hook) hook(n);
        std::lock_guard lock(st_->mutex);
        st_->trace.push_back("list");
        ++st_->list_calls;
        out.clear();
        // Cleared before the fault check, so after a failed listing open() finds no index until a
        // later one succeeds.
        listed_.clear();
        if (int f = st_->fault_locked(UsbOp::get_device_list)) return f;
        for (std::size_t i = 0; i < st_->slots.size(); ++i) {
            if (auto e = st_->entry_locked(st_->slots[i])) {
                out.push_back(*e);
                // Kept in step with out, because absent slots are left out: if slot 0 is missing,
                // slot 1 has index 0.
                listed_.push_back({i, st_->slots[i].boot ? st_->slots[i].boot->generation() : 0});
            }
        }
        return 0;
    }

    int open(std::size_t index, std::unique_ptr<ota::UsbHandle>& out) override {
        std::lock_guard lock(st_->mutex);
        if (index >= listed_.size()) return ota::kUsbErrorNotFound;
        const auto [slot, generation] = listed_[index];
        st_->trace.push_back("open 1:" + std::to_string(st_->slots[slot].address));
        if (int f = st_->fault_locked(UsbOp::open)) return f;
        const Slot& s = st_->slots[slot];
        // A bootloader that has left or re-attached since the listing cannot be opened through its
        // old index.
        if (s.boot && (!s.boot->attached() || s.boot->generation() != generation)) return ota::kUsbErrorNoDevice;
        out = std::make_unique<SimUsbHandle>(st_, slot, generation);
        ++st_->open_handles;
        return 0;
    }

private:
    std::shared_ptr<SimUsbBus::State> st_;
    std::vector<std::pair<std::size_t, unsigned>> listed_;
};

} // namespace

SimUsbBus::SimUsbBus(Clock& clock) : state_(std::make_shared<State>(clock)) {}
SimUsbBus::~SimUsbBus() = default;

// Assigns no address; entry_locked() does that when a listing sees a new generation.
UsbSlot SimUsbBus::add_bootloader(std::shared_ptr<SimDfuDevice> device) {
    std::lock_guard lock(state_->mutex);
    Slot s;
    s.boot = std::move(device);
    state_->slots.push_back(std::move(s));
    return state_->slots.size() - 1;
}

UsbSlot SimUsbBus::add_device(ota::UsbDescriptor descriptor, bool present) {
    std::lock_guard lock(state_->mutex);
    Slot s;
    s.descriptor = descriptor;
    s.present = present;
    s.address = state_->next_address++;
    state_->slots.push_back(std::move(s));
    return state_->slots.size() - 1;
}

// Matters for plain devices only, since the other kinds are asked for their own presence. An
// unknown slot throws std::out_of_range.
void SimUsbBus::set_present(UsbSlot slot, bool present) {
    std::lock_guard lock(state_->mutex);
    state_->slots.at(slot).present = present;
}

void SimUsbBus::set_release(UsbSlot slot, std::uint16_t bcd) {
    std::lock_guard lock(state_->mutex);
    state_->slots.at(slot).descriptor.bcd_device = bcd;
}

void SimUsbBus::set_descriptor_unreadable(UsbSlot slot, bool unreadable) {
    std::lock_guard lock(state_->mutex);
    state_->slots.at(slot).unreadable = unreadable;
}

// Adds two slots for one physical device, its HID side and its bootloader, and connects the switch
// between them in both directions. The slot and the leave callback refer to hid without owning it,
// so it must outlive their use.
void SimUsbBus::link_hid(SimHidBus& hid, DeviceId id, std::shared_ptr<SimDfuDevice> boot) {
    {
        std::lock_guard lock(state_->mutex);
        Slot s;
        s.hid = &hid;
        s.hid_id = id;
        s.address = state_->next_address++;
        state_->slots.push_back(std::move(s));
        Slot b;
        b.boot = boot;
        state_->slots.push_back(std::move(b));
    }
    hid.on_update_mode([id, boot](DeviceId which) {
        // The hook is told about whichever device entered update mode, hence the comparison.
        if (which == id) boot->attach();
    });
    // The callback is stored in boot itself; a shared_ptr here would make boot own itself and
    // never be freed.
    std::weak_ptr<SimDfuDevice> weak = boot;
    boot->on_leave([&hid, id, weak] {
        auto b = weak.lock();
        if (!b) return;
        auto release = b->return_release();
        // Without a release to return with, the HID device is not plugged back in.
        if (!release) return;
        // Done before plugging in, so a listing that finds the device again already reads the new
        // release number.
        hid.device(id)->leave_update_mode(*release);
        hid.plug(id);
    });
}

void SimUsbBus::on_list(std::function<void(unsigned)> hook) {
    std::lock_guard lock(state_->mutex);
    state_->on_list = std::move(hook);
}

// Replaces the operation's earlier plan, including what was left of it; times 0 switches the fault
// off.
void SimUsbBus::fail(UsbOp op, int code, unsigned times, unsigned skip) {
    std::lock_guard lock(state_->mutex);
    state_->faults[op] = Fault{code, times, skip};
}

std::vector<std::string> SimUsbBus::trace() const {
    std::lock_guard lock(state_->mutex);
    return state_->trace;
}

std::vector<UsbTransferRecord> SimUsbBus::transfers() const {
    std::lock_guard lock(state_->mutex);
    return state_->transfers;
}

// Empties the two logs only; counters and planned faults carry on.
void SimUsbBus::clear_records() {
    std::lock_guard lock(state_->mutex);
    state_->trace.clear();
    state_->transfers.clear();
}

unsigned SimUsbBus::contexts_made() const {
    std::lock_guard lock(state_->mutex);
    return state_->contexts_made;
}
unsigned SimUsbBus::list_calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->list_calls;
}
unsigned SimUsbBus::open_contexts() const {
    std::lock_guard lock(state_->mutex);
    return state_->open_contexts;
}
unsigned SimUsbBus::open_handles() const {
    std::lock_guard lock(state_->mutex);
    return state_->open_handles;
}

int SimUsbBus::new_context(std::unique_ptr<ota::UsbContext>& out) {
    std::lock_guard lock(state_->mutex);
    state_->trace.push_back("init");
    // A failed attempt leaves "init" in the trace but changes neither context counter.
    if (int f = state_->fault_locked(UsbOp::new_context)) return f;
    ++state_->contexts_made;
    ++state_->open_contexts;
    out = std::make_unique<SimUsbContext>(state_);
    return 0;
}

} // namespace tessard::sim
