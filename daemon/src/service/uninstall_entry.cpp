/*
 * Reads the stored version and writes only when it differs; a missing key ends the call quietly,
 * and the log line appears only after a successful write.
 */
#include "daemon/src/service/uninstall_entry.h"

namespace tessard::service {

void sync_uninstall_version(platform::Registry& registry, const std::string& version,
                            const std::function<void(const std::string&)>& log) {
    auto key = registry.open_current_user(kUninstallKey);
    if (!key) return;
    std::string old = platform::registry_value_text(key->read("DisplayVersion"));
    if (old == version) return;
    if (key->write_string("DisplayVersion", version))
        log("[tessardd] uninstall entry version " + old + " -> " + version);
}

} // namespace tessard::service
