// The parsed, device-independent input of one device. Each family's input report layout and its
// parser are in its module (families/<family>.h); parse_input and read_input are in codec.h.
#pragma once

#include <cstdint>
#include <variant>

namespace tessard::device {

struct PedalsInput {
    std::uint16_t throttle = 0;
    std::uint16_t brake = 0;
    std::uint16_t clutch = 0;
    std::uint16_t throttle_raw = 0; // raw sensor values, what calibration looks at
    std::uint16_t brake_raw = 0;
    std::uint16_t clutch_raw = 0;
    bool operator==(const PedalsInput&) const = default;
};

struct HandbrakeInput {
    bool button = false; // the handbrake's button output is active
    std::uint16_t value = 0;
    std::uint16_t value_raw = 0;
    bool operator==(const HandbrakeInput&) const = default;
};

struct ButtonBoxInput {
    std::uint32_t buttons = 0; // bit 0 = first button
    bool operator==(const ButtonBoxInput&) const = default;
};

struct WheelHubInput {
    std::uint64_t buttons_low = 0;  // button bits 0..63
    std::uint32_t buttons_high = 0; // button bits 64..95
    std::uint8_t mode = 0;          // as reported, not limited to the configurable range
    bool led_state = false;
    std::uint8_t led_brightness = 0; // as reported
    bool operator==(const WheelHubInput&) const = default;
};

struct ShifterInput {
    std::uint8_t gear = 0; // 0 neutral, 1..8 engaged gear
    bool button_a = false;
    bool button_b = false;
    bool operator==(const ShifterInput&) const = default;
};

// One device's latest input: exactly one of five kinds. "No sample" is an empty optional.
// Equal when the same kind holds equal fields.
struct InputSample {
    using Pedals = PedalsInput;
    using Handbrake = HandbrakeInput;
    using ButtonBox = ButtonBoxInput;
    using WheelHub = WheelHubInput;
    using Shifter = ShifterInput;
    using Variant = std::variant<PedalsInput, HandbrakeInput, ButtonBoxInput, WheelHubInput, ShifterInput>;

    Variant value;

    InputSample() = default;
    InputSample(PedalsInput v) : value(v) {}
    InputSample(HandbrakeInput v) : value(v) {}
    InputSample(ButtonBoxInput v) : value(v) {}
    InputSample(WheelHubInput v) : value(v) {}
    InputSample(ShifterInput v) : value(v) {}

    template <class T> bool holds() const { return std::holds_alternative<T>(value); }
    template <class T> const T* get_if() const { return std::get_if<T>(&value); }

    bool operator==(const InputSample&) const = default;
};

} // namespace tessard::device
