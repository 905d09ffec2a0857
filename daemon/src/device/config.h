// Device configuration records: the service's own form of one device's settings.
//
// Plain values: copied, compared field by field (absent != empty list != 0; list order counts)
// and never shared. Value-initialising a record (`PedalsConfig{}`) gives all zeros, false and
// empty lists; the device defaults come from the `make_default()` / `default_with_dac()`
// constructors. Values read from files or devices are kept as they come; only configurations
// arriving from the app are clamped (config_from_proto in config_proto.h).
#pragma once

#include "base/result.h"
#include "daemon/src/device/catalogue_enums.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace tessard::device {

// Enums: one byte each; numbers equal those of the wire enums of the same names.
enum class DacSource : std::uint8_t { throttle = 0, brake = 1, clutch = 2 };
enum class ActuatorType : std::uint8_t { erm = 0, linear_motor = 1, transducer = 2, fan = 3 };
enum class Intensity : std::uint8_t { quiet = 0, strong = 1 };
enum class FanPosition : std::uint8_t { none = 0, left = 1, center = 2, right = 3 };

// The six-point curve every default record starts from.
inline constexpr std::array<std::uint32_t, 6> DEFAULT_OUTPUT_CURVE{0, 20, 40, 60, 80, 100};
std::vector<std::uint32_t> default_output_curve(); // a fresh copy of DEFAULT_OUTPUT_CURVE

struct PedalChannel {
    std::uint32_t top_dz = 0;
    std::uint32_t bottom_dz = 0;
    std::uint32_t filter_level = 0;
    std::optional<std::uint32_t> max_force; // absent for pedals without a force setting
    std::uint32_t output_curve_preset = 0;
    std::vector<std::uint32_t> output_curve; // six points in every default; any length accepted

    bool operator==(const PedalChannel&) const = default;
};

// One analogue output of a DAC pedal set (12-bit output range on the device).
struct DacChannel {
    DacSource source = DacSource::throttle;
    bool enable = false;
    bool invert = false;
    std::uint32_t val_min = 0;
    std::uint32_t val_max = 0;

    bool operator==(const DacChannel&) const = default;
};

struct PedalsConfig {
    PedalChannel throttle;
    PedalChannel brake;
    PedalChannel clutch;
    std::optional<std::vector<DacChannel>> dac; // absent for pedal sets without a DAC

    // throttle/clutch: top_dz 5, bottom_dz 5, filter 20, no max_force; brake: top_dz 0,
    // bottom_dz 5, filter 20, max_force 60; curves DEFAULT_OUTPUT_CURVE, presets 0; dac absent.
    static PedalsConfig make_default();
    // make_default() with three DAC channels (throttle, brake, clutch), enabled, not inverted,
    // range 1474..3521.
    static PedalsConfig default_with_dac();

    bool operator==(const PedalsConfig&) const = default;
};

struct HandbrakeDac {
    bool enable = false;
    bool invert = false;
    std::uint32_t val_min = 0;
    std::uint32_t val_max = 0;

    bool operator==(const HandbrakeDac&) const = default;
};

struct HandbrakeConfig {
    std::uint32_t max_force = 0;
    std::uint32_t bottom_dz = 0;
    std::uint32_t filter_level = 0;
    std::uint32_t button_trigger = 0;
    std::uint32_t output_curve_preset = 0;
    std::vector<std::uint32_t> output_curve;
    std::optional<HandbrakeDac> dac; // absent for handbrakes without a DAC

    // max_force 5, bottom_dz 5, filter 20, button_trigger 5, curve DEFAULT_OUTPUT_CURVE, no dac.
    static HandbrakeConfig make_default();
    // make_default() with dac enabled, not inverted, range 1370..3273.
    static HandbrakeConfig default_with_dac();

    bool operator==(const HandbrakeConfig&) const = default;
};

// One button light colour.
struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    bool operator==(const Rgb&) const = default;
};

inline constexpr std::uint8_t kNoSlot = 255;
inline constexpr std::size_t kButtonBoxColorCount = 29;

struct ButtonBoxConfig {
    std::uint32_t brightness = 0; // percent; colours are scaled by it when sent to the device
    std::vector<Rgb> colors;      // one per button light
    // On-board profile slot this configuration is in; kNoSlot (255) = the default profile.
    // Runtime state only: not written to profile files.
    std::uint8_t slot_index = kNoSlot;

    // brightness 30, 29 colours (148, 0, 211), slot_index 255.
    static ButtonBoxConfig make_default();

    bool operator==(const ButtonBoxConfig&) const = default;
};

struct WheelHubConfig {
    std::uint32_t mode = 0; // 1..9 after config_from_proto
    bool led_state = false;
    std::uint32_t led_brightness = 0; // 1..5 after config_from_proto

    // mode 1, led_state true, led_brightness 5.
    static WheelHubConfig make_default();

    bool operator==(const WheelHubConfig&) const = default;
};

