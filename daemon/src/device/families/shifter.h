// The H-shifter: a gear and two buttons, nothing to configure. Codec kind and input layout
// shifter.
#pragma once

#include "daemon/src/device/families/family_codec.h"

#include <cstdint>
#include <optional>
#include <span>

namespace tessard::device {

// From an input report of at least 2 bytes, else none.
std::optional<ShifterInput> parse_shifter_input(std::span<const std::uint8_t> report);

namespace families {
extern const InputFormat shifter_input;
extern const FamilyCodec shifter;
} // namespace families

} // namespace tessard::device
