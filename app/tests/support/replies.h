#pragma once
// The service's short answers as tests script them on the fake connection:
//
//   fake.setReply(TessardMethod::ApplyConfig, test::command(true));
//   fake.setReply(TessardMethod::ListProfiles, test::profiles({"Default Profile", "race"}));

#include "proto/tessard.pb.h"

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

}  // namespace tessard::app::test
