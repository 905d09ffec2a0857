// Fetching the two manifests. Every call asks the server anew; nothing is cached.
//
// Errors, outermost: "fetch manifest {url}" (or "fetch firmware manifest {url}") when the address
// is unusable or sending fails; the bare status text for 400..599; "parse manifest" (or "parse
// firmware manifest") when the body cannot be read or is no valid document. A manifest is a few
// KB: a body past kMaxManifestBytes is one that cannot be read, over "manifest larger than
// 4 MiB", and its transfer stops there. Blocking.
#pragma once

#include "base/result.h"
#include "daemon/src/ota/https.h"
#include "daemon/src/ota/manifest.h"

#include <cstdint>
#include <string_view>

namespace tessard::ota {

inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t(4) << 20;

// From update_manifest_url() / firmware_manifest_url().
Result<Manifest> fetch_manifest(const CancelToken& cancel = CancelToken());
Result<FirmwareManifest> fetch_firmware_manifest(const CancelToken& cancel = CancelToken());

// The same from a given address.
Result<Manifest> fetch_manifest_from(std::string_view url, const CancelToken& cancel = CancelToken());
Result<FirmwareManifest> fetch_firmware_manifest_from(std::string_view url, const CancelToken& cancel = CancelToken());

} // namespace tessard::ota
