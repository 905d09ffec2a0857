// Starting a program that outlives us: the updater. It runs in a session of its own with
// standard input from the null device and its output in a log file created anew; it inherits no
// descriptor of ours apart from those three (a listening socket would otherwise stay open in it).
//
// The parent process id is recorded when the program starts, before the parent can go away:
// after that the system hands us to another process and getppid() no longer names it.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessard::platform {

// The parent's id as it was at start-up; 0 when there was none to name (already reparented to
// the init process, id 1).
std::int32_t startup_parent_pid();
// Records getppid() now (done once automatically when the program starts).
void record_startup_parent_pid();

struct DetachedSpec {
    std::filesystem::path program;   // run as given
    std::vector<std::string> args;   // after the program name
    std::filesystem::path cwd;       // its working folder
    std::filesystem::path log;       // created or truncated; its standard output and error
};

// Starts the program detached and returns its id without waiting for it (it is reaped in the
// background should it end while we still run). When the log cannot be created, output goes to
// the null device and the start still succeeds. Fails with the system error when the program
// cannot be started.
Result<std::int32_t> spawn_detached(const DetachedSpec& desc);

} // namespace tessard::platform
