// The verified download: the one way the service brings executable content onto the machine.
// One release file is streamed into `dest` through SHA-256, with progress, and accepted only
// when its digest matches and its Ed25519 signature over the bytes read back from disk verifies.
#pragma once

#include "base/result.h"
#include "daemon/src/ota/https.h"
#include "daemon/src/ota/manifest.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace tessard::ota {

// Receives fractions 0.0..1.0 in order, one per received chunk, only when the response announced
// a non-zero length. It must not block for long (forward to an unbounded queue); it is called on
// the downloading thread.
using ProgressSink = std::function<void(double)>;

// The bounds callers give: no device's flash holds more than an image of kMaxFirmwareImageBytes,
// and kMaxUpdatePackageBytes is far above any release package.
inline constexpr std::uint64_t kMaxFirmwareImageBytes = std::uint64_t(16) << 20;
inline constexpr std::uint64_t kMaxUpdatePackageBytes = std::uint64_t(1) << 30;

// Steps, in order: create the parent folders (a failure shows at file creation); GET `url`
// ("download {url}" over the client's error); a status 400..599 fails with the client's status
// text and leaves `dest` untouched; create a temporary file of this call's own beside `dest`
// (system error text); stream every chunk into the digest and that file ("read download chunk"
// over the client's error); compare with `sha256` trimmed and lower-cased ("sha256 mismatch:
// expected {}, got {}"); read the file back through its own descriptor, block by block into the
// signature check ("signature verification failed" over verify_signature's error); rename the
// file over `dest`. A failure after the file was created still renames it over `dest`, as far as
// it was written; nothing is removed. Except past `max_bytes`: a body announced longer, or whose
// bytes received pass it, fails with "download larger than {max_bytes}" (byte_size_text); the
// transfer stops, nothing past the bound is written, the temporary file is removed and `dest` is
// left as it was. Calls for the same `dest` never write each other's file: the last one to end
// leaves its file there. Blocking; `cancel` ends it with "download cancelled".
// Inside the shared temporary fallback of the firmware cache the folder is made private (0700)
// and files are created without following links.
Status download_verified(const Artifact& artifact, const std::filesystem::path& dest, std::uint64_t max_bytes,
                         const ProgressSink& progress = {}, const CancelToken& cancel = CancelToken());

// The same, handing out the bytes the signature was checked over: a caller that uses them at
// once (a firmware image to flash) never reads `dest` again, where another call may have put
// its own file meanwhile. download_verified holds none of the file in memory.
Result<std::string> download_verified_bytes(const Artifact& artifact, const std::filesystem::path& dest,
                                            std::uint64_t max_bytes, const ProgressSink& progress = {},
                                            const CancelToken& cancel = CancelToken());

// The whole file, opened without following a final symbolic link (for reading cached images).
Result<std::string> read_file_no_follow(const std::filesystem::path& path);

} // namespace tessard::ota
