// The device supervisor: one thread that alone owns every HID handle.
//
// Start it once and keep the handle:
//
//   SupervisorEnv env;                       // real hidapi backend, system clock, stderr log
//   env.hid = make_hidapi_backend();
//   auto handle = spawn_supervisor(std::move(env));   // Result<SupervisorHandle>
//   handle->commands.send(DeviceCommand{DeviceCommand::Shutdown{}});
//   if (auto live = handle->devices->read()) { ... live->devices, live->generation ... }
//
// The thread runs passes: take the queued commands (without waiting), drop superseded live
// previews, carry the rest out, rescan the bus every 2 s (closing vanished devices, opening new
// catalogue models), poll input, publish changes in LiveDevices and sleep briefly. It stops on
// Shutdown, when every sender is gone, when the HID library cannot start, or when anything
// escapes from it; from then on sends fail with "sending on a closed channel". Nobody joins it.
//
// Tests drive the same loop one pass at a time with Supervisor::start() and Supervisor::pass()
// on a ManualClock.
#pragma once

#include "base/clock.h"
#include "base/log_line.h"
#include "base/result.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/device/hid_backend.h"
#include "daemon/src/device/live_devices.h"
#include "daemon/src/device/profile_store.h"
#include "daemon/src/device/supervisor_command.h"
#include "daemon/src/device/supervisor_device.h"

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessard::device {

// Where the supervisor's "[device] ..." lines go: one call per line, without the line feed.
using LogSink = std::function<void(std::string_view line)>;

// What the supervisor runs on. Everything has a default except the HID backend.
struct SupervisorEnv {
    std::shared_ptr<HidBackend> hid;
    // Time and sleep of the loop and the device procedures; default: the system clock.
    std::shared_ptr<Clock> clock;
    // The thread's own profile store; default: ProfileStore::open().
    std::optional<ProfileStore> profiles;
    // Default: log_line (standard error).
    LogSink log;
};

struct SupervisorHandle {
    CommandSender commands;               // copy it for further senders
    std::shared_ptr<LiveDevices> devices; // the service's reading handle
    // Becomes ready when the thread has ended. The thread is detached; nothing has to wait.
    std::shared_future<void> thread;
};

// Creates LiveDevices (empty, generation 0) and the channel, and starts the detached supervisor
// thread with every signal blocked in it. Fails only when the thread cannot be created.
Result<SupervisorHandle> spawn_supervisor(SupervisorEnv env);

// The thread body: start() then pass() until it reports the stop.
void run_supervisor(std::shared_ptr<LiveDevices> devices, CommandReceiver commands, SupervisorEnv env);

// The commands of one drained batch without the unsaved ApplyConfigs that a later ApplyConfig
// (saved or not) for the same model supersedes; arrival order kept.
std::vector<DeviceCommand> coalesce_previews(std::vector<DeviceCommand> batch);

// Ids of the open devices whose (vendor id, product id) is not among `present`.
std::vector<std::string> vanished_devices(const OpenDeviceMap& open,
                                          const std::vector<std::pair<std::uint16_t, std::uint16_t>>& present);

// The loop's state and its passes. Runs on one thread.
class Supervisor {
public:
    Supervisor(std::shared_ptr<LiveDevices> devices, CommandReceiver commands, SupervisorEnv env);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Initialises the HID library. On failure logs "[device] failed to init HID API: {e}",
    // releases the receiving end and LiveDevices, and returns false.
    bool start();

    // One pass. Returns false once the supervisor has stopped (Shutdown taken, channel closed,
    // or start() failed); it then holds no device, no receiver and no LiveDevices.
    bool pass();

    bool stopped() const { return stopped_; }
    // The ids of the open devices (for tests and benchmarks).
    std::vector<std::string> open_model_ids() const;

private:
    void stop();
    void execute(DeviceCommand& command);
    void rescan();
    LiveDevices* live() const { return devices_.get(); }

    std::shared_ptr<LiveDevices> devices_;
    std::optional<CommandReceiver> commands_;
    SupervisorEnv env_;
    DeviceContext context_;
    OpenDeviceMap open_;
    std::vector<HidDeviceInfo> enumeration_;
    Clock::time_point last_scan_;
    bool published_any_connected_ = false;
    bool started_ = false;
    bool stopped_ = false;
};

} // namespace tessard::device
