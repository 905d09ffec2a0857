// The service's device-access replies, as the settings tests script them (with the English
// catalogue and the firmware entry of the app's test support).
#pragma once

#include "app/core/tessard_connection.h"
#include "app/tests/support/language.h"
#include "app/tests/support/replies.h"

#include <string>

namespace tessard::app::test {

inline v1::DeviceAccessStatus accessStatus(bool supported, bool enabled, bool canAuto,
                                           const std::string& command = {}) {
  v1::DeviceAccessStatus s;
  s.set_supported(supported);
  s.set_enabled(enabled);
  s.set_can_auto_enable(canAuto);
  s.set_manual_command(command);
  return s;
}

inline v1::DeviceAccessResult accessResult(bool ok, const std::string& error = {}) {
  v1::DeviceAccessResult r;
  r.set_ok(ok);
  r.set_error(error);
  return r;
}

}  // namespace tessard::app::test