struct HapticsChannel {
    std::uint32_t amplitude = 0; // percent, 0..100 after normalisation
    ActuatorType actuator = ActuatorType::erm;
    Intensity intensity = Intensity::quiet;
    FanPosition fan = FanPosition::none; // meaningful only when actuator is fan

    bool operator==(const HapticsChannel&) const = default;
};

inline constexpr std::size_t kHapticsChannelCount = 6;

// Channel i of the device is element i-1. Also the fill for missing channels.
inline constexpr std::array<HapticsChannel, kHapticsChannelCount> DEFAULT_HAPTICS_CHANNELS{{
    {100, ActuatorType::erm, Intensity::quiet, FanPosition::none},
    {100, ActuatorType::erm, Intensity::quiet, FanPosition::none},
    {100, ActuatorType::erm, Intensity::quiet, FanPosition::none},
    {100, ActuatorType::erm, Intensity::quiet, FanPosition::none},
    {100, ActuatorType::linear_motor, Intensity::quiet, FanPosition::none},
    {100, ActuatorType::transducer, Intensity::quiet, FanPosition::none},
}};

struct HapticsConfig {
    std::vector<HapticsChannel> channels; // six after normalisation; channel i = element i-1

    // The six channels of DEFAULT_HAPTICS_CHANNELS.
    static HapticsConfig make_default();

    bool operator==(const HapticsConfig&) const = default;
};

struct LedPortConfig {
    bool enabled = false;
    std::uint32_t led_count = 0; // 0..100 after normalisation
    bool reversed = false;
    std::uint32_t brightness = 0; // 0..255 after normalisation

    // enabled, 40 LEDs, not reversed, brightness 255.
    static LedPortConfig make_default();

    bool operator==(const LedPortConfig&) const = default;
};

inline constexpr std::size_t kLedPortCount = 4;

struct LedControllerConfig {
    std::vector<LedPortConfig> ports; // four after normalisation; port i = element i-1

    // Four ports, each LedPortConfig::make_default().
    static LedControllerConfig make_default();

    bool operator==(const LedControllerConfig&) const = default;
};

// One device's configuration: exactly one of six family records. Equal when the same variant
// holds equal records.
struct DeviceConfig {
    using Pedals = PedalsConfig;
    using Handbrake = HandbrakeConfig;
    using ButtonBox = ButtonBoxConfig;
    using WheelHub = WheelHubConfig;
    using Haptics = HapticsConfig;
    using LedController = LedControllerConfig;
    // Alternatives in this order; index() matches ConfigKind 0..5.
    using Variant = std::variant<PedalsConfig, HandbrakeConfig, ButtonBoxConfig, WheelHubConfig,
                                 HapticsConfig, LedControllerConfig>;

    Variant value;

    DeviceConfig() = default; // a default pedal record (all zeros); prefer constructing from one
    DeviceConfig(PedalsConfig c) : value(std::move(c)) {}
    DeviceConfig(HandbrakeConfig c) : value(std::move(c)) {}
    DeviceConfig(ButtonBoxConfig c) : value(std::move(c)) {}
    DeviceConfig(WheelHubConfig c) : value(std::move(c)) {}
    DeviceConfig(HapticsConfig c) : value(std::move(c)) {}
    DeviceConfig(LedControllerConfig c) : value(std::move(c)) {}

    ConfigKind kind() const;              // never ConfigKind::none
    DeviceGroup group() const;            // the family's group
    std::string_view family_name() const; // display name of group(): "Pedals" .. "LedController"

    template <class T> bool holds() const { return std::holds_alternative<T>(value); }
    template <class T> const T* get_if() const { return std::get_if<T>(&value); }
    template <class T> T* get_if() { return std::get_if<T>(&value); }

    // The record of the accessor's own variant, or the error "expected pedals config, got
    // Handbrake" (family name of the variant found). The pointer points into this value.
    Result<const PedalsConfig*> as_pedals() const;                  // "expected pedals config, got {}"
    Result<const HandbrakeConfig*> as_handbrake() const;            // "expected handbrake config, got {}"
    Result<const ButtonBoxConfig*> as_button_box() const;           // "expected button box config, got {}"
    Result<const WheelHubConfig*> as_wheel_hub() const;             // "expected wheel hub config, got {}"
    Result<const HapticsConfig*> as_haptics() const;                // "expected haptics config, got {}"
    Result<const LedControllerConfig*> as_led_controller() const;   // "expected LED controller config, got {}"

    bool operator==(const DeviceConfig&) const = default;
};

// Exactly six channels: element i of the input when present, else DEFAULT_HAPTICS_CHANNELS[i];
// amplitude at most 100; a fan position survives only on channels 1..4, with actuator fan, not
// none, and not already kept by a lower channel (else none, actuator kept). Extra input dropped.
std::vector<HapticsChannel> normalize_haptics_channels(const std::vector<HapticsChannel>& channels);

// Exactly four ports: element i of the input with led_count at most 100 and brightness at most
// 255, else LedPortConfig::make_default(). Extra input dropped.
std::vector<LedPortConfig> normalize_led_ports(const std::vector<LedPortConfig>& ports);

} // namespace tessard::device
