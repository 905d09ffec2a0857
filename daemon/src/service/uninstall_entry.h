// Keeps the installer's entry in the list of installed programs at the running version:
// updates swap folders and would otherwise leave the first installed version showing.
#pragma once

#include "platform/registry.h"

#include <functional>
#include <string>

namespace tessard::service {

inline constexpr char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QuendralTessard";

// Never fails and never creates the entry; logs one line when it corrected the value.
void sync_uninstall_version(platform::Registry& registry, const std::string& version,
                            const std::function<void(const std::string&)>& log);

} // namespace tessard::service
