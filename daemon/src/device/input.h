// Input reports: the parsed, device-independent input of one device, and the parsers that turn
// a device's input report into it.
//
// The parsers are pure and allocate nothing; read_input reads into a stack buffer, so polling a
// device costs no allocation per report.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "base/result.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/device/hid_backend.h"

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

// Parsers per layout: `report` is exactly the bytes one read returned. A report shorter than
// the layout's minimum, or failing its id check, gives none.
std::optional<PedalsInput> parse_pedals_input(std::span<const std::uint8_t> report);       // >= 15 bytes
std::optional<HandbrakeInput> parse_handbrake_input(std::span<const std::uint8_t> report); // >= 6 bytes
std::optional<ButtonBoxInput> parse_button_box_input(std::span<const std::uint8_t> report); // >= 5 bytes
// >= 13 bytes with id 1; mode, LED state and brightness only from >= 19 bytes (else 0/false/0).
std::optional<WheelHubInput> parse_wheel_hub_input(std::span<const std::uint8_t> report);
std::optional<ShifterInput> parse_shifter_input(std::span<const std::uint8_t> report); // >= 2 bytes

// The parser of `layout`; InputLayout::none never yields a sample.
std::optional<InputSample> parse_input(InputLayout layout, std::span<const std::uint8_t> report);

// Reads the device's newest input: one read waiting at most `timeout_ms`, then reads with
// time-out 0 until the queue is empty. The sample of the newest report that parses wins;
// reports that do not parse are skipped. Any read error is returned and the candidate is lost.
Result<std::optional<InputSample>> read_input(HidHandle& handle, InputLayout layout, std::int32_t timeout_ms);

} // namespace tessard::device
