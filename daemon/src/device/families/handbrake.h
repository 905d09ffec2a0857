// Handbrakes: one lever; the DAC model adds an analogue output. Codec kinds handbrake and
// handbrake_dac, input layout handbrake.
#pragma once

#include "daemon/src/device/families/family_codec.h"

#include <cstdint>
#include <optional>
#include <span>

namespace tessard::device {

// From a reply of at least 11 bytes (without analogue output) or 21 bytes (with it), else
// "device: config reply too short".
Result<HandbrakeConfig> parse_handbrake(std::span<const std::uint8_t> reply);
Result<HandbrakeConfig> parse_handbrake_dac(std::span<const std::uint8_t> reply);

// One 53-byte handbrake report, the analogue output included or left at 0.
Report encode_handbrake(const HandbrakeConfig& config, bool with_dac);

// From an input report of at least 6 bytes, else none.
std::optional<HandbrakeInput> parse_handbrake_input(std::span<const std::uint8_t> report);

namespace families {
extern const InputFormat handbrake_input;
extern const FamilyCodec handbrake;
extern const FamilyCodec handbrake_dac;
} // namespace families

} // namespace tessard::device
