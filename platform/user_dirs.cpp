/*
 * Works out a project's config and cache folders purely by joining paths; the lookups neither
 * create a folder nor check that it exists. Each one picks a rule set, takes the matching base
 * folder from the given environment and appends the project's names. The short overloads first
 * collect the real environment, afresh on every call, and then run the same lookups.
 */
#include "platform/user_dirs.h"

#include "platform/env.h"

#if defined(_WIN32)
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <pwd.h>
#include <unistd.h>

#include <vector>
#endif

namespace tessard::platform {
namespace fs = std::filesystem;

namespace {

// Folds unset and empty into null; the result points into v, so v must outlive it.
const std::string* non_empty(const std::optional<std::string>& v) {
    return v && !v->empty() ? &*v : nullptr;
}

// The XDG base folder: the variable when it holds an absolute path (relative values are
// ignored, as the base-directory rules ask), else the home folder joined with `fallback`.
std::optional<fs::path> xdg_base(const std::optional<std::string>& var, const std::optional<std::string>& home,
                                 std::string_view fallback) {
    if (const std::string* v = non_empty(var)) {
        fs::path p(*v);
        if (p.is_absolute()) return p;
    }
    // Joining an absolute fallback would discard the home folder, so callers pass relative ones
    // such as .config.
    if (const std::string* h = non_empty(home)) return fs::path(*h) / fallback;
    return std::nullopt;
}

// Goes through u8string because on Windows a path built from plain char is read in the native
// narrow encoding, not as UTF-8.
fs::path u8(std::string_view s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}

std::optional<fs::path> windows_dir(const std::optional<fs::path>& known, const ProjectName& p,
                                    std::string_view leaf) {
    if (!known || known->empty()) return std::nullopt;
    return *known / u8(p.organisation) / u8(p.application) / u8(leaf);
}

std::optional<fs::path> macos_dir(const std::optional<std::string>& home, const ProjectName& p,
                                  std::string_view under) {
    const std::string* h = non_empty(home);
    if (!h) return std::nullopt;
    std::string bundle;
    // The three names form one folder: com, quendral and quendral-tessard give
    // com.quendral.quendral-tessard.
    bundle.append(p.qualifier).append(".").append(p.organisation).append(".").append(p.application);
    return fs::path(*h) / under / bundle;
}

} // namespace

std::optional<fs::path> project_config_dir(const UserDirsEnv& env, const ProjectName& project, UserDirsRules rules) {
    switch (rules) {
    case UserDirsRules::windows:
        return windows_dir(env.roaming_app_data, project, "config");
    case UserDirsRules::macos:
        return macos_dir(env.home, project, "Library/Application Support");
    case UserDirsRules::xdg:
        break;
    }
    auto base = xdg_base(env.xdg_config_home, env.home, ".config");
    if (!base) return std::nullopt;
    return *base / u8(project.application);
}

std::optional<fs::path> project_cache_dir(const UserDirsEnv& env, const ProjectName& project, UserDirsRules rules) {
    switch (rules) {
    case UserDirsRules::windows:
        return windows_dir(env.local_app_data, project, "cache");
    case UserDirsRules::macos:
        return macos_dir(env.home, project, "Library/Caches");
    case UserDirsRules::xdg:
        break;
    }
    auto base = xdg_base(env.xdg_cache_home, env.home, ".cache");
    if (!base) return std::nullopt;
    return *base / u8(project.application);
}

#if defined(_WIN32)
namespace {
std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    std::optional<fs::path> out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &raw)) && raw) out = fs::path(raw);
    // The buffer is the caller's to free, also after a failed call; the path has its own copy by
    // now, and a null is ignored.
    CoTaskMemFree(raw);
    return out;
}
} // namespace
#endif

UserDirsEnv host_user_dirs_env() {
    UserDirsEnv env;
    env.xdg_config_home = env_var("XDG_CONFIG_HOME");
    env.xdg_cache_home = env_var("XDG_CACHE_HOME");
    env.home = env_var("HOME");
#if defined(_WIN32)
    env.roaming_app_data = known_folder(FOLDERID_RoamingAppData);
    env.local_app_data = known_folder(FOLDERID_LocalAppData);
#else
    if (!non_empty(env.home)) {
        // No HOME: the account's own entry still knows where home is.
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf gives -1 when it knows no limit, and 16384 bytes are used then.
        std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
        passwd pw{};
        passwd* found = nullptr;
        // A return of 0 is not enough: a user without an entry also gives 0, with found left null.
        // The entry's strings lie in buf, so pw_dir is copied into env.home before buf goes away.
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
            found->pw_dir[0] != '\0')
            env.home = std::string(found->pw_dir);
    }
#endif
    return env;
}

std::optional<fs::path> project_config_dir(const ProjectName& project) {
    return project_config_dir(host_user_dirs_env(), project);
}

std::optional<fs::path> project_cache_dir(const ProjectName& project) {
    return project_cache_dir(host_user_dirs_env(), project);
}

} // namespace tessard::platform
