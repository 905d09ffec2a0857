// The text of a profile file: one DeviceConfig as a TOML document.
//
// Writing is byte-exact and depends on nothing but the configuration: the top-level `group`
// tag first, then the record's keys in field order; every nested record gets its own [key]
// section, every element of a list of records its own [[key]] section (an empty list stays a
// `key = []` line in its holder's section); one empty line between sections and one final line
// feed. Arrays of two or more elements take one line per element, indented by four spaces,
// each followed by a comma. Left out: a pedal axis's top_dz when 0 and max_force when absent,
// an absent dac, and always the button box's slot_index.
//
// Reading takes any valid TOML 1.1 form of the same data. Fields are found by exact key (unknown
// keys skipped) or, for nested records, by position in an array. Nothing is clamped or
// normalised; integers must fit their field and are never taken from floats, strings or
// booleans. Failures carry fixed texts such as "missing field `bottom_dz`",
// "invalid type: floating point `2.5`, expected u32" or
// "unknown variant `Pedals`, expected one of `pedals`, ...", naming only the innermost value.
#pragma once

#include "base/result.h"
#include "daemon/src/device/config.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tessard::device {

// The profile text of `config`. Never fails.
std::string config_to_toml(const DeviceConfig& config);

// The most parts a key or table name may have, and the deepest arrays and inline tables may
// nest, in a profile text; a text past either is refused before it is parsed ("a key has more
// than 64 parts (line 3)", "values nest more than 64 levels deep (line 9)").
inline constexpr std::size_t kMaxProfileNesting = 64;

// The configuration held by a profile text, or the first reading error. A button box read from
// a file always has slot_index kNoSlot.
Result<DeviceConfig> config_from_toml(std::string_view text);

} // namespace tessard::device
