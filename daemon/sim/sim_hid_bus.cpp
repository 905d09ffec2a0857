/*
 * Simulates a HID bus in memory, where devices are listed, opened, written and read through path
 * strings the bus makes up itself. A write goes straight to the simulated device, and the replies
 * are queued on the path written to. A read first collects the device's own input onto the input
 * path's queue, then takes the oldest report from the queue of its own path. A write that puts the
 * device into update mode unplugs it and then runs the update-mode callbacks. The bus and its
 * handles share one State through a shared_ptr and lock its one mutex, so a handle can outlive the
 * bus object.
 */
#include "daemon/sim/sim_hid_bus.h"

#include <algorithm>
#include <deque>
#include <map>

namespace tessard::sim {
namespace {

constexpr std::size_t kPathQueueMax = 64;
// A read asked to wait for ever waits this long on the bus's clock, so a test cannot hang.
constexpr std::chrono::milliseconds kBlockingReadLimit{1000};
constexpr std::chrono::milliseconds kBlockingReadStep{10};

struct HandleState {
    DeviceId id = 0;
    std::size_t queue = 0; // 0: the input interface's path, 1: the separate vendor path
    unsigned generation = 0;
    std::optional<std::string> dead;
};

struct Attached {
    std::shared_ptr<SimDevice> device;
    InterfaceLayout layout = InterfaceLayout::separate;
    bool plugged = false;
    unsigned generation = 0; // raised by every unplug; handles of an older one are gone
    std::optional<std::string> product;
    std::deque<Bytes> queues[2];
    std::string paths[2];
};

// The oldest report makes way for a new one: the 65th pushes out the first.
void push_capped(std::deque<Bytes>& q, Bytes b) {
    if (q.size() >= kPathQueueMax) q.pop_front();
    q.push_back(std::move(b));
}

} // namespace

struct SimHidBus::State {
    explicit State(Clock& c) : clock(c) {}

    Clock& clock;
    mutable std::mutex mutex;
    // The index is the DeviceId, so entries are never removed. attach() may move them in memory,
    // which makes a reference to one good only while the mutex is held.
    std::vector<Attached> devices;
    std::optional<std::string> init_failure;
    std::optional<std::string> enumerate_failure;
    std::optional<unsigned> enumerate_failures_left;
    std::map<std::string, std::string> open_failures;
    unsigned write_countdown = 0;
    std::string write_failure;
    std::vector<WriteRecord> writes;
    // Weak, because the open handle alone owns its state: an entry expires when the handle is
    // destroyed.
    std::vector<std::weak_ptr<HandleState>> handles;
    unsigned inits = 0;
    std::vector<std::function<void(DeviceId)>> update_mode_callbacks;

    Attached& at(DeviceId id) { return devices.at(id); }
    const Attached& at(DeviceId id) const { return devices.at(id); }

    // The caller holds the mutex. Clearing the queues keeps reports from before the unplug from
    // being read after a replug.
    void unplug_locked(DeviceId id) {
        Attached& a = at(id);
        a.plugged = false;
        ++a.generation;
        a.queues[0].clear();
        a.queues[1].clear();
    }

    // The handle's device, or the error that ends every operation on a gone handle.
    Result<Attached*> live(const HandleState& h) {
        Attached& a = at(h.id);
        // The generation catches a device that was unplugged and plugged in again: it is plugged,
        // but its generation is 1 and the old handle still holds 0.
        if (!a.plugged || a.generation != h.generation) return Error("sim: device disconnected");
        return &a;
    }
};

namespace {

class SimHandle final : public device::HidHandle {
public:
    SimHandle(std::shared_ptr<SimHidBus::State> state, std::shared_ptr<HandleState> handle)
        : state_(std::move(state)), handle_(std::move(handle)) {}

    Status write(std::span<const std::uint8_t> report) override {
        std::vector<std::function<void(DeviceId)>> notify;
        DeviceId id = handle_->id;
        {
            std::lock_guard lock(state_->mutex);
            auto a = state_->live(*handle_);
            if (!a) return std::move(a).error();
            Attached& dev = **a;
            WriteRecord record{state_->clock.now(), dev.paths[handle_->queue], Bytes(report.begin(), report.end()), true};
            // A failed write is recorded with ok false but never reaches the device. Writes on a
            // disconnected handle returned earlier and do not count.
            if (state_->write_countdown > 0 && --state_->write_countdown == 0) {
                record.ok = false;
                state_->writes.push_back(std::move(record));
                return Error(state_->write_failure);
            }
            state_->writes.push_back(std::move(record));
            for (auto& reply : dev.device->receive(report)) push_capped(dev.queues[handle_->queue], std::move(reply));
            if (dev.device->in_update_mode()) {
                // This also discards the replies queued just above, and write() still reports
                // success, since the report was delivered.
                state_->unplug_locked(id);
                // Copied so the callbacks run after the lock is released; one that calls back into
                // the bus would otherwise deadlock.
                notify = state_->update_mode_callbacks;
            }
        }
        for (const auto& f : notify) f(id);
        return {};
    }

