// The supervisor's hold on one connected catalogue model, and the sequence that opens it.
// Supervisor thread only.
#pragma once

#include "base/clock.h"
#include "base/result.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/device/config.h"
#include "daemon/src/device/hid_backend.h"
#include "daemon/src/device/live_devices.h"
#include "daemon/src/device/profile_store.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessard::device {

struct OpenDevice {
    std::string display_name;
    DeviceModel model;                    // a copy of the catalogue entry it was opened for
    std::unique_ptr<HidHandle> input;     // all input reads
    std::unique_ptr<HidHandle> control;   // vendor interface, when distinct and open

    // Every output report goes here: the control handle when open, else the input handle.
    HidHandle& write_handle() const { return control ? *control : *input; }

    // Writes the configuration's reports in order to the write handle; with `save` then the
    // commit report. A saving write waits the family's save gap (the button box's 10 ms) before
    // each report after the first and before the commit. The first failure ends it; nothing is
    // retried.
    Status apply_config(const DeviceConfig& config, bool save, Clock& clock) const;

    // The one test report of the model's codec kind, or nothing (success) when it has none.
    Status test_haptics(std::uint8_t channel, std::uint8_t frequency, std::uint8_t amplitude,
                        std::uint16_t duration_ms) const;
    Status test_leds(std::uint8_t port, std::uint8_t pattern, std::uint16_t duration_ms) const;
};

// Open devices by model id; at most one per id. Ordered, so passes visit them in a fixed order.
using OpenDeviceMap = std::map<std::string, OpenDevice>;

// What the connection sequence works with (all owned by the supervisor).
struct DeviceContext {
    HidBackend* hid = nullptr;
    LiveDevices* live = nullptr;             // snapshots; skipped while poisoned or null
    const ProfileStore* profiles = nullptr;
    OpenDeviceMap* open = nullptr;
    Clock* clock = nullptr;
    std::function<void(std::string_view)> log;
};

// Opens `model` when one of its interfaces is in `enumeration`: chooses input and control
// interfaces, reads the configuration (one retry after 300 ms), finds the active profile, pushes
// the stored colours to a button box without commit, publishes the snapshot and records the
// device in the map. Its outcome is the map, the snapshot and the log.
void connect_device(const DeviceModel& model, const std::vector<HidDeviceInfo>& enumeration, DeviceContext& context);

} // namespace tessard::device
