// The service's device-access replies and a firmware entry, as the settings tests script them (and
// the English catalogue of the app's test support).
#pragma once

#include "app/core/tessard_connection.h"
#include "app/tests/support/language.h"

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

inline v1::FirmwareInfo firmwareInfo(const std::string& model, const std::string& name,
                                     quint32 current, quint32 latest, bool update,
                                     bool bootloader = false) {
  v1::FirmwareInfo i;
  i.set_model_id(model);
  i.set_display_name(name);
  i.set_current_version(current);
  i.set_latest_version(latest);
  i.set_update_available(update);
  i.set_in_bootloader(bootloader);
  return i;
}

}  // namespace tessard::app::test
