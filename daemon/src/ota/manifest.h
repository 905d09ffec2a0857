// The update manifest (newest release, one package per platform) and the firmware manifest
// (newest image per device model), read strictly from their JSON bodies.
//
// Reading rules: one JSON value with only JSON white space around it (a byte-order mark is
// refused); unknown keys are skipped; a known key twice in one record fails; null and wrong types
// fail; a record may also be an array of its values in field order, shortened only where the
// remaining fields are optional. Inside "artifacts" and "firmware" a repeated key is not an error:
// the later value wins. Lookups are exact and case-sensitive.
#pragma once

#include "base/result.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessard::ota {

// The platform key of this build's own packages. A build never picks another platform's package.
#if defined(_WIN32) && (defined(_M_X64) || defined(__x86_64__))
inline constexpr std::string_view kPlatformKey = "windows-x86_64";
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr std::string_view kPlatformKey = "linux-aarch64";
#else
inline constexpr std::string_view kPlatformKey = "unsupported";
#endif

struct Artifact {
    std::string url;
    std::string sha256;
    std::string signature;
    bool operator==(const Artifact&) const = default;
};

struct Manifest {
    std::string version;
    std::vector<std::string> changelog;
    std::map<std::string, Artifact> artifacts;

    // The package for kPlatformKey, or null.
    const Artifact* platform_artifact() const;
    const Artifact* artifact_for(std::string_view platform_key) const;
};

struct FirmwareRelease {
    std::string version;
    std::string url;
    std::string sha256;
    std::string signature;
    bool encrypted = false;
    bool operator==(const FirmwareRelease&) const = default;
};

struct FirmwareManifest {
    std::map<std::string, FirmwareRelease> firmware;

    const FirmwareRelease* release_for(std::string_view model_id) const;
};

// Read a complete response body. The error describes what was wrong and where; callers wrap it
// in "parse manifest" / "parse firmware manifest".
Result<Manifest> parse_manifest(std::string_view body);
Result<FirmwareManifest> parse_firmware_manifest(std::string_view body);

} // namespace tessard::ota
