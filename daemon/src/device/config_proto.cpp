/*
 * Translates device configurations to and from their protobuf form, one conversion per kind of
 * device. Outbound, config_to_proto visits the stored variant with ToProto, which fills the
 * matching branch of the message and changes no values. Inbound, config_from_proto switches on the
 * branch that is set and hands it to one *_from_proto function, which builds a new record.
 * Out-of-range enum numbers, slots and modes are replaced on this inbound path, so later code can
 * cast and index without repeating those checks. The functions share no state, and each result
 * owns its data.
 */
#include "daemon/src/device/config_proto.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace tessard::device {

namespace v1 = ::tessard::v1;

namespace {

// Goes through the enum's own underlying type, so it works for a scoped enum of whatever width.
// ToProto casts the result straight to a wire enum, so both enums must give the same meaning the
// same number.
template <class E>
std::int32_t number(E e) {
    return static_cast<std::int32_t>(static_cast<std::underlying_type_t<E>>(e));
}

// Appends without clearing first, so the target must be an empty list, as it is in the messages
// ToProto has just created.
template <class Repeated>
void copy_list(const std::vector<std::uint32_t>& from, Repeated* to) {
    to->Reserve(static_cast<int>(from.size()));
    for (std::uint32_t v : from) to->Add(v);
}

template <class Repeated>
std::vector<std::uint32_t> to_vector(const Repeated& from) {
    return std::vector<std::uint32_t>(from.begin(), from.end());
}

// Enum numbers arrive as any signed 32-bit value. Compared unsigned, so negative numbers count
// as out of range.
bool in_range(std::int32_t n, std::uint32_t highest) {
    // For example, -1 becomes 4294967295 and fails against a highest value of 3, so one comparison
    // covers both ends.
    return static_cast<std::uint32_t>(n) <= highest;
}

void pedal_to_proto(const PedalChannel& c, v1::PedalChannel* out) {
    out->set_top_dz(c.top_dz);
    out->set_bottom_dz(c.bottom_dz);
    out->set_filter_level(c.filter_level);
    // Presence is carried over, not just the value: a pedal without a force limit leaves the field
    // unset, which pedal_from_proto can tell apart from a limit of 0.
    if (c.max_force) out->set_max_force(*c.max_force);
    out->set_output_curve_preset(c.output_curve_preset);
    copy_list(c.output_curve, out->mutable_output_curve());
}

PedalChannel pedal_from_proto(const v1::PedalChannel& c) {
    PedalChannel out;
    out.top_dz = c.top_dz();
    out.bottom_dz = c.bottom_dz();
    out.filter_level = c.filter_level();
    if (c.has_max_force()) out.max_force = c.max_force();
    out.output_curve_preset = c.output_curve_preset();
    out.output_curve = to_vector(c.output_curve());
    return out;
}

// Takes the raw number so that unknown values have a defined result: 7 or -1 selects throttle,
// just as 0 does.
DacSource dac_source_from(std::int32_t n) {
    switch (n) {
    case 1: return DacSource::brake;
    case 2: return DacSource::clutch;
    default: return DacSource::throttle;
    }
}

// Visitor for std::visit, with one overload per configuration type; a new alternative in the
// variant won't compile until it has one here. Each overload begins with a mutable_ call, which
// selects the message's kind even when every value that follows is zero. It holds only a
// reference, so the message must outlive it.
struct ToProto {
    v1::DeviceConfig& out;

    void operator()(const PedalsConfig& p) {
        v1::PedalsConfig* w = out.mutable_pedals();
        // The mutable_ calls mark all three axes as present even if their values are all defaults,
        // and pedals_from_proto refuses a set where one is absent.
        pedal_to_proto(p.throttle, w->mutable_throttle());
        pedal_to_proto(p.brake, w->mutable_brake());
        pedal_to_proto(p.clutch, w->mutable_clutch());
        if (p.dac) {
            for (const DacChannel& d : *p.dac) {
                v1::DacChannel* wd = w->add_dac();
                wd->set_source(static_cast<v1::DacSource>(number(d.source)));
                wd->set_enable(d.enable);
                wd->set_invert(d.invert);
                wd->set_val_min(d.val_min);
                wd->set_val_max(d.val_max);
            }
        }
    }

