// The wheel hub: buttons, a mode and LEDs. It answers no configuration request: its settings come
// with its input reports. Codec kind and input layout wheel_hub.
#pragma once

#include "daemon/src/device/families/family_codec.h"

#include <cstdint>
#include <optional>
#include <span>

namespace tessard::device {

inline constexpr std::uint8_t kWheelHubOutputReportId = 0x02;
inline constexpr std::uint8_t kWheelHubStateReportId = 0x01;

// From a wheel hub input report of at least 19 bytes with id 1, else none; mode outside 1..9
// reads as 1, brightness 0 as 1 and above 5 as 5.
std::optional<WheelHubConfig> parse_wheel_hub_state(std::span<const std::uint8_t> report);

// From at least 13 bytes with id 1, else none; mode, LED state and brightness only from at
// least 19 bytes (else 0/false/0), as reported.
std::optional<WheelHubInput> parse_wheel_hub_input(std::span<const std::uint8_t> report);

namespace families {
extern const InputFormat wheel_hub_input;
extern const FamilyCodec wheel_hub;
} // namespace families

} // namespace tessard::device
