// The update check behind CheckForUpdate: fetch the update manifest and compare its version with
// the running one. The manifest's packages are not looked at: a newer release without a package
// for this platform still shows as available; only the update streams report that.
#pragma once

#include "base/result.h"

#include <string>
#include <vector>

namespace tessard::ota {

// The fields of the UpdateStatus reply.
struct UpdateStatus {
    bool available = false;
    std::string current_version;       // APP_VERSION
    std::string latest_version;        // the manifest's "version" as written
    std::vector<std::string> changelog; // as written, in order
};

// Fetches from update_manifest_url() with the manifest fetch's error texts. Blocking.
Result<UpdateStatus> check_for_update();

// The text of the UNAVAILABLE status the service answers: "update check failed: {outermost}".
std::string update_check_failure_text(const Error& e);

} // namespace tessard::ota
