// Pedal sets: three axes (throttle, brake, clutch); the DAC model adds three analogue outputs.
// Codec kinds pedals and pedals_dac, input layout pedals.
#pragma once

#include "daemon/src/device/families/family_codec.h"

#include <cstdint>
#include <optional>
#include <span>

namespace tessard::device {

// Channel ids of the axis reports.
inline constexpr std::uint8_t kThrottleChannelId = 1;
inline constexpr std::uint8_t kBrakeChannelId = 2;
inline constexpr std::uint8_t kClutchChannelId = 3;

// Defaults of a DAC block missing from a short pedals reply.
inline constexpr std::uint32_t kMissingDacValMin = 1474;
inline constexpr std::uint32_t kMissingDacValMax = 3521;

// From a reply of at least 31 bytes, else "device: config reply too short"; `with_dac` reads the
// three analogue outputs too, with defaults for blocks the reply cuts off.
Result<PedalsConfig> parse_pedals_reply(std::span<const std::uint8_t> reply, bool with_dac);

// One 53-byte axis report (channel 1 throttle, 2 brake, 3 clutch).
Report encode_pedal_channel(std::uint8_t channel_id, const PedalChannel& channel);

// From an input report of at least 15 bytes, else none.
std::optional<PedalsInput> parse_pedals_input(std::span<const std::uint8_t> report);

namespace families {
extern const InputFormat pedals_input;
extern const FamilyCodec pedals;
extern const FamilyCodec pedals_dac;
} // namespace families

} // namespace tessard::device
