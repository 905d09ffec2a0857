// Where the update code looks: the two manifest addresses, the staging folder beside the
// installation, the per-user firmware cache, and the context texts that name a failed step.
// None of these functions creates a folder or touches the network.
#pragma once

#include "base/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tessard::ota {

inline constexpr const char* kUpdateUrlEnv = "TESSARD_UPDATE_URL";
inline constexpr const char* kFirmwareUrlEnv = "TESSARD_FIRMWARE_URL";

// Built-in addresses on the update host (a build setting): https://{host}/v3/update.json and
// https://{host}/firmware/update.json.
std::string default_update_manifest_url();
std::string default_firmware_manifest_url();

// $TESSARD_UPDATE_URL / $TESSARD_FIRMWARE_URL when set to valid UTF-8 (an empty value included,
// which then fails at fetch time), otherwise the built-in address.
std::string update_manifest_url();
std::string firmware_manifest_url();

// {install root}/.quendral-update/download.zip, the install root being the parent of the folder
// holding the running program. Errors: the system's error for the executable path (no context),
// "no app dir", "no install root".
Result<std::filesystem::path> staging_zip_path();
Result<std::filesystem::path> staging_dir();
// The same rules for a given executable path (testable).
Result<std::filesystem::path> staging_zip_path_for(const std::filesystem::path& exe);

// The per-user cache folder ".../quendral-tessard/firmware" (Linux: $XDG_CACHE_HOME or ~/.cache),
// or {temp}/quendral-firmware when no per-user folder can be found. Never fails.
std::filesystem::path firmware_cache_dir();
// {temp}/quendral-firmware. It is shared ground, so the download makes it private (0700, owned by
// us) and opens files in it without following links.
std::filesystem::path firmware_temp_fallback_dir();
// {cache}/{model}-{version}.bin or .bin.enc. Callers pass a version already accepted by
// parse_hex_u16, so the name holds no path separator.
std::filesystem::path firmware_cache_path(std::string_view model_id, std::string_view version, bool encrypted);

// Wrap a failed step in "download {url}", "fetch manifest {url}" or "fetch firmware manifest {url}";
// success passes through.
template <class T>
Result<T> download_context(Result<T> r, std::string_view url) {
    return std::move(r).context("download " + std::string(url));
}
template <class T>
Result<T> fetch_manifest_context(Result<T> r, std::string_view url) {
    return std::move(r).context("fetch manifest " + std::string(url));
}
template <class T>
Result<T> fetch_firmware_manifest_context(Result<T> r, std::string_view url) {
    return std::move(r).context("fetch firmware manifest " + std::string(url));
}

} // namespace tessard::ota
