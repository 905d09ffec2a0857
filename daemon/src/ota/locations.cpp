/*
 * Works out where updates come from and where they are put. A manifest address is taken from its
 * environment variable when that is set and valid UTF-8, else built from the host name compiled
 * in. The staging paths follow from the running program's own path: own_executable feeds
 * staging_zip_path_for, and staging_dir is the folder of that result. Firmware files go to the
 * user's cache folder, or below the temporary folder when there is none.
 */
#include "daemon/src/ota/locations.h"

#include "platform/env.h"
#include "platform/user_dirs.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

#ifndef TESSARD_UPDATE_HOST
#define TESSARD_UPDATE_HOST "software.quendral.com"
#endif

namespace tessard::ota {

namespace {

// Decodes each sequence as well as matching its shape: E2 82 AC becomes 0x20AC and passes the
// three-byte minimum of 0x800, while C0 80 decodes to 0, below 0x80, and is refused as overlong.
// Surrogates, values above 0x10FFFF and a sequence cut off at the end fail too.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        char32_t min;
        if (c < 0x80) { ++i; continue; }
        if ((c >> 5) == 0x6) { n = 2; min = 0x80; }
        else if ((c >> 4) == 0xE) { n = 3; min = 0x800; }
        else if ((c >> 3) == 0x1E) { n = 4; min = 0x10000; }
        else return false;
        if (i + n > s.size()) return false;
        char32_t cp = c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

std::string url_from_env(const char* name, std::string fallback) {
    auto v = platform::env_var(name);
    if (v && valid_utf8(*v)) return *v;
    return fallback;
}

Result<std::filesystem::path> own_executable() {
#if defined(_WIN32)
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Error(std::system_category().message(static_cast<int>(GetLastError())));
    buf.resize(n);
    return std::filesystem::path(buf);
#else
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error(ec.message());
    return p;
#endif
}

} // namespace

std::string default_update_manifest_url() { return std::string("https://") + TESSARD_UPDATE_HOST + "/v3/update.json"; }
std::string default_firmware_manifest_url() {
    return std::string("https://") + TESSARD_UPDATE_HOST + "/firmware/update.json";
}

std::string update_manifest_url() { return url_from_env(kUpdateUrlEnv, default_update_manifest_url()); }
std::string firmware_manifest_url() { return url_from_env(kFirmwareUrlEnv, default_firmware_manifest_url()); }

// Works on the path text alone: /opt/tessard/app/tessardd gives
// /opt/tessard/.quendral-update/download.zip. A bare tessardd has no folder and fails with "no app
// dir", /tessardd with "no install root".
Result<std::filesystem::path> staging_zip_path_for(const std::filesystem::path& exe) {
    if (!exe.has_parent_path() || exe.parent_path() == exe) return Error("no app dir");
    std::filesystem::path app_dir = exe.parent_path();
    // A program in a root folder ("/" or "C:\") has no install root above it.
    if (!app_dir.has_relative_path() || !app_dir.has_parent_path() || app_dir.parent_path() == app_dir)
        return Error("no install root");
    return app_dir.parent_path() / ".quendral-update" / "download.zip";
}

Result<std::filesystem::path> staging_zip_path() {
    auto exe = own_executable();
    if (!exe) return std::move(exe).error();
    return staging_zip_path_for(*exe);
}

Result<std::filesystem::path> staging_dir() {
    auto zip = staging_zip_path();
    if (!zip) return std::move(zip).error();
    return zip->parent_path();
}

std::filesystem::path firmware_temp_fallback_dir() {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    // temp_directory_path reports an error when the configured folder does not exist, hence the
    // fixed second choice.
    if (ec || tmp.empty()) tmp = "/tmp";
    return tmp / "quendral-firmware";
}

std::filesystem::path firmware_cache_dir() {
    auto cache = platform::project_cache_dir(platform::ProjectName{"com", "quendral", "quendral-tessard"});
    if (cache) return *cache / "firmware";
    return firmware_temp_fallback_dir();
}

std::filesystem::path firmware_cache_path(std::string_view model_id, std::string_view version, bool encrypted) {
    std::string name(model_id);
    name += '-';
    name += version;
    // The suffix keeps both forms of one release apart: model m1, version 2.0 gives m1-2.0.bin or
    // m1-2.0.bin.enc.
    name += encrypted ? ".bin.enc" : ".bin";
    return firmware_cache_dir() / name;
}

} // namespace tessard::ota
