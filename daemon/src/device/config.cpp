/*
 * Builds the default records, derives a configuration's kind and group from its variant index, and
 * brings haptics and LED lists to their fixed lengths. The as_* accessors share expect<T>(), which
 * returns a pointer into the given DeviceConfig or builds the mismatch error by way of
 * family_name() and group(). The order of DeviceConfig::Variant matters throughout: kind() casts
 * the index and group() uses it to look up a table, so both depend on it. The normalising
 * functions return new lists and leave their input unchanged.
 */
#include "daemon/src/device/config.h"

#include <algorithm>
#include <string>
#include <type_traits>

namespace tessard::device {

std::vector<std::uint32_t> default_output_curve() {
    // Iterators do not convert to uint32_t, so the braces select the iterator-pair constructor and
    // copy all six points.
    return {DEFAULT_OUTPUT_CURVE.begin(), DEFAULT_OUTPUT_CURVE.end()};
}

namespace {

// Pass nullopt, not 0, for a pedal without a force setting: the two compare unequal.
PedalChannel pedal_channel(std::uint32_t top_dz, std::optional<std::uint32_t> max_force) {
    PedalChannel c;
    c.top_dz = top_dz;
    c.bottom_dz = 5;
    c.filter_level = 20;
    c.max_force = max_force;
    c.output_curve_preset = 0;
    c.output_curve = default_output_curve();
    return c;
}

template <class T>
Result<const T*> expect(const DeviceConfig& config, const char* what) {
    // The pointer stays valid only while `config` lives and keeps holding the same alternative.
    if (const T* record = config.get_if<T>()) return record;
    return Error("expected " + std::string(what) + " config, got " +
                 std::string(config.family_name()));
}

} // namespace

PedalsConfig PedalsConfig::make_default() {
    PedalsConfig p;
    p.throttle = pedal_channel(5, std::nullopt);
    p.brake = pedal_channel(0, 60);
    p.clutch = pedal_channel(5, std::nullopt);
    return p;
}

PedalsConfig PedalsConfig::default_with_dac() {
    PedalsConfig p = make_default();
    // make_default() leaves dac absent, so it must be given an empty list before the loop can push
    // through it.
    p.dac = std::vector<DacChannel>{};
    for (DacSource source : {DacSource::throttle, DacSource::brake, DacSource::clutch})
        p.dac->push_back(DacChannel{source, true, false, 1474, 3521});
    return p;
}

HandbrakeConfig HandbrakeConfig::make_default() {
    HandbrakeConfig h;
    h.max_force = 5;
    h.bottom_dz = 5;
    h.filter_level = 20;
    h.button_trigger = 5;
    h.output_curve_preset = 0;
    h.output_curve = default_output_curve();
    return h;
}

HandbrakeConfig HandbrakeConfig::default_with_dac() {
    HandbrakeConfig h = make_default();
    h.dac = HandbrakeDac{true, false, 1370, 3273};
    return h;
}

ButtonBoxConfig ButtonBoxConfig::make_default() {
    ButtonBoxConfig b;
    b.brightness = 30;
    b.colors.assign(kButtonBoxColorCount, Rgb{148, 0, 211});
    b.slot_index = kNoSlot;
    return b;
}

WheelHubConfig WheelHubConfig::make_default() { return WheelHubConfig{1, true, 5}; }

HapticsConfig HapticsConfig::make_default() {
    HapticsConfig h;
    h.channels.assign(DEFAULT_HAPTICS_CHANNELS.begin(), DEFAULT_HAPTICS_CHANNELS.end());
    return h;
}

// Values follow the member order enabled, led_count, reversed, brightness. Swapping the two
// numeric members in the struct would still compile but exchange 40 and 255.
LedPortConfig LedPortConfig::make_default() { return LedPortConfig{true, 40, false, 255}; }

LedControllerConfig LedControllerConfig::make_default() {
    LedControllerConfig l;
    l.ports.assign(kLedPortCount, LedPortConfig::make_default());
    return l;
}

// kind() reads the variant index as the ConfigKind number.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ConfigKind::haptics),
                                                       DeviceConfig::Variant>,
                             HapticsConfig>);
