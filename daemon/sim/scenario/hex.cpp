/*
 * Converts bytes to hexadecimal text and back, refusing malformed text instead of guessing at it.
 */
#include "daemon/sim/scenario/hex.h"

namespace tessard::sim::scenario {

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    // Holds a byte's first digit until the second arrives; -1 means no byte is open. For "a5" it
    // becomes 10, then 10 << 4 | 5 gives 0xa5.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':') {
            if (high >= 0) return std::nullopt;
            continue;
        }
        const int v = (c >= '0' && c <= '9')   ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                               : -1;
        if (v < 0) return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    // Empty or blank text ends here with an empty vector, which is not a failure.
    return out;
}

std::string hex_text(std::span<const std::uint8_t> bytes, char separator) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        if (separator && !out.empty()) out += separator;
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

std::string hex4(std::uint16_t v) {
    // High byte first: 0x04d8 splits into 04 and d8.
    const std::uint8_t bytes[] = {std::uint8_t(v >> 8), std::uint8_t(v)};
    return hex_text(bytes, '\0');
}

} // namespace tessard::sim::scenario
