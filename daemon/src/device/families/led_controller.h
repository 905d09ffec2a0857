// The LED controller: four LED strip ports, one report each, and a test report that plays a
// pattern on one port. Codec kind led_controller; it sends no input reports.
#pragma once

#include "daemon/src/device/families/family_codec.h"

#include <cstdint>
#include <span>

namespace tessard::device {

// From a reply of at least 17 bytes, else "device: config reply too short"; the ports are
// normalised (normalize_led_ports).
Result<LedControllerConfig> parse_led_controller_reply(std::span<const std::uint8_t> reply);

namespace families {
extern const FamilyCodec led_controller;
} // namespace families

} // namespace tessard::device
