#include "platform/spawn_detached.h"

#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tessard::platform {

namespace {

std::atomic<std::int32_t> g_parent_pid{0};

std::int32_t current_parent_pid() {
    pid_t p = ::getppid();
    return p == 1 ? 0 : static_cast<std::int32_t>(p);
}

// Runs while the program starts, so the id is that of the process that started us.
const bool g_recorded = [] {
    g_parent_pid.store(current_parent_pid());
    return true;
}();

} // namespace

std::int32_t startup_parent_pid() {
    (void)g_recorded;
    return g_parent_pid.load();
}

void record_startup_parent_pid() { g_parent_pid.store(current_parent_pid()); }

Result<std::int32_t> spawn_detached(const DetachedSpec& desc) {
    int log_fd = ::open(desc.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    ProcessSpec p;
    p.program = desc.program;
    p.args = desc.args;
    p.cwd = desc.cwd;
    p.stdin_target = StdioTarget::null();
    p.stdout_target = log_fd >= 0 ? StdioTarget::from_fd(log_fd) : StdioTarget::null();
    p.stderr_target = log_fd >= 0 ? StdioTarget::from_fd(log_fd) : StdioTarget::null();
    p.new_session = true;
    auto child = start_process(p);
    if (log_fd >= 0) ::close(log_fd);
    if (!child) return std::move(child).error();
    std::int32_t pid = child->pid();
    // Nobody waits for it; reap it should it end before we do, so it leaves no zombie.
    std::thread([c = std::move(child).value()]() mutable { (void)c.wait(); }).detach();
    return pid;
}

} // namespace tessard::platform
