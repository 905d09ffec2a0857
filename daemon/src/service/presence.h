// How the Subscribe stream shows one device: a DeviceSnapshot as the wire's DevicePresence.
#pragma once

#include "daemon/src/device/live_devices.h"
#include "proto/tessard.pb.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace tessard::service {

// One snapshot as the wire shows it. The input member follows the sample's kind (none without a
// sample); capabilities are always set, firmware_update from the model's catalogue entry.
tessard::v1::DevicePresence device_presence(const device::DeviceSnapshot& snapshot);

// Every snapshot of the table, connected or not, in the table's own order.
std::vector<tessard::v1::DevicePresence> collect_presences(
    const std::unordered_map<std::string, device::DeviceSnapshot>& devices);

} // namespace tessard::service
