// Report bytes as text, for scenarios, commands and logs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessard::sim::scenario {

// "01 0a ff", "010aff" or "01:0a:ff": bytes in hexadecimal, blanks or colons between bytes
// optional. None for an odd digit count, a separator inside a byte or any other character.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

// Lower-case hexadecimal, `separator` between bytes ('\0': none).
std::string hex_text(std::span<const std::uint8_t> bytes, char separator = ' ');

// A 16-bit number as four lower-case hexadecimal digits ("04d8"), as USB ids are written.
std::string hex4(std::uint16_t v);

} // namespace tessard::sim::scenario
