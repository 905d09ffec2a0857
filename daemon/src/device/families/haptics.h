// The haptics box: six channels of actuators (two of them bridge channels), configured in one
// report, and a test report that drives one channel briefly. Codec kind haptics; it sends no
// input reports.
#pragma once

#include "daemon/src/device/families/family_codec.h"

#include <cstdint>
#include <span>

namespace tessard::device {

// From a reply of at least 53 bytes, else "device: config reply too short"; the channels are
// normalised (normalize_haptics_channels).
Result<HapticsConfig> parse_haptics_reply(std::span<const std::uint8_t> reply);

namespace families {
extern const FamilyCodec haptics;
} // namespace families

} // namespace tessard::device
