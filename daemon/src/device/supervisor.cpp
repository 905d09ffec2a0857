/*
 * Runs the device loop: spawn_supervisor starts a detached thread whose run_supervisor calls
 * start() once and then pass() until it returns false. A pass drains the command channel, carries
 * out what is left after coalescing, rescans the hardware when due, polls the open devices and
 * publishes the results. The open handles in open_ belong to the Supervisor, while other holders
 * of the shared LiveDevices see its snapshots, which are changed under devices_->write() with a
 * raised generation counter. stop() is final: a stopped Supervisor cannot be started again.
 */
#include "daemon/src/device/supervisor.h"

#include "daemon/src/device/codec.h"
#include "daemon/src/device/input.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace tessard::device {

namespace {

using namespace std::chrono_literals;

// Also subtracted from the current time wherever a scan should fall due at once.
constexpr auto kRescanInterval = 2s;
// Upper bound on the blocking read that paces a pass; a queued command waits behind it.
constexpr std::int32_t kPacingReadMs = 10;
constexpr auto kIdleSleepWithDevices = 10ms;
constexpr auto kIdleSleepWithoutDevices = 250ms;

using Clocked = std::chrono::steady_clock;

} // namespace

// Commands without a model_id member yield a shared empty string. The requires test picks the
// branch at compile time, so a new command type needs no change here.
const std::string& DeviceCommand::model_id() const {
    // Static because a reference to it is returned and must outlive the call.
    static const std::string none;
    // The explicit reference return type matters: with a deduced one the lambda would return a
    // copy, and the function a dangling reference.
    return std::visit(
        [](const auto& c) -> const std::string& {
            if constexpr (requires { c.model_id; }) {
                return c.model_id;
            } else {
                return none;
            }
        },
        value);
}

// Copies only what the model alone determines; the remaining snapshot fields keep their defaults.
DeviceSnapshot DeviceSnapshot::from_model(const DeviceModel& model) {
    DeviceSnapshot snap;
    snap.capabilities = model.capabilities;
    snap.model_id = model.id;
    snap.display_name = model.display_name;
    snap.group = model.group;
    return snap;
}

// Drops each unsaved ApplyConfig that a later ApplyConfig for the same model supersedes, saved or
// not. Saving applies and all other commands are kept, in their original order.
std::vector<DeviceCommand> coalesce_previews(std::vector<DeviceCommand> batch) {
    std::unordered_map<std::string, std::size_t> last_apply;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // Later indices overwrite earlier ones, so after the loop the map holds the last apply per
        // model.
        if (const auto* apply = batch[i].get_if<DeviceCommand::ApplyConfig>()) last_apply[apply->model_id] = i;
    }
    std::vector<DeviceCommand> kept;
    kept.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (const auto* apply = batch[i].get_if<DeviceCommand::ApplyConfig>()) {
            // For one model, preview at 0, save at 1, preview at 2: the map holds 2, so 0 is
            // dropped, 1 stays because it saves, and 2 stays as the last.
            if (!apply->save && last_apply[apply->model_id] != i) continue;
        }
        kept.push_back(std::move(batch[i]));
    }
    return kept;
}

// Matches by vendor and product id alone, so a device counts as vanished only when no listed
// device has its pair. The ids are returned as copies, which lets the caller erase from the map
// while walking the result.
std::vector<std::string> vanished_devices(const OpenDeviceMap& open,
                                          const std::vector<std::pair<std::uint16_t, std::uint16_t>>& present) {
    std::vector<std::string> gone;
    for (const auto& [id, device] : open) {
        const std::pair<std::uint16_t, std::uint16_t> pair{device.model.vendor_id, device.model.product_id};
        if (std::find(present.begin(), present.end(), pair) == present.end()) gone.push_back(id);
    }
    return gone;
}

// Fills in a missing clock and log; env.hid gets no default and must be set, since start()
// dereferences it.
Supervisor::Supervisor(std::shared_ptr<LiveDevices> devices, CommandReceiver commands, SupervisorEnv env)
    : devices_(std::move(devices)), commands_(std::move(commands)), env_(std::move(env)) {
    // The no-op deleter is needed because system_clock() hands out a reference to an object this
    // pointer must not delete.
    if (!env_.clock) env_.clock = std::shared_ptr<Clock>(&system_clock(), [](Clock*) {});
    if (!env_.log) env_.log = log_line;
}

Supervisor::~Supervisor() = default;

bool Supervisor::start() {
    // A repeated call does no work: true while running, false once stopped.
    if (started_ || stopped_) return !stopped_;
    started_ = true;
    if (auto init = env_.hid->init(); !init.ok()) {
        env_.log("[device] failed to init HID API: " + init.error().message());
        // Ends without the stop line: later sends must fail.
        stopped_ = true;
        commands_.reset();
        devices_.reset();
        return false;
    }
    if (!env_.profiles) env_.profiles = ProfileStore::open();
    // The context holds plain pointers into this object's members, so it must not be used after
    // they are reset; stop() clears it before releasing the profiles and devices.
    context_.hid = env_.hid.get();
    context_.live = devices_.get();
    context_.profiles = &*env_.profiles;
    context_.open = &open_;
    context_.clock = env_.clock.get();
    context_.log = env_.log;
    // Backdated by a full interval so that the first pass scans immediately.
    last_scan_ = env_.clock->now() - kRescanInterval;
    published_any_connected_ = false;
    return true;
}