    // Returns 0 when nothing arrives in time. A time-out of 50 looks once, sleeps 50 ms and looks
    // again; 0 looks once without sleeping; a negative one looks every 10 ms until 1000 ms have
    // passed.
    Result<std::size_t> read(std::span<std::uint8_t> buffer, std::int32_t timeout_ms) override {
        using namespace std::chrono;
        const milliseconds limit = timeout_ms < 0 ? kBlockingReadLimit : milliseconds(timeout_ms);
        const milliseconds step = timeout_ms < 0 ? kBlockingReadStep : limit;
        milliseconds waited{0};
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                auto a = state_->live(*handle_);
                if (!a) return std::move(a).error();
                if (handle_->dead) return Error(*handle_->dead);
                Attached& dev = **a;
                pending_.clear();
                // Input is collected whichever path this handle reads, but goes on queue 0, so a
                // reader of a separate vendor path never gets it.
                dev.device->collect_input(state_->clock.now(), pending_);
                for (auto& r : pending_) push_capped(dev.queues[0], std::move(r));
                auto& q = dev.queues[handle_->queue];
                if (!q.empty()) {
                    Bytes r = std::move(q.front());
                    q.pop_front();
                    // A report longer than the buffer is cut, and the rest is lost because it has
                    // already left the queue.
                    const std::size_t n = std::min(r.size(), buffer.size());
                    std::copy_n(r.begin(), n, buffer.begin());
                    return n;
                }
            }
            // Checked after the queue, so input that arrived during the last sleep is still
            // returned.
            if (waited >= limit) return std::size_t{0};
            state_->clock.sleep(step);
            waited += step;
        }
    }

private:
    std::shared_ptr<SimHidBus::State> state_;
    std::shared_ptr<HandleState> handle_;
    std::vector<Bytes> pending_;
};

} // namespace

SimHidBus::SimHidBus(Clock& clock) : state_(std::make_shared<State>(clock)) {}
SimHidBus::~SimHidBus() = default;

DeviceId SimHidBus::attach(std::shared_ptr<SimDevice> device, InterfaceLayout layout, bool plugged) {
    std::lock_guard lock(state_->mutex);
    const DeviceId id = state_->devices.size();
    Attached a;
    a.product = device->model().display_name;
    const std::string base = "sim/" + std::to_string(id) + "/" + device->model().id;
    a.paths[0] = base + "/0";
    // Only the separate layout has two paths; in the others both slots hold the same string.
    a.paths[1] = layout == InterfaceLayout::separate ? base + "/1" : a.paths[0];
    a.device = std::move(device);
    a.layout = layout;
    a.plugged = plugged;
    state_->devices.push_back(std::move(a));
    return id;
}

DeviceId SimHidBus::attach(const device::DeviceModel& model, InterfaceLayout layout) {
    return attach(std::make_shared<SimDevice>(model), layout);
}

std::shared_ptr<SimDevice> SimHidBus::device(DeviceId id) const {
    std::lock_guard lock(state_->mutex);
    return state_->at(id).device;
}

void SimHidBus::unplug(DeviceId id) {
    std::lock_guard lock(state_->mutex);
    state_->unplug_locked(id);
}

void SimHidBus::plug(DeviceId id) {
    std::lock_guard lock(state_->mutex);
    Attached& a = state_->at(id);
    // Without this, the first write after the replug would find the device still in update mode
    // and unplug it again.
    if (a.device->in_update_mode()) a.device->leave_update_mode();
    a.plugged = true;
}

bool SimHidBus::plugged(DeviceId id) const {
    std::lock_guard lock(state_->mutex);
    return state_->at(id).plugged;
}

void SimHidBus::set_product_string(DeviceId id, std::optional<std::string> product) {
    std::lock_guard lock(state_->mutex);
    state_->at(id).product = std::move(product);
}

std::string SimHidBus::input_path(DeviceId id) const {
    std::lock_guard lock(state_->mutex);
    return state_->at(id).paths[0];
}

std::string SimHidBus::control_path(DeviceId id) const {
    std::lock_guard lock(state_->mutex);
    return state_->at(id).paths[1];
}

void SimHidBus::on_update_mode(std::function<void(DeviceId)> callback) {
    std::lock_guard lock(state_->mutex);
    state_->update_mode_callbacks.push_back(std::move(callback));
}

