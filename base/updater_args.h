// The updater's command line: what it reads, and the line a caller writes for it.
//
//   tessard-updater --target APP_DIR --source STAGING/app-new --relaunch APP_DIR/PROGRAM
//                   --state STAGING/update.state --wait-pid PARENT_PID OWN_PID
//
// Each item is one argument; the four paths are required, the id list may be empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessard::updater {

struct UpdaterArgs {
    std::filesystem::path target;   // the installed application folder to replace
    std::filesystem::path source;   // the folder holding the new release
    std::filesystem::path relaunch; // started without arguments after the swap (and a rollback)
    std::filesystem::path state;    // receives every log line
    std::vector<std::int32_t> wait_pids; // must all have ended before anything is touched
};

// The raw result of the scan: a path stays unset when it was not given or when its option was
// the last argument.
struct ScannedArgs {
    std::optional<std::filesystem::path> target, source, relaunch, state;
    std::vector<std::int32_t> wait_pids;
};

inline constexpr std::string_view kUsage =
    "usage: tessard-updater --target P --source P --relaunch P --state P --wait-pid PID [PID...]";

// Scans the arguments after the program name, left to right: a path option takes the next
// argument whatever it is (a later occurrence wins); "--wait-pid" takes ids up to the next
// argument of two or more characters starting with "--"; ids that do not read as signed 32-bit
// decimals are skipped; everything else is ignored.
ScannedArgs scan_updater_args(const std::vector<std::string>& args);

// The full arguments, or none when a path is missing (a usage error).
std::optional<UpdaterArgs> parse_updater_args(const std::vector<std::string>& args);

// A signed 32-bit decimal with an optional "+" or "-", nothing else around it.
std::optional<std::int32_t> parse_pid(std::string_view text);

// "[4120, 8840]"; "[]" for none.
std::string format_pid_list(const std::vector<std::int32_t>& pids);

// Text for a log line: bytes that are not valid UTF-8 become U+FFFD.
std::string display_text(std::string_view bytes);

// The argument vector a caller passes to start the updater, program first: twelve items with
// two ids. Header-only, so a caller need not link the updater's library.
inline std::vector<std::string> updater_command_line(const std::filesystem::path& program,
                                                     const UpdaterArgs& a) {
    std::vector<std::string> v{program.string(), "--target",   a.target.string(),
                               "--source",       a.source.string(), "--relaunch",
                               a.relaunch.string(), "--state", a.state.string(),
                               "--wait-pid"};
    for (std::int32_t pid : a.wait_pids) v.push_back(std::to_string(pid));
    return v;
}

} // namespace tessard::updater