void Supervisor::stop() {
    env_.log("[device] supervisor stopped");
    stopped_ = true;
    open_.clear();
    enumeration_.clear();
    commands_.reset();
    context_ = {};
    env_.profiles.reset();
    devices_.reset();
}

std::vector<std::string> Supervisor::open_model_ids() const {
    std::vector<std::string> ids;
    for (const auto& entry : open_) ids.push_back(entry.first);
    return ids;
}

// Takes the command by mutable reference because a saved config is moved out of it into the
// snapshot.
void Supervisor::execute(DeviceCommand& command) {
    // Handled before the lookup in open_, so a profile can be saved while its device is not
    // connected.
    if (const auto* save = command.get_if<DeviceCommand::SaveProfile>()) {
        if (auto saved = env_.profiles->save(save->model_id, save->name, save->config); !saved.ok()) {
            env_.log("[device] " + save->model_id + " save profile '" + save->name +
                     "' failed: " + saved.error().message());
        }
        return;
    }
    auto it = open_.find(command.model_id());
    // Commands for a device that is not open are dropped silently.
    if (it == open_.end()) return;
    OpenDevice& device = it->second;
    const DeviceModel& model = device.model;

    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, DeviceCommand::ApplyConfig>) {
                if (auto applied = device.apply_config(c.config, c.save, *env_.clock); !applied.ok()) {
                    env_.log("[device] " + model.id + " apply failed: " + applied.error().message());
                    return;
                }
                if (!c.save) return; // a live preview leaves the snapshot alone
                // Looked up before write access is taken, so the profile search does not run under
                // it, and before c.config is moved from below.
                auto active = env_.profiles->find_active(model.config_kind, model.id, c.config, model.default_config);
                if (auto live = devices_->write()) {
                    if (auto snap = live->devices.find(model.id); snap != live->devices.end()) {
                        snap->second.config = std::move(c.config);
                        snap->second.active_profile = std::move(active);
                    }
                    ++live->generation;
                }
            } else if constexpr (std::is_same_v<T, DeviceCommand::StartCalibration>) {
                // The model's flags gate this and the next two commands; an unsupported one is
                // ignored, and a failed send is neither logged nor reported.
                if (model.supports_calibration) (void)send_start_calibration(device.write_handle());
            } else if constexpr (std::is_same_v<T, DeviceCommand::StopCalibration>) {
                if (model.supports_calibration) (void)send_stop_calibration(device.write_handle());
            } else if constexpr (std::is_same_v<T, DeviceCommand::EnterUpdateMode>) {
                if (model.dfu) (void)send_enter_update_mode(device.write_handle());
            } else if constexpr (std::is_same_v<T, DeviceCommand::TestHaptics>) {
                (void)device.test_haptics(c.channel, c.frequency, c.amplitude, c.duration_ms);
            } else if constexpr (std::is_same_v<T, DeviceCommand::TestLeds>) {
                (void)device.test_leds(c.port, c.pattern, c.duration_ms);
            }
        },
        command.value);
}

void Supervisor::rescan() {
    enumeration_.clear();
    auto listed = env_.hid->enumerate();
    if (listed.ok()) {
        enumeration_ = std::move(*listed);
    } else {
        // After a failed listing enumeration_ stays empty, so every open device counts as vanished
        // below and is closed.
        env_.log("[device] refresh failed: " + listed.error().message());
    }

    std::vector<std::pair<std::uint16_t, std::uint16_t>> present;
    present.reserve(enumeration_.size());
    for (const auto& info : enumeration_) present.emplace_back(info.vendor_id, info.product_id);

    for (const auto& id : vanished_devices(open_, present)) {
        open_.erase(id);
        if (auto live = devices_->write()) {
            if (auto snap = live->devices.find(id); snap != live->devices.end()) {
                // The snapshot stays in the map with its config and only loses its connection
                // state and input.
                snap->second.connected = false;
                snap->second.input.reset();
            }
            ++live->generation;
        }
        env_.log("[device] disconnected: " + id);
    }

    for (const DeviceModel& model : device_models()) {
        if (open_.count(model.id)) continue; // also skips a second entry sharing the id
        connect_device(model, enumeration_, context_);
    }
    last_scan_ = env_.clock->now();
}