void SimHidBus::fail_init(std::optional<std::string> message) {
    std::lock_guard lock(state_->mutex);
    state_->init_failure = std::move(message);
}

void SimHidBus::fail_enumerate(std::optional<std::string> message, std::optional<unsigned> times) {
    std::lock_guard lock(state_->mutex);
    state_->enumerate_failure = std::move(message);
    // With 2 the next two enumerations fail and the third works; with none they fail until a call
    // here clears the message.
    state_->enumerate_failures_left = times;
}

void SimHidBus::fail_open(const std::string& path, std::optional<std::string> message) {
    std::lock_guard lock(state_->mutex);
    if (message) state_->open_failures[path] = *message;
    else state_->open_failures.erase(path);
}

void SimHidBus::fail_write(unsigned k, std::string message) {
    std::lock_guard lock(state_->mutex);
    // Counted over all handles of the bus: 1 fails the next write, and 0 cancels.
    state_->write_countdown = k;
    state_->write_failure = std::move(message);
}

void SimHidBus::go_dead(DeviceId id, std::string message) {
    std::lock_guard lock(state_->mutex);
    for (const auto& weak : state_->handles) {
        // Marks only handles open now; one opened later reads normally, and the device stays
        // listed.
        if (auto h = weak.lock(); h && h->id == id) h->dead = message;
    }
}

std::vector<WriteRecord> SimHidBus::writes() const {
    std::lock_guard lock(state_->mutex);
    return state_->writes;
}

std::vector<WriteRecord> SimHidBus::writes_to(DeviceId id) const {
    std::lock_guard lock(state_->mutex);
    const Attached& a = state_->at(id);
    std::vector<WriteRecord> out;
    for (const auto& w : state_->writes) {
        if (w.path == a.paths[0] || w.path == a.paths[1]) out.push_back(w);
    }
    return out;
}

void SimHidBus::clear_writes() {
    std::lock_guard lock(state_->mutex);
    state_->writes.clear();
}

std::size_t SimHidBus::open_handles() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->handles.begin(), state_->handles.end(),
                                                  [](const auto& w) { return !w.expired(); }));
}

unsigned SimHidBus::init_calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->inits;
}

Status SimHidBus::init() {
    std::lock_guard lock(state_->mutex);
    ++state_->inits;
    if (state_->init_failure) return Error(*state_->init_failure);
    return {};
}

Result<std::vector<device::HidDeviceInfo>> SimHidBus::enumerate() {
    std::lock_guard lock(state_->mutex);
    if (state_->enumerate_failure) {
        // The error is built first because the last failure clears the message it comes from.
        Error e(*state_->enumerate_failure);
        if (state_->enumerate_failures_left && --*state_->enumerate_failures_left == 0) {
            state_->enumerate_failure.reset();
            state_->enumerate_failures_left.reset();
        }
        return e;
    }
    std::vector<device::HidDeviceInfo> out;
    for (const auto& a : state_->devices) {
        if (!a.plugged) continue;
        const auto& m = a.device->model();
        device::HidDeviceInfo info{a.paths[0], m.vendor_id, m.product_id, a.device->release_number(),
                                   kGenericUsagePage, a.product};
        // Two entries come out for the first two layouts; with a shared path they differ only in
        // their usage page.
        switch (a.layout) {
        case InterfaceLayout::separate:
        case InterfaceLayout::shared_path:
            out.push_back(info);
            info.path = a.paths[1];
            info.usage_page = kVendorUsagePage;
            out.push_back(info);
            break;
        case InterfaceLayout::vendor_only:
            info.usage_page = kVendorUsagePage;
            out.push_back(info);
            break;
        }
    }
    return out;
}

Result<std::unique_ptr<device::HidHandle>> SimHidBus::open(const std::string& path) {
    std::lock_guard lock(state_->mutex);
    // An injected failure comes before the search, so it applies even to a path no device has.
    if (auto f = state_->open_failures.find(path); f != state_->open_failures.end()) return Error(f->second);
    for (DeviceId id = 0; id < state_->devices.size(); ++id) {
        const Attached& a = state_->devices[id];
        if (!a.plugged) continue;
        // Equal paths match at 0 first, so such a handle finds both input and replies in queue 0.
        for (std::size_t q = 0; q < 2; ++q) {
            if (a.paths[q] != path) continue;
            auto h = std::make_shared<HandleState>(HandleState{id, q, a.generation, std::nullopt});
            // Dropping expired entries here keeps the list from growing with each open and close.
            std::erase_if(state_->handles, [](const auto& w) { return w.expired(); });
            state_->handles.push_back(h);
            return std::unique_ptr<device::HidHandle>(std::make_unique<SimHandle>(state_, std::move(h)));
        }
    }
    return Error("sim: no device at " + path);
}

} // namespace tessard::sim
