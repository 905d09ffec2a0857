// The world of tessardd-sim: simulated devices on an in-process HID bus, read from a JSON
// scenario, with a log of every device write and a control pipe for tests.
//
// Scenario (every key optional):
//   {
//     "write_log": "/tmp/run/writes.log",      one line per device write (see below)
//     "control":   "/tmp/run/control",         a FIFO created at start; one command per line
//     "fail_init": "no HID for you",           the bus's init fails with this text
//     "protocol_version": 9,                   what GetInfo reports (default: the real one)
//     "profiles_dir": "/tmp/run/profiles",     profile store root (default: the user's)
//     "profiles": [{"model": "pedals_basic", "name": "race", "config": {...}}],  stored at start
//     "events": [{"at_ms": 1500, "device": 0, "action": "unplug" | "plug"}],
//     "devices": [{
//        "model": "pedals_basic",              catalogue id (first row of the id), or
//        "vendor_id": 21639, "product_id": 21505,   the row of this USB pair
//        "layout": "separate" | "shared_path" | "vendor_only",
//        "plugged": true,
//        "release": 261,                       bcdDevice (number, or text "0x0105")
//        "product": "My pedals",               product string (null: none)
//        "config": { "pedals": { ... } },      stored configuration, tessard.v1.DeviceConfig JSON
//        "input": { "pedals": { "throttle": 5 } },   current input (a DevicePresence input member)
//        "script": { "steps": [{"at_ms": 100, "input": {...}} | {"at_ms": 0, "report": "01 02"}],
//                    "repeat_ms": 1000 },
//        "stream_period_ms": 20                re-send the current input report this often
//                                              (the current input, not the script's: do not
//                                              combine it with a script)
//     }],
//     "firmware": { ... }                      simulated bootloaders, the release key (which
//                                              verifies firmware images and update packages
//                                              alike) and stranded devices: see
//                                              tessardd_sim_main.cpp
//   }
//
// Write log line: "{seconds since start, 6 decimals} {model} {path} {hex bytes}" and " FAILED"
// when the write failed.
//
// Control commands: "unplug <model>", "plug <model>", "power_cycle <model>",
// "release <model> <bcd>", "input <model> <json>", "report <model> <hex>",
// "fail_write <k>", "state <file>" (writes the devices' state as JSON, replacing the file
// whole). <model> is a model id (the first device of it) or "#<index>" in scenario order.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/sim/sim_hid_bus.h"
#include "daemon/src/common/result.h"
#include "daemon/src/device/profile_store.h"

namespace tessard::sim {

struct ScenarioDevice {
    std::shared_ptr<SimDevice> device; // holds the scenario's release, configuration and input
    InterfaceLayout layout = InterfaceLayout::separate;
    bool plugged = true;
    bool product_given = false;
    std::optional<std::string> product;
    std::optional<InputScript> script;
    std::optional<std::chrono::milliseconds> stream_period;
};

struct ScenarioProfile {
    std::string model_id;
    std::string name;
    device::DeviceConfig config;
};

struct ScenarioEvent {
    std::chrono::milliseconds at{0};
    std::size_t device = 0;
    bool plug = false;
};

struct Scenario {
    std::vector<ScenarioDevice> devices;
    std::vector<ScenarioProfile> profiles;
    std::vector<ScenarioEvent> events; // by time
    std::optional<std::filesystem::path> profiles_dir;
    std::optional<std::filesystem::path> write_log;
    std::optional<std::filesystem::path> control;
    std::optional<std::string> fail_init;
    std::optional<std::uint32_t> protocol_version;
};

Result<Scenario> parse_scenario(std::string_view json_text);
Result<Scenario> load_scenario(const std::filesystem::path& file);

// The bus with the scenario's devices attached, the write log around it, the timeline and the
// control pipe.
class SimWorld {
public:
    // Stores the scenario's profiles in `profiles`, attaches the devices and opens the write
    // log (truncating it).
    static Result<std::shared_ptr<SimWorld>> create(Scenario scenario, device::Clock& clock,
                                                    const device::ProfileStore& profiles);

    // The backend the supervisor uses: the bus, with every write logged.
    std::shared_ptr<device::HidBackend> backend() const;
    SimHidBus& bus() const;
    // The bus id of the scenario's device at `index` (scenario order).
    DeviceId device_id(std::size_t index) const;
    std::size_t device_count() const;

    // One control command; the error says what was wrong with it.
    Status command(std::string_view line);
    // The devices' state as JSON text: one object per scenario device, in scenario order.
    std::string state_json() const;
    // Runs the scenario's timeline and, when the scenario names one, serves the control FIFO
    // (created here), each on a detached thread for the life of the process.
    Status start_background();

    struct Impl;

private:
    explicit SimWorld(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

} // namespace tessard::sim
