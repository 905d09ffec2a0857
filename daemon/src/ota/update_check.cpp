/*
 * Turns a fetched manifest into an update status, or hands on the fetch error; since
 * is_newer_version decides availability, a version that does not parse counts as newer whenever
 * its text differs.
 */
#include "daemon/src/ota/update_check.h"

#include "daemon/src/ota/manifest_fetch.h"
#include "daemon/src/ota/version.h"

namespace tessard::ota {

Result<UpdateStatus> check_for_update() {
    auto manifest = fetch_manifest();
    if (!manifest) return std::move(manifest).error();
    UpdateStatus s;
    s.available = is_newer_version(manifest->version);
    s.current_version = std::string(APP_VERSION);
    s.latest_version = manifest->version;
    s.changelog = manifest->changelog;
    return s;
}

std::string update_check_failure_text(const Error& e) { return "update check failed: " + e.message(); }

} // namespace tessard::ota
