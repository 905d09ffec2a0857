// The button box: 29 button lights in on-board profile slots. The device reports only its slot,
// so at connection the stored profile's colours are written to it. Codec kind and input layout
// button_box.
#pragma once

#include "daemon/src/device/families/family_codec.h"

#include <cstdint>
#include <optional>
#include <span>

namespace tessard::device {

// Slot from byte 1; brightness 30 and 29 colours (148, 0, 211): the device's colours are never
// read back. Fails with "device: config reply too short" below 2 bytes.
Result<ButtonBoxConfig> parse_button_box_reply(std::span<const std::uint8_t> reply);

// From an input report of at least 5 bytes, else none.
std::optional<ButtonBoxInput> parse_button_box_input(std::span<const std::uint8_t> report);

namespace families {
extern const InputFormat button_box_input;
extern const FamilyCodec button_box;
} // namespace families

} // namespace tessard::device
