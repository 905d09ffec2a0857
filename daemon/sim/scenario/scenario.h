// The simulator's one scenario language, read by both front ends: tessardd-sim (the service on
// the in-process bus) and tessard-devlab (any program on a umockdev testbed).
//
// A scenario is a JSON object; every key is optional:
//   {
//     "devices": [{
//        "name": "pedals",                      how commands and logs name it (one word; default:
//                                               the model id; unique)
//        "model": "pedals_basic",               catalogue id; with "vendor_id"/"product_id" too,
//        "vendor_id": 21639, "product_id": 21505,   the row of that id with these USB ids; without
//                                               a model, the row of this USB pair
//        "layout": "separate" | "shared_path" | "vendor_only",   default: vendor_only for
//                                               models without input reports, else separate
//        "plugged": true,
//        "release": "0x0105",                   bcdDevice (number, or text)
//        "product": "My pedals",                product string (default: the display name;
//                                               null: none)
//        "serial": "LAB1",                      serial number (the lab's sysfs; default LAB<n>)
//        "config": {"pedals": {...}},           stored configuration, tessard.v1.DeviceConfig JSON
//        "input": {"pedals": {"throttle": 5}},  current input, one kind (see input_sample)
//        "script": {"steps": [{"at_ms": 100, "input": {...}} | {"at_ms": 0, "report": "01 02"}],
//                   "repeat_ms": 1000},
//        "stream_period_ms": 20                 re-send the current input report this often
//     }],
//     "timeline": [{"at_ms": 1500, "do": "unplug pedals"}],   commands (command.h) by time
//     "control": "/tmp/run/control",            the front end's control channel: a FIFO for
//                                               tessardd-sim, a Unix socket for the lab
//     "log": "/tmp/run/devices.log",            what the devices received, in the front end's
//                                               format (its header says which)
//     "profiles_dir": "/tmp/run/profiles",      tessardd-sim: profile store root
//     "profile_sync_hold": "/tmp/run/hold",     tessardd-sim: while this file exists, each fsync of
//                                               a profile save waits (at most 10 s), so a test can
//                                               hold a save inside it
//     "profiles": [{"model": "pedals_basic", "name": "race", "config": {...}}],  stored at start
//     "fail_init": "no HID for you",            tessardd-sim: the bus's init fails with this text
//     "protocol_version": 9,                    tessardd-sim: what GetInfo reports
//     "server": {"handshake_timeout_ms": 500,   tessardd-sim: the call layer's time-outs and
//                "auth_timeout_ms": 1000,       request budgets in bytes, shortened or lowered
//                "connection_request_budget": 8388608,   for a test (each optional)
//                "request_budget": 16777216},
//     "firmware": {...}, "device_access": {...} tessardd-sim: bootloaders and stranded devices
//                                               (tessardd_sim_main.cpp), scripted device-access
//                                               answers (sim_device_access.h)
//   }
#pragma once

#include "base/result.h"
#include "daemon/sim/sim_device.h"
#include "daemon/sim/sim_hid_bus.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/device/config.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessard::sim::scenario {

// An input state as written: one kind and the fields given.
struct InputValues {
    device::InputLayout kind = device::InputLayout::none;
    std::map<std::string, std::uint64_t> fields;
};

struct ScenarioDevice {
    std::string name;
    device::DeviceModel model;
    InterfaceLayout layout = InterfaceLayout::separate;
    bool plugged = true;
    std::optional<std::uint16_t> release;
    bool product_given = false;
    std::optional<std::string> product;
    std::string serial;
    std::optional<device::DeviceConfig> config;
    std::optional<InputValues> input;
    std::optional<InputScript> script;
    std::optional<std::chrono::milliseconds> stream_period;
};

struct ProfileSpec {
    std::string model_id;
    std::string name;
    device::DeviceConfig config;
};

struct TimelineStep {
    std::chrono::milliseconds at{0};
    std::string command;
};

// The call layer's limits a test may set; the service's own defaults where absent.
struct ServerLimits {
    std::optional<std::chrono::milliseconds> handshake_timeout;
    std::optional<std::chrono::milliseconds> auth_timeout;
    std::optional<std::uint64_t> connection_request_budget;
    std::optional<std::uint64_t> request_budget;
};

struct Scenario {
    std::vector<ScenarioDevice> devices;
    std::vector<ProfileSpec> profiles;
    std::vector<TimelineStep> timeline; // by time
    std::optional<std::filesystem::path> control;
    std::optional<std::filesystem::path> log;
    std::optional<std::filesystem::path> profiles_dir;
    std::optional<std::filesystem::path> profile_sync_hold;
    std::optional<std::string> fail_init;
    std::optional<std::uint32_t> protocol_version;
    ServerLimits server;
};

// Errors name the key, e.g. "devices[0].layout: unknown layout ...".
Result<Scenario> parse_scenario(std::string_view json_text);
Result<Scenario> load_scenario(const std::filesystem::path& file);

// One device of every family, the current generation where there are several.
Scenario default_scenario();

// Devices without input reports expose only their vendor interface.
InterfaceLayout default_layout(const device::DeviceModel& model);

// The index of the device a command names: its name, or "#<index>" in scenario order.
Result<std::size_t> find_device(const std::vector<ScenarioDevice>& devices, std::string_view name);

// {"pedals": {"throttle": 5}}: one kind (pedals, handbrake, button_box, wheel_hub, shifter) and
// its fields, numbers or booleans. `where` prefixes the errors.
Result<InputValues> parse_input(std::string_view json_text, const std::string& where);

// The sample for a device of `model`: fields not given are 0, except that a wheel hub input
// without mode, LED state or brightness keeps those of `live` (a hub whose knob and light
// buttons were not touched). Fails for a kind the model does not send.
Result<device::InputSample> input_sample(const InputValues& values, const device::DeviceModel& model,
                                         const std::optional<device::DeviceConfig>& live = std::nullopt);

// A device model holding the entry's release, configuration, input, script (started at
// `start`) and stream period.
Result<std::shared_ptr<SimDevice>> make_device(const ScenarioDevice& entry, TimePoint start);

} // namespace tessard::sim::scenario
