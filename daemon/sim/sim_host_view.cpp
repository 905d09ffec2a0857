/*
 * Views a simulated device from the host's side, decoding its own reply bytes into a DeviceConfig
 * and writing one by feeding it the encoded reports in order.
 */
#include "daemon/sim/sim_host_view.h"

#include "daemon/src/device/codec.h"

namespace tessard::sim {

using device::DeviceConfig;

std::optional<DeviceConfig> host_config(const SimDevice& device) {
    return device::config_from_reply(device.model().codec, device.config_reply());
}

std::optional<DeviceConfig> host_saved_config(const SimDevice& device) {
    return device::config_from_reply(device.model().codec, device.saved_config_reply());
}

Status host_write_config(SimDevice& device, const DeviceConfig& config) {
    auto reports = device::encode_config(device.model().codec, config);
    // Nothing has been sent yet, so a failed encode leaves the device's settings untouched.
    if (!reports) return std::move(reports).error();
    for (const auto& r : *reports) device.receive(r);
    if (auto commit = device::encode_commit(device.model().codec, config)) device.receive(*commit);
    else device.store_settings();
    return {};
}

} // namespace tessard::sim
