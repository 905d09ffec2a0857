// The updater's run: wait for the given processes, put back a backup that an interrupted run left
// in place of a missing installed folder, move the installed folder aside as a backup,
// move the new release into its place, start the program again and watch it for about six
// seconds; commit (drop backup and staging) when it keeps running, roll back otherwise.
// A run that finds a backup beside the installed folder and no new release was cut off after
// its swap and before its commit: it rolls back instead ("rolled back an interrupted run").
// Every step is one line on standard error ("[updater] " first) and in the state file.
//
// Exit codes: 0 committed; 1 aborted, swap undone, rolled back or rollback failed; 2 usage.
#pragma once

#include "base/clock.h"
#include "base/result.h"
#include "base/updater_args.h"
#include "platform/process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace tessard::updater {

using Millis = std::chrono::milliseconds;

// The run's time limits. The defaults are the product's; tests shorten them.
struct UpdaterLimits {
    Millis wait_limit{30000};   // give up waiting once more than this has passed
    Millis wait_poll{100};      // pause between rounds of the wait
    Millis settle{500};         // pause after the processes have ended
    int rename_tries{25};       // tries of one rename, the first included
    Millis rename_pause{200};   // pause before each retry
    Millis health_window{6000}; // the relaunched program must keep running this long
    Millis health_poll{200};    // pause between the health questions
};

// Whatever the run reaches outside the file system, so tests can replace it.
struct UpdaterContext {
    UpdaterLimits limits;
    Clock* clock = &system_clock(); // the one thread's clock; tests pass a virtual one
    std::function<bool(std::int32_t)> is_alive = platform::process_alive;
    int err_fd = 2; // where the "[updater] " lines go
    // Told the name of each moment of the run where an interruption is tested (updater/README.md
    // lists them); the shipped program leaves it empty.
    std::function<void(std::string_view)> reached;
};

// Writes "[updater] {message}" to err_fd and appends "{message}" to the state file, opened anew
// for the line. Never fails: a line that cannot be written is lost there.
void log_line(const std::filesystem::path& state, std::string_view message, int err_fd = 2);

// True once none of the ids is alive (at once for an empty list), false after the time limit.
bool wait_pids(const std::vector<std::int32_t>& pids, UpdaterContext& ctx);
// The ids still alive, in list order, repeats kept.
std::vector<std::int32_t> alive_pids(const std::vector<std::int32_t>& pids, UpdaterContext& ctx);

// The path's text with the suffix appended ("app" + ".old" gives "app.old").
std::filesystem::path append_suffix(const std::filesystem::path& path, std::string_view suffix);

// Deletes a folder with everything in it, or a file; nothing there is success. A symbolic link
// is removed as itself: nothing it points to is touched, at the top or anywhere below.
Status remove_path(const std::filesystem::path& path);

// Renames, retrying: at most limits.rename_tries tries with limits.rename_pause before each
// retry. The error is that of the last try.
Status rename_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                    UpdaterContext& ctx);

// Starts the program without arguments; logs "relaunched pid={pid}" or "relaunch failed: {error}".
std::optional<platform::Child> relaunch(const std::filesystem::path& program,
                                        const std::filesystem::path& state, int err_fd = 2);

// Healthy when the process has not ended (nor the question failed) within the window and is
// still running right after it. has_ended answers without waiting.
bool health_check(const std::function<Result<bool>()>& has_ended, UpdaterContext& ctx);

// Deletes source's parent folder when its last name is exactly ".quendral-update".
Status cleanup_staging(const std::filesystem::path& source);

// One whole run from the parsed command line; gives the exit code.
int run_updater(const UpdaterArgs& args, UpdaterContext& ctx);

// The program: reads the command line (the usage line and 2 when a path is missing), then runs.
int updater_main(int argc, char** argv, UpdaterContext& ctx);

} // namespace tessard::updater
