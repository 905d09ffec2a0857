// Small enums of the device catalogue. They live apart from catalogue.h because the
// configuration records need DeviceGroup and ConfigKind too, and the catalogue needs the records.
// Include "daemon/src/device/catalogue.h" rather than this file.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessard::device {

// Device family. The numbers are fixed; the wire text goes to the app, the display name into
// error texts ("expected pedals config, got WheelHub").
enum class DeviceGroup : std::uint8_t {
    pedals = 0,
    handbrake = 1,
    button_box = 2,
    wheel_hub = 3,
    shifter = 4,
    haptics = 5,
    led_controller = 6,
};

// "pedals", "handbrake", "button_box", "wheel_hub", "shifter", "haptics", "led_controller".
std::string_view wire_text(DeviceGroup group);
// "Pedals", "Handbrake", "ButtonBox", "WheelHub", "Shifter", "Haptics", "LedController".
std::string_view display_name(DeviceGroup group);

// Which DeviceConfig variant a model uses; none for a model without configuration (the shifter).
enum class ConfigKind : std::uint8_t {
    pedals = 0,
    handbrake = 1,
    button_box = 2,
    wheel_hub = 3,
    haptics = 4,
    led_controller = 5,
    none = 6,
};

// How a model's input reports are parsed; none for models without input reports.
enum class InputLayout : std::uint8_t {
    pedals = 0,
    handbrake = 1,
    button_box = 2,
    wheel_hub = 3,
    shifter = 4,
    none = 5,
};

// Report encoding family the supervisor uses for a model.
enum class CodecKind : std::uint8_t {
    pedals = 0,
    pedals_dac = 1,
    handbrake = 2,
    handbrake_dac = 3,
    button_box = 4,
    led_controller = 5,
    wheel_hub = 6,
    haptics = 7,
    shifter = 8,
};

// Lower-case names for logs and test output ("pedals_dac", "none", ...).
std::string_view to_string(ConfigKind kind);
std::string_view to_string(InputLayout layout);
std::string_view to_string(CodecKind codec);

} // namespace tessard::device
