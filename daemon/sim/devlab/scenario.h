// Scenarios of the device lab: which simulated devices sit on the bus, how their HID interfaces
// look, and what happens to them while the command runs.
//
// A scenario is a JSON object:
//   {"devices": [{"name": "pedals", "model": "pedals_basic", "layout": "separate",
//                 "release": "0x0100", "product": "...", "serial": "...", "plugged": true,
//                 "vid": "0x5479", "pid": "0x5401"}],
//    "timeline": [{"at_ms": 1500, "do": "unplug pedals"}],
//    "control": "/tmp/lab.sock", "log": "/tmp/lab.log"}
// Only "model" is required per device; "vid"/"pid" pick one row of a model id that the
// catalogue lists under two USB ids. The timeline's commands are those of the control channel
// (lab.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/src/common/result.h"
#include "daemon/src/device/catalogue.h"

namespace tessard::devlab {

enum class Layout {
    separate,    // a generic-page hidraw node and a vendor-page one
    shared_path, // one hidraw node whose descriptor holds both collections
    vendor_only, // one hidraw node with the vendor collection only
};

struct DeviceSpec {
    std::string name;
    device::DeviceModel model;
    Layout layout = Layout::separate;
    std::uint16_t release = 0x0100;
    std::optional<std::string> product; // none: the catalogue display name
    std::string serial;
    bool plugged = true;
};

struct TimelineStep {
    std::chrono::milliseconds at{0};
    std::string command;
};

struct Scenario {
    std::vector<DeviceSpec> devices;
    std::vector<TimelineStep> timeline; // sorted by time
    std::optional<std::string> control; // Unix socket path
    std::optional<std::string> log;     // received-report log path
};

// Parses a scenario; errors name the offending device or field.
Result<Scenario> parse_scenario(const std::string& json_text);

// One device of every family, each in the layout its input layout calls for.
Scenario default_scenario();

// The layout a model gets unless the scenario says otherwise: devices without input reports
// expose only their vendor interface.
Layout default_layout(const device::DeviceModel& model);

} // namespace tessard::devlab
