#include "daemon/sim/sim_host_view.h"

#include "daemon/src/device/codec.h"

namespace tessard::sim {
namespace {

using device::CodecKind;
using device::DeviceConfig;

template <class T>
std::optional<DeviceConfig> taken(Result<T> parsed) {
    if (!parsed) return std::nullopt;
    return DeviceConfig(std::move(parsed).value());
}

std::optional<DeviceConfig> parse_reply(CodecKind codec, const Bytes& reply) {
    switch (codec) {
    case CodecKind::pedals: return taken(device::parse_pedals_reply(reply, false));
    case CodecKind::pedals_dac: return taken(device::parse_pedals_reply(reply, true));
    case CodecKind::handbrake: return taken(device::parse_handbrake(reply));
    case CodecKind::handbrake_dac: return taken(device::parse_handbrake_dac(reply));
    case CodecKind::button_box: return taken(device::parse_button_box_reply(reply));
    case CodecKind::led_controller: return taken(device::parse_led_controller_reply(reply));
    case CodecKind::haptics: return taken(device::parse_haptics_reply(reply));
    case CodecKind::wheel_hub:
        if (auto hub = device::parse_wheel_hub_state(reply)) return DeviceConfig(*hub);
        return std::nullopt;
    case CodecKind::shifter: break;
    }
    return std::nullopt;
}

} // namespace

std::optional<DeviceConfig> host_config(const SimDevice& device) {
    return parse_reply(device.model().codec, device.config_reply());
}

std::optional<DeviceConfig> host_saved_config(const SimDevice& device) {
    return parse_reply(device.model().codec, device.saved_config_reply());
}

Status host_write_config(SimDevice& device, const DeviceConfig& config) {
    auto reports = device::encode_config(device.model().codec, config);
    if (!reports) return std::move(reports).error();
    for (const auto& r : *reports) device.receive(r);
    if (auto commit = device::encode_commit(device.model().codec, config)) device.receive(*commit);
    else device.store_settings();
    return {};
}

} // namespace tessard::sim
