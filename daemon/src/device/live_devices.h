// What the service knows of each device, published by the supervisor thread.
//
// LiveDevices is shared (std::shared_ptr) by the supervisor, its only writer, and the service,
// which only reads:
//
//   if (auto live = devices->read()) {          // empty guard when the lock is poisoned
//       if (live->generation != seen) { ...copy live->devices... }
//   } else { /* the reader's own fallback */ }
//
// `generation` rises by one, under the write lock, at each visible change: a saving apply, a
// device vanishing, a device opened, a pass whose input changed a snapshot, and a change of
// `any_connected`. Never around HID or file I/O.
#pragma once

#include "base/poisonable_lock.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/device/config.h"
#include "daemon/src/device/input.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace tessard::device {

// Everything known of one catalogue model.
struct DeviceSnapshot {
    std::optional<InputSample> input;   // newest input; none before the first and after a loss
    ModelCapabilities capabilities;     // from the catalogue
    std::optional<DeviceConfig> config; // as last read, pushed or saved; none when unknown
    std::optional<std::string> active_profile;
    std::string model_id;
    std::string display_name;           // product string of the device, else the catalogue name
    std::uint16_t firmware_version = 0; // bcdDevice at the last connection
    DeviceGroup group = DeviceGroup::pedals;
    bool connected = false;

    // A never-connected snapshot of `model`: its id, display name, capabilities and group.
    static DeviceSnapshot from_model(const DeviceModel& model);

    bool operator==(const DeviceSnapshot&) const = default;
};

struct LiveDevicesData {
    // One entry per model opened at least once since start; never removed. No order.
    std::unordered_map<std::string, DeviceSnapshot> devices;
    std::uint64_t generation = 0;
    bool any_connected = false;
};

// The three fields behind one reader-writer lock: read() / write() give guards (empty when the
// lock is poisoned); poison_for_test() marks it failed.
class LiveDevices : public PoisonableRwLock<LiveDevicesData> {};

} // namespace tessard::device
