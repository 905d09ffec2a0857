#include "platform/process.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

extern char** environ;

namespace tessard::platform {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r: may return a static string instead of filling buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

Error os_error(int code) { return Error(os_error_text(code)); }

Error last_os_error() { return os_error(errno); }

namespace {

// True when /proc says the process has ended and waits to be reaped. When /proc cannot tell,
// the process is taken as running, since kill() just found it.
bool is_zombie(std::int32_t pid, bool* vanished) {
    *vanished = false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *vanished = (errno == ENOENT || errno == ESRCH);
        return false;
    }
    char buf[1024];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) {
        *vanished = (n < 0 && errno == ESRCH);
        return false;
    }
    buf[n] = '\0';
    // "pid (comm) S ...": comm may itself hold ')' and spaces, so look from the last ')'.
    std::string_view text(buf, static_cast<size_t>(n));
    size_t close = text.rfind(')');
    if (close == std::string_view::npos || close + 2 >= text.size()) return false;
    char state = text[close + 2];
    return state == 'Z' || state == 'X' || state == 'x';
}

} // namespace

bool process_alive(std::int32_t pid) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return false; // ESRCH, EPERM: ended for us
    bool vanished = false;
    if (is_zombie(pid, &vanished)) return false;
    return !vanished;
}

void reset_child_signal() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCHLD, &sa, nullptr);
}

Result<bool> Child::has_exited() {
    if (exit_code_) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return last_os_error();
    if (r == 0) return false;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

Result<int> Child::wait() {
    if (exit_code_) return *exit_code_;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return last_os_error();
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *exit_code_;
}

namespace {

// Everything below runs in the forked child before exec: async-signal-safe calls only.

[[noreturn]] void child_fail(int report_fd, int err) {
    ssize_t w;
    do {
        w = ::write(report_fd, &err, sizeof err);
    } while (w < 0 && errno == EINTR);
    ::_exit(127);
}

void close_fds_from(int first, int keep) {
#ifdef SYS_close_range
    // Everything from `first` up, except the report pipe, which closes itself on exec.
    if (keep >= first) {
        bool ok = true;
        if (keep > first && ::syscall(SYS_close_range, first, keep - 1, 0) != 0) ok = false;
        if (ok && ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0) return;
    } else if (::syscall(SYS_close_range, first, ~0U, 0) == 0) {
        return;
    }
#endif
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = first; fd < max; ++fd)
        if (fd != keep) ::close(fd);
}

[[noreturn]] void run_child(const ProcessSpec& desc, const char* program, char* const* argv,
                            const char* cwd, int null_fd, int report_fd) {
    // Signals: a clear mask and default actions for the two a parent most often changes.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
    ::sigaction(SIGCHLD, &sa, nullptr);

    // A caller with a closed standard stream may have been handed the report pipe as 0..2;
    // keep it clear of the streams set up below.
    if (report_fd < 3) {
        int moved = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) child_fail(report_fd, errno);
        report_fd = moved;
    }

    if (desc.new_session && ::setsid() < 0) child_fail(report_fd, errno);

    // Move every source out of the 0..2 range first, so that one stream's target cannot be
    // overwritten by another's before it is used.
    const StdioTarget* targets[3] = {&desc.stdin_target, &desc.stdout_target, &desc.stderr_target};
    int sources[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        int src = -1;
        if (targets[i]->kind == StdioTarget::Kind::null) src = null_fd;
        else if (targets[i]->kind == StdioTarget::Kind::fd) src = targets[i]->fd;
        if (src < 0) continue;
        int moved = ::fcntl(src, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) child_fail(report_fd, errno);
        sources[i] = moved;
    }
    for (int i = 0; i < 3; ++i) {
        if (sources[i] < 0) continue;
        if (::dup2(sources[i], i) < 0) child_fail(report_fd, errno);
    }
    close_fds_from(3, report_fd);

    if (cwd && ::chdir(cwd) != 0) child_fail(report_fd, errno);
    ::execve(program, argv, environ);
    child_fail(report_fd, errno);
}

} // namespace

Result<Child> start_process(const ProcessSpec& desc) {
    // Build everything the child needs before forking: it may not allocate afterwards.
    const std::string program = desc.program.string();
    std::vector<std::string> arg_store;
    arg_store.reserve(desc.args.size() + 1);
    arg_store.push_back(program);
    for (const auto& a : desc.args) arg_store.push_back(a);
    std::vector<char*> argv;
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string cwd = desc.cwd ? desc.cwd->string() : std::string();

    int null_fd = -1;
    bool wants_null = desc.stdin_target.kind == StdioTarget::Kind::null ||
                      desc.stdout_target.kind == StdioTarget::Kind::null ||
                      desc.stderr_target.kind == StdioTarget::Kind::null;
    if (wants_null) {
        null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd < 0) return last_os_error();
    }

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        Error e = last_os_error();
        if (null_fd >= 0) ::close(null_fd);
        return e;
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        Error e = last_os_error();
        ::close(report[0]);
        ::close(report[1]);
        if (null_fd >= 0) ::close(null_fd);
        return e;
    }
    if (pid == 0) {
        ::close(report[0]);
        run_child(desc, program.c_str(), argv.data(), desc.cwd ? cwd.c_str() : nullptr, null_fd,
                  report[1]);
    }

    ::close(report[1]);
    if (null_fd >= 0) ::close(null_fd);
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        // exec failed: reap the child so no zombie stays behind.
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return os_error(child_errno);
    }
    return Child(static_cast<std::int32_t>(pid));
}

} // namespace tessard::platform
