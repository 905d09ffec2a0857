// The service's side of a simulated device, through the service's own codec: the configuration
// a read of the device gets, and configurations written the way the service writes them. For
// the simulator's state dump and its scenarios; the models know nothing of these records, and
// tests of the models compare their settings with literal bytes.
#pragma once

#include "base/result.h"
#include "daemon/sim/sim_device.h"
#include "daemon/src/device/config.h"

#include <optional>

namespace tessard::sim {

// What a configuration read of `device` returns now, and after a power cycle: none for a model
// without configuration, or for a reply the service would not take.
std::optional<device::DeviceConfig> host_config(const SimDevice& device);
std::optional<device::DeviceConfig> host_saved_config(const SimDevice& device);

// Writes `config` as the service does (the family's reports, then its commit) and keeps it as
// the saved settings also where the family has no commit for it. Fails as the encoder does.
Status host_write_config(SimDevice& device, const device::DeviceConfig& config);

} // namespace tessard::sim
