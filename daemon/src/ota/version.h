// The running version, how a published version is judged newer, and the small text helpers the
// update and firmware code share: hexadecimal firmware versions and digest text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessard::ota {

// The service's own version.
inline constexpr std::string_view APP_VERSION = "3.1.4";

// Whether `published` (a manifest's "version") orders after APP_VERSION. Both are read as strict
// Semantic Versioning 2.0.0 texts (no trimming, no "v" prefix); build metadata breaks a tie that
// precedence leaves. When either text is no valid version, any text other than exactly "3.1.4"
// counts as newer, so a mistyped manifest still offers its release rather than hiding it.
bool is_newer_version(std::string_view published);

// Same comparison against an arbitrary current version (for tests and tools).
bool is_newer_version_than(std::string_view published, std::string_view current);

// A firmware version text as a 16-bit number: trimmed, any number of leading "0x" prefixes
// (lower-case x only), one optional "+", then hexadecimal digits of any case whose value fits
// 16 bits. None for anything else.
std::optional<std::uint16_t> parse_hex_u16(std::string_view text);

// Every byte as two lower-case hexadecimal digits, high nibble first.
std::string hex_lower(std::span<const unsigned char> bytes);
std::string hex_lower(std::string_view bytes);

// Removes Unicode white space from both ends of UTF-8 text (inner white space stays).
std::string_view trim_unicode_space(std::string_view text);

} // namespace tessard::ota
