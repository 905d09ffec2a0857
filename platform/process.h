// Processes: is an id still running, start a program, ask a started child whether it has ended,
// and the text of an OS error number as every log line shows it.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessard::platform {

// The system's message for an error number followed by " (os error N)",
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);
// An Error whose message is os_error_text(code).
Error os_error(int code);
// os_error of the current errno.
Error last_os_error();

// True while a process with this id runs. Ids of 0 and below are never alive and never reach
// kill(), which would read them as process groups. A process that may not be signalled (EPERM),
// that does not exist (ESRCH) or that has ended but not been reaped (a zombie) counts as ended.
bool process_alive(std::int32_t pid);

// Sets SIGCHLD back to its default action in this process. A parent that ignores it has its
// children reaped by the kernel, and then no one can ask whether a child has ended.
void reset_child_signal();

// What a child's standard stream is connected to.
struct StdioTarget {
    enum class Kind { inherit, null, fd };
    Kind kind = Kind::inherit;
    int fd = -1; // for Kind::fd: duplicated into the child; the caller keeps and closes its own

    static StdioTarget inherit() { return {}; }
    static StdioTarget null() { return {Kind::null, -1}; }
    static StdioTarget from_fd(int f) { return {Kind::fd, f}; }
};

struct ProcessSpec {
    std::filesystem::path program;          // run as given: no search of PATH
    std::vector<std::string> args;          // the arguments after the program name
    std::optional<std::filesystem::path> cwd; // none: the caller's current folder
    StdioTarget stdin_target;
    StdioTarget stdout_target;
    StdioTarget stderr_target;
    bool new_session = false;               // detach from the caller's session and terminal
};

// A started child. It is never killed or waited for unless asked: dropping it leaves the
// process running.
class Child {
public:
    explicit Child(std::int32_t pid) : pid_(pid) {}

    std::int32_t pid() const { return pid_; }

    // Asks, without blocking, whether the child has ended (reaping it when it has).
    // An error when the question cannot be answered (e.g. the child was reaped elsewhere).
    Result<bool> has_exited();
    // Blocks until the child ends; its exit code, or 128 + the signal that ended it.
    Result<int> wait();
    // The exit code once has_exited() or wait() has seen the end.
    std::optional<int> exit_code() const { return exit_code_; }

private:
    std::int32_t pid_;
    std::optional<int> exit_code_;
};

// Starts the program. The child inherits the environment; only its three standard streams stay
// open in it; its signal mask is cleared and SIGPIPE and SIGCHLD have their default actions.
// Fails with the OS error when the program cannot be executed (not found, not executable, ...),
// in which case no process is left behind.
Result<Child> start_process(const ProcessSpec& desc);

} // namespace tessard::platform
