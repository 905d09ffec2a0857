// Handing a verified release package to the updater: unpack it beside the installation, start
// tessard-updater detached with the command line that tells it what to swap, and return. The
// caller then ends the service shortly afterwards; the updater waits for it and its parent.
//
// Layout: {install root}/{app folder}/tessardd (the running program), {install root}/
// tessard-updater, {staging}/download.zip, {staging}/app-new (unpacked release),
// {staging}/update.state and {staging}/updater.log.
//
// Outermost errors: the system's error for the own executable path, "no app dir for daemon exe",
// "no install root", "updater not found at {path}", "no staging dir", "sha256 mismatch: expected
// {}, got {}" (the package changed since it was verified), "extract update zip" (inner "open zip",
// "read zip" or "extract zip"), "spawn updater".
#pragma once

#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tessard::ota {

// Programs have no suffix on this system.
inline constexpr const char* kUpdaterProgram = "tessard-updater";
inline constexpr const char* kRelaunchProgram = "quendral_tessard";

struct HandoffIds {
    std::int32_t parent = 0; // 0 when unknown; the updater never counts it as alive
    std::int32_t self = 0;
};

// With `verified_sha256` (hexadecimal, any case, surrounding blanks ignored) the package is
// hashed again from the descriptor that is then unpacked, so what is unpacked is what was
// verified. Blocking: it unpacks the whole package.
Status spawn_updater(const std::filesystem::path& package,
                     const std::optional<std::string>& verified_sha256 = std::nullopt);

// The same for a given executable path and process ids.
Status spawn_updater_from(const std::filesystem::path& exe, const std::filesystem::path& package,
                          const std::optional<std::string>& verified_sha256, HandoffIds ids);

// SHA-256 of everything readable from `fd` (from offset 0), lower-case hexadecimal.
Result<std::string> sha256_hex_of_fd(int fd);

} // namespace tessard::ota