// ConfigKind::none must stay one past the last alternative, so adding a family to only one of the
// two lists stops the build here.
static_assert(std::variant_size_v<DeviceConfig::Variant> == static_cast<std::size_t>(ConfigKind::none));

ConfigKind DeviceConfig::kind() const { return static_cast<ConfigKind>(value.index()); }

DeviceGroup DeviceConfig::group() const {
    // A cast would not do, because DeviceGroup has the shifter at 4: variant index 4 is haptics,
    // whose group number is 5. Keep the entries in Variant order.
    static constexpr DeviceGroup groups[] = {
        DeviceGroup::pedals,     DeviceGroup::handbrake, DeviceGroup::button_box,
        DeviceGroup::wheel_hub,  DeviceGroup::haptics,   DeviceGroup::led_controller,
    };
    return groups[value.index()];
}

std::string_view DeviceConfig::family_name() const { return display_name(group()); }

Result<const PedalsConfig*> DeviceConfig::as_pedals() const {
    return expect<PedalsConfig>(*this, "pedals");
}
Result<const HandbrakeConfig*> DeviceConfig::as_handbrake() const {
    return expect<HandbrakeConfig>(*this, "handbrake");
}
Result<const ButtonBoxConfig*> DeviceConfig::as_button_box() const {
    return expect<ButtonBoxConfig>(*this, "button box");
}
Result<const WheelHubConfig*> DeviceConfig::as_wheel_hub() const {
    return expect<WheelHubConfig>(*this, "wheel hub");
}
Result<const HapticsConfig*> DeviceConfig::as_haptics() const {
    return expect<HapticsConfig>(*this, "haptics");
}
Result<const LedControllerConfig*> DeviceConfig::as_led_controller() const {
    return expect<LedControllerConfig>(*this, "LED controller");
}

std::vector<HapticsChannel> normalize_haptics_channels(const std::vector<HapticsChannel>& channels) {
    std::vector<HapticsChannel> out;
    out.reserve(kHapticsChannelCount);
    bool claimed[4] = {}; // indexed by FanPosition; [0] (none) is never claimed
    for (std::size_t pos = 0; pos < kHapticsChannelCount; ++pos) {
        const HapticsChannel& taken =
            pos < channels.size() ? channels[pos] : DEFAULT_HAPTICS_CHANNELS[pos];
        HapticsChannel c;
        c.amplitude = std::min<std::uint32_t>(taken.amplitude, 100);
        c.actuator = taken.actuator;
        c.intensity = taken.intensity;
        c.fan = FanPosition::none;
        // The number may lie outside the enum, since values from files or devices are kept as they
        // come. The fan < 4 test below must therefore precede claimed[fan].
        const auto fan = static_cast<std::size_t>(taken.fan);
        // Channels 5 and 6 never drive a fan; each position goes to the lowest channel asking.
        if (pos < 4 && taken.actuator == ActuatorType::fan && taken.fan != FanPosition::none &&
            fan < 4 && !claimed[fan]) {
            // If channels 1 and 2 are both fans asking for left, channel 1 gets it and channel 2
            // ends with none but stays a fan. A channel with another actuator claims nothing, so
            // its position remains free for a later one.
            claimed[fan] = true;
            c.fan = taken.fan;
        }
        out.push_back(c);
    }
    return out;
}

std::vector<LedPortConfig> normalize_led_ports(const std::vector<LedPortConfig>& ports) {
    std::vector<LedPortConfig> out;
    out.reserve(kLedPortCount);
    for (std::size_t pos = 0; pos < kLedPortCount; ++pos) {
        if (pos < ports.size()) {
            LedPortConfig p = ports[pos];
            p.led_count = std::min<std::uint32_t>(p.led_count, 100);
            p.brightness = std::min<std::uint32_t>(p.brightness, 255);
            out.push_back(p);
        } else {
            // Missing ports come back enabled, not dark: a one-port list gains three default
            // ports, and an empty list equals the controller's default.
            out.push_back(LedPortConfig::make_default());
        }
    }
    return out;
}

} // namespace tessard::device