// One round of the loop; false means the supervisor has ended and must not be expected to run
// again. Starts itself on first use.
bool Supervisor::pass() {
    if (!started_ && !start()) return false;
    if (stopped_) return false;
    Clock& clock = *env_.clock;

    // Drain the commands without waiting.
    std::vector<DeviceCommand> batch;
    // A flag is used because break inside the switch leaves only the switch, not the loop.
    for (bool draining = true; draining;) {
        auto taken = commands_->try_recv();
        switch (taken.index()) {
        case 0: {
            DeviceCommand& command = std::get<0>(taken);
            if (command.holds<DeviceCommand::Shutdown>()) {
                stop(); // the batch taken so far is discarded
                return false;
            }
            batch.push_back(std::move(command));
            break;
        }
        case 1:
            draining = false;
            break;
        // Any remaining outcome ends the supervisor just as Shutdown does, including the loss of
        // commands already in the batch.
        default:
            stop();
            return false;
        }
    }

    // Coalesce and execute.
    for (auto& command : coalesce_previews(std::move(batch))) execute(command);

    // Rescan once two whole seconds have passed since the end of the last one.
    if (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - last_scan_) >= kRescanInterval) rescan();

    // Poll input; the first device with input paces the pass.
    std::vector<std::pair<std::string, InputSample>> samples;
    // Collected rather than erased on the spot, because erasing from open_ inside the range-for
    // would invalidate its iterator.
    std::vector<std::string> dead;
    bool paced = false;
    for (auto& [id, device] : open_) {
        std::int32_t timeout = 0;
        // With three devices of which the first has no input layout, the timeouts are 0, 10 and 0
        // ms, so the waiting does not grow with the number of devices.
        if (!paced && device.model.input_layout != InputLayout::none) {
            timeout = kPacingReadMs;
            paced = true;
        }
        auto read = read_input(*device.input, device.model.input_layout, timeout);
        if (!read.ok()) {
            dead.push_back(id);
        } else if (*read) {
            samples.emplace_back(id, std::move(**read));
        }
    }

    // Devices open but none to pace the pass: a short sleep.
    if (!open_.empty() && !paced) clock.sleep(kIdleSleepWithDevices);

    // Publish input.
    if (!samples.empty() || !dead.empty()) {
        if (auto live = devices_->write()) {
            bool changed = false;
            for (auto& [id, sample] : samples) {
                auto snap = live->devices.find(id);
                if (snap == live->devices.end()) continue;
                // An identical sample from a connected device changes nothing, so a resting device
                // does not raise the generation on every pass.
                if (!snap->second.connected || snap->second.input != sample) {
                    snap->second.input = std::move(sample);
                    snap->second.connected = true;
                    changed = true;
                }
            }
            for (const auto& id : dead) {
                auto snap = live->devices.find(id);
                if (snap == live->devices.end()) continue;
                snap->second.connected = false;
                snap->second.input.reset();
                changed = true;
            }
            if (changed) ++live->generation;
        }
    }

    // Close dead handles and rescan next pass.
    for (const auto& id : dead) {
        // Removing the id from open_ is what makes rescan() try to connect that model again.
        open_.erase(id);
        env_.log("[device] " + id + " handle went dead \u2014 will reconnect");
    }
    if (!dead.empty()) last_scan_ = clock.now() - kRescanInterval;

    // Publish whether any device is connected.
    const bool any = !open_.empty();
    // Comparing with the last published value avoids taking write access on passes where nothing
    // changed.
    if (any != published_any_connected_) {
        if (auto live = devices_->write()) {
            live->any_connected = any;
            ++live->generation;
        }
        published_any_connected_ = any;
    }

    // No device open: a longer sleep.
    if (open_.empty()) clock.sleep(kIdleSleepWithoutDevices);
    return true;
}

void run_supervisor(std::shared_ptr<LiveDevices> devices, CommandReceiver commands, SupervisorEnv env) {
    Supervisor supervisor(std::move(devices), std::move(commands), std::move(env));
    if (!supervisor.start()) return;
    while (supervisor.pass()) {
    }
}

// Returns the command sender, the shared device state and a future that becomes ready when the
// thread's work ends, or an error if the thread cannot be created.
Result<SupervisorHandle> spawn_supervisor(SupervisorEnv env) {
    auto devices = std::make_shared<LiveDevices>();
    auto [sender, receiver] = make_channel<DeviceCommand>();
    std::promise<void> ended;
    std::shared_future<void> finished = ended.get_future().share();

    // The thread inherits the signal mask at creation: block everything around it, so that no
    // signal is ever delivered to the supervisor.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    // Held until the signal mask is restored, so that both outcomes leave the caller's mask as it
    // was.
    std::optional<Error> failed;
    try {
        std::thread thread(
            [devices, env = std::move(env), ended = std::move(ended)](CommandReceiver rx) mutable {
                // An exception escaping a thread function would terminate the whole process.
                try {
                    run_supervisor(std::move(devices), std::move(rx), std::move(env));
                } catch (...) {
                    // Only this thread ends; its receiver is gone, so sends now fail.
                }
                // Reached after a normal end and after an exception alike; by then the Supervisor
                // inside run_supervisor has been destroyed, so whoever waits on the future finds
                // its handles released.
                ended.set_value();
            },
            std::move(receiver));
        // Nobody can join the thread after this; the future is the way to wait for its end.
        thread.detach();
    } catch (const std::system_error& e) {
        failed.emplace(std::string("failed to start the device supervisor thread: ") + e.what());
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failed) return std::move(*failed);
    return SupervisorHandle{std::move(sender), std::move(devices), std::move(finished)};
}

} // namespace tessard::device
