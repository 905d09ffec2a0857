/*
 * Turns device snapshots into protobuf messages that own copies of their data, so the result stays
 * usable after the table changes. collect_presences runs device_presence over the table; that
 * function copies the plain fields, lets InputFill choose the submessage for the input sample, and
 * asks the catalogue whether the model has a firmware update. Nothing here takes a lock, so the
 * caller must keep the table unchanged during the call.
 */
#include "daemon/src/service/presence.h"

#include "daemon/src/device/catalogue.h"

#include <variant>

namespace tessard::service {

namespace pb = tessard::v1;

namespace {

// Visitor with an overload for each input kind; a kind added to the variant without a matching
// overload stops std::visit from compiling. Calling the mutable accessor marks the submessage as
// present, so a sample of zeros still differs from no sample.
struct InputFill {
    pb::DevicePresence& out;
    void operator()(const device::PedalsInput& in) const {
        auto* p = out.mutable_pedals();
        p->set_throttle(in.throttle);
        p->set_brake(in.brake);
        p->set_clutch(in.clutch);
        p->set_throttle_raw(in.throttle_raw);
        p->set_brake_raw(in.brake_raw);
        p->set_clutch_raw(in.clutch_raw);
    }
    void operator()(const device::HandbrakeInput& in) const {
        auto* h = out.mutable_handbrake();
        h->set_value(in.value);
        h->set_value_raw(in.value_raw);
        h->set_button(in.button);
    }
    void operator()(const device::ButtonBoxInput& in) const { out.mutable_button_box()->set_buttons(in.buttons); }
    void operator()(const device::WheelHubInput& in) const {
        auto* w = out.mutable_wheel_hub();
        w->set_buttons_low(in.buttons_low);
        w->set_buttons_high(in.buttons_high);
        w->set_mode(in.mode);
        w->set_led_state(in.led_state);
        w->set_led_brightness(in.led_brightness);
    }
    void operator()(const device::ShifterInput& in) const {
        auto* s = out.mutable_shifter();
        s->set_gear(in.gear);
        s->set_button_a(in.button_a);
        s->set_button_b(in.button_b);
    }
};

// Same answer as find_model(id)->dfu, without copying the catalogue entry on every tick.
bool has_firmware_update(const std::string& model_id) {
    // The first entry with this id decides; an id the catalogue does not know gives false.
    for (const auto& m : device::device_models())
        if (m.id == model_id) return m.dfu.has_value();
    return false;
}

} // namespace

pb::DevicePresence device_presence(const device::DeviceSnapshot& snapshot) {
    pb::DevicePresence out;
    out.set_model_id(snapshot.model_id);
    out.set_group(std::string(device::wire_text(snapshot.group)));
    out.set_display_name(snapshot.display_name);
    out.set_connected(snapshot.connected);
    if (snapshot.input) std::visit(InputFill{out}, snapshot.input->value);
    auto* caps = out.mutable_capabilities();
    caps->set_channels(snapshot.capabilities.channels);
    caps->set_max_force(snapshot.capabilities.max_force);
    caps->set_dac(snapshot.capabilities.dac);
    caps->set_calibration(snapshot.capabilities.calibration);
    caps->set_bridge_channel_mask(snapshot.capabilities.bridge_channel_mask);
    caps->set_firmware_update(has_firmware_update(snapshot.model_id));
    out.set_firmware_version(snapshot.firmware_version);
    return out;
}

std::vector<pb::DevicePresence> collect_presences(
    const std::unordered_map<std::string, device::DeviceSnapshot>& devices) {
    std::vector<pb::DevicePresence> out;
    out.reserve(devices.size());
    // The map key is not used: the id on the wire is the snapshot's own model_id.
    for (const auto& [id, snapshot] : devices) out.push_back(device_presence(snapshot));
    return out;
}

} // namespace tessard::service