    void operator()(const HandbrakeConfig& h) {
        v1::HandbrakeConfig* w = out.mutable_handbrake();
        w->set_max_force(h.max_force);
        w->set_bottom_dz(h.bottom_dz);
        w->set_filter_level(h.filter_level);
        w->set_button_trigger(h.button_trigger);
        w->set_output_curve_preset(h.output_curve_preset);
        copy_list(h.output_curve, w->mutable_output_curve());
        if (h.dac) {
            // Creating the submessage is what records that there is an analogue output; a disabled
            // one with zero limits still comes back as present.
            v1::HandbrakeDac* wd = w->mutable_dac();
            wd->set_enable(h.dac->enable);
            wd->set_invert(h.dac->invert);
            wd->set_val_min(h.dac->val_min);
            wd->set_val_max(h.dac->val_max);
        }
    }

    void operator()(const ButtonBoxConfig& b) {
        v1::ButtonBoxConfig* w = out.mutable_button_box();
        w->set_brightness(b.brightness);
        w->mutable_colors()->Reserve(static_cast<int>(b.colors.size()));
        // Packs each colour as 0xRRGGBB, so (148, 0, 211) becomes 0x9400D3. Red and green are
        // widened before the shift to keep the arithmetic unsigned; button_box_from_proto undoes
        // the packing.
        for (const Rgb& c : b.colors)
            w->add_colors((std::uint32_t{c.red} << 16) | (std::uint32_t{c.green} << 8) | c.blue);
        w->set_slot_index(b.slot_index);
    }

    void operator()(const WheelHubConfig& h) {
        v1::WheelHubConfig* w = out.mutable_wheel_hub();
        w->set_mode(h.mode);
        w->set_led_state(h.led_state);
        w->set_led_brightness(h.led_brightness);
    }

    void operator()(const HapticsConfig& h) {
        v1::HapticsConfig* w = out.mutable_haptics();
        // A channel's position in the list is its only identity on the wire, so the order must be
        // kept.
        for (const HapticsChannel& c : h.channels) {
            v1::HapticsChannel* wc = w->add_channels();
            wc->set_amplitude(c.amplitude);
            wc->set_actuator(static_cast<v1::ActuatorType>(number(c.actuator)));
            wc->set_intensity(static_cast<v1::Intensity>(number(c.intensity)));
            wc->set_fan(static_cast<v1::FanPosition>(number(c.fan)));
        }
    }

    void operator()(const LedControllerConfig& l) {
        v1::LedControllerConfig* w = out.mutable_led_controller();
        for (const LedPortConfig& p : l.ports) {
            v1::LedPortConfig* wp = w->add_ports();
            wp->set_enabled(p.enabled);
            wp->set_led_count(p.led_count);
            wp->set_reversed(p.reversed);
            wp->set_brightness(p.brightness);
        }
    }
};

std::optional<DeviceConfig> pedals_from_proto(const v1::PedalsConfig& w) {
    // Tested before any axis is read, because the getter of an unset submessage returns default
    // values and a missing pedal would pass for one set to zeros.
    if (!w.has_throttle() || !w.has_brake() || !w.has_clutch()) return std::nullopt;
    PedalsConfig p;
    p.throttle = pedal_from_proto(w.throttle());
    p.brake = pedal_from_proto(w.brake());
    p.clutch = pedal_from_proto(w.clutch());
    // The wire cannot tell an empty list from none; none is the form of sets without a DAC.
    if (w.dac_size() > 0) {
        p.dac.emplace();
        p.dac->reserve(static_cast<std::size_t>(w.dac_size()));
        for (const v1::DacChannel& d : w.dac())
            p.dac->push_back(DacChannel{dac_source_from(static_cast<std::int32_t>(d.source())),
                                        d.enable(), d.invert(), d.val_min(), d.val_max()});
    }
    return DeviceConfig{std::move(p)};
}

DeviceConfig handbrake_from_proto(const v1::HandbrakeConfig& w) {
    HandbrakeConfig h;
    h.max_force = w.max_force();
    h.bottom_dz = w.bottom_dz();
    h.filter_level = w.filter_level();
    h.button_trigger = w.button_trigger();
    h.output_curve_preset = w.output_curve_preset();
    h.output_curve = to_vector(w.output_curve());
    // Copied only when present, so a handbrake without an analogue output doesn't gain one made of
    // default values.
    if (w.has_dac())
        h.dac = HandbrakeDac{w.dac().enable(), w.dac().invert(), w.dac().val_min(),
                             w.dac().val_max()};
    return DeviceConfig{std::move(h)};
}

DeviceConfig button_box_from_proto(const v1::ButtonBoxConfig& w) {
    ButtonBoxConfig b;
    b.brightness = w.brightness();
    b.colors.reserve(static_cast<std::size_t>(w.colors_size()));
    // The narrowing casts keep the low eight bits of each shifted value, so bits above the red
    // byte are dropped: 0xFF9400D3 gives (148, 0, 211).
    for (std::uint32_t v : w.colors())
        b.colors.push_back(Rgb{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v)});
    // Compared at full width before narrowing. A plain cast would turn 300 into slot 44, a real
    // slot that a commit would then overwrite; here it becomes kNoSlot, for which the button box
    // sends no commit.
    b.slot_index = w.slot_index() < kNoSlot ? static_cast<std::uint8_t>(w.slot_index()) : kNoSlot;
    return DeviceConfig{std::move(b)};
}

