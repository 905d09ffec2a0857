// The scenario's optional "device_access" section scripts GetDeviceAccessStatus and
// EnableDeviceAccess, so the app's access forms and its enable flow run the same on any machine
// (without the section the service looks at this machine's real state: pkexec, the rule file).
//   "device_access": {
//     "supported": true, "enabled": false, "can_auto_enable": true,
//     "manual_command": "sudo ...",                 every key optional (default false / "")
//     "enable": {"ok": true, "error": "", "delay_ms": 500}   EnableDeviceAccess's answer after the
//   }                                                      delay; an ok answer turns the status enabled
#pragma once

#include "base/result.h"
#include "daemon/src/service/device_access_ops.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>

namespace tessard::sim {

// The scripted workers of `root`'s "device_access" section; nullopt without the section.
Result<std::optional<service::DeviceAccessWorkers>> scripted_device_access(const nlohmann::json& root);
// The same for the scenario file (empty path, or a file that is not JSON: nullopt, the scenario
// loader reports those).
Result<std::optional<service::DeviceAccessWorkers>> scripted_device_access(const std::filesystem::path& file);

} // namespace tessard::sim
