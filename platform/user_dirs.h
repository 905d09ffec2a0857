// Per-user project folders (configuration and cache), found the way each platform expects.
//
// The lookups are pure functions of the values they are given, so tests can feed them fake
// environments; `host_user_dirs_env()` gathers the real values. A lookup gives none when the
// platform's per-user folders cannot be determined (no usable home, no known folder).
//
//   xdg     config: $XDG_CONFIG_HOME when absolute, else $HOME/.config; then <application>
//           cache:  $XDG_CACHE_HOME when absolute, else $HOME/.cache;   then <application>
//   windows config: <roaming app data>\<organisation>\<application>\config
//           cache:  <local app data>\<organisation>\<application>\cache
//   macos   config: $HOME/Library/Application Support/<qualifier>.<organisation>.<application>
//           cache:  $HOME/Library/Caches/<qualifier>.<organisation>.<application>
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessard::platform {

// What the lookups read. Unset values are none; an empty value counts as unset.
struct UserDirsEnv {
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> xdg_cache_home;
    std::optional<std::string> home;
    std::optional<std::filesystem::path> roaming_app_data; // Windows known folder
    std::optional<std::filesystem::path> local_app_data;   // Windows known folder
};

struct ProjectName {
    std::string_view qualifier;    // "com"
    std::string_view organisation; // "quendral"
    std::string_view application;  // "quendral-tessard"
};

enum class UserDirsRules { xdg, windows, macos };

#if defined(_WIN32)
inline constexpr UserDirsRules kHostUserDirsRules = UserDirsRules::windows;
#elif defined(__APPLE__)
inline constexpr UserDirsRules kHostUserDirsRules = UserDirsRules::macos;
#else
inline constexpr UserDirsRules kHostUserDirsRules = UserDirsRules::xdg;
#endif

// The per-user configuration folder of the project, or none.
std::optional<std::filesystem::path> project_config_dir(const UserDirsEnv& env, const ProjectName& project,
                                                        UserDirsRules rules = kHostUserDirsRules);

// The per-user (local, not roaming) cache folder of the project, or none.
std::optional<std::filesystem::path> project_cache_dir(const UserDirsEnv& env, const ProjectName& project,
                                                       UserDirsRules rules = kHostUserDirsRules);

// The real values of this process: environment variables, and on Windows the known folders.
// When HOME is unset on a POSIX host, the home folder of the user's account entry is taken.
UserDirsEnv host_user_dirs_env();

// Convenience: the lookups above over `host_user_dirs_env()`.
std::optional<std::filesystem::path> project_config_dir(const ProjectName& project);
std::optional<std::filesystem::path> project_cache_dir(const ProjectName& project);

} // namespace tessard::platform
