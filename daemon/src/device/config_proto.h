// Conversion between DeviceConfig and the wire message tessard.v1.DeviceConfig.
//
// config_to_proto copies and never clamps. config_from_proto is the gate for configurations
// arriving from the app: it refuses a message without `kind` or a pedal set missing an axis
// (callers answer "missing or invalid config"), and clamps or replaces out-of-range values of
// the button box, wheel hub, haptics box and LED controller, completing their channel and port
// lists. Pedal and handbrake values pass unchanged.
#pragma once

#include "daemon/src/device/config.h"
#include "proto/tessard.pb.h"

#include <optional>

namespace tessard::device {

// The equal wire message; `kind` is always set. A present empty pedal `dac` list goes out as an
// empty repeated field, like an absent one.
tessard::v1::DeviceConfig config_to_proto(const DeviceConfig& config);

// The internal configuration with clamping and normalisation applied, or none for an unset
// `kind` or a pedal set without all three axes. An empty wire pedal `dac` list becomes absent.
std::optional<DeviceConfig> config_from_proto(const tessard::v1::DeviceConfig& message);

} // namespace tessard::device
