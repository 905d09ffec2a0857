#pragma once
// The service's short answers as tests script them on the fake connection:
//
//   fake.setReply(TessardMethod::ApplyConfig, test::command(true));
//   fake.setReply(TessardMethod::ListProfiles, test::profiles({"Default Profile", "race"}));

#include "proto/tessard.pb.h"

#include <QtGlobal>

#include <initializer_list>
#include <string>

namespace tessard::app::test {

// A command's reply: done, or refused with the service's error text.
inline v1::CommandReply command(bool ok, const std::string& error = {}) {
  v1::CommandReply r;
  r.set_ok(ok);
  r.set_error(error);
  return r;
}

// The stored profiles by name, and the active one.
inline v1::ProfileList profiles(std::initializer_list<const char*> names, const char* active = "") {
  v1::ProfileList l;
  for (const char* n : names) l.add_names(n);
  l.set_active(active);
  return l;
}

// A device's firmware as the service lists it: versions, whether an update is published for it, and
// whether it waits in its bootloader.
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