DeviceConfig wheel_hub_from_proto(const v1::WheelHubConfig& w) {
    WheelHubConfig h;
    // Modes 1 to 9 pass; anything else, 0 included, falls back to mode 1.
    h.mode = (w.mode() >= 1 && w.mode() <= 9) ? w.mode() : 1;
    h.led_state = w.led_state();
    // Keeps the brightness within 1 to 5: 0 becomes 1 and 9 becomes 5.
    h.led_brightness = w.led_brightness() == 0 ? 1 : std::min<std::uint32_t>(w.led_brightness(), 5);
    return DeviceConfig{h};
}

DeviceConfig haptics_from_proto(const v1::HapticsConfig& w) {
    std::vector<HapticsChannel> converted;
    converted.reserve(static_cast<std::size_t>(w.channels_size()));
    for (const v1::HapticsChannel& c : w.channels()) {
        const auto actuator = static_cast<std::int32_t>(c.actuator());
        const auto fan = static_cast<std::int32_t>(c.fan());
        const auto intensity = static_cast<std::int32_t>(c.intensity());
        HapticsChannel h;
        h.amplitude = c.amplitude();
        // The range check must come before the cast, so that the record holds no number above 3.
        // Numbers 0 to 3 are kept, while 4 or -1 becomes erm; the fan follows the same pattern
        // with none as its fallback.
        h.actuator = in_range(actuator, 3) ? static_cast<ActuatorType>(actuator) : ActuatorType::erm;
        h.fan = in_range(fan, 3) ? static_cast<FanPosition>(fan) : FanPosition::none;
        h.intensity = intensity == 1 ? Intensity::strong : Intensity::quiet;
        converted.push_back(h);
    }
    HapticsConfig h;
    // Runs after the conversion, so the list is completed from entries whose enum values have
    // already been checked.
    h.channels = normalize_haptics_channels(converted);
    return DeviceConfig{std::move(h)};
}

DeviceConfig led_controller_from_proto(const v1::LedControllerConfig& w) {
    std::vector<LedPortConfig> ports;
    ports.reserve(static_cast<std::size_t>(w.ports_size()));
    for (const v1::LedPortConfig& p : w.ports())
        ports.push_back(LedPortConfig{p.enabled(), p.led_count(), p.reversed(), p.brightness()});
    LedControllerConfig l;
    l.ports = normalize_led_ports(ports);
    return DeviceConfig{std::move(l)};
}

} // namespace

v1::DeviceConfig config_to_proto(const DeviceConfig& config) {
    v1::DeviceConfig out;
    // The visitor writes into the local message through its reference, so the temporary can go as
    // soon as the visit ends.
    std::visit(ToProto{out}, config.value);
    return out;
}

std::optional<DeviceConfig> config_from_proto(const v1::DeviceConfig& message) {
    // There is no default branch, so a compiler that warns about unhandled enum values will point
    // here when a kind is added. Of the conversions, only the pedal one can itself return none;
    // the others always produce a record.
    switch (message.kind_case()) {
    case v1::DeviceConfig::kPedals: return pedals_from_proto(message.pedals());
    case v1::DeviceConfig::kHandbrake: return handbrake_from_proto(message.handbrake());
    case v1::DeviceConfig::kButtonBox: return button_box_from_proto(message.button_box());
    case v1::DeviceConfig::kWheelHub: return wheel_hub_from_proto(message.wheel_hub());
    case v1::DeviceConfig::kHaptics: return haptics_from_proto(message.haptics());
    case v1::DeviceConfig::kLedController:
        return led_controller_from_proto(message.led_controller());
    case v1::DeviceConfig::KIND_NOT_SET: break;
    }
    return std::nullopt;
}

} // namespace tessard::device
