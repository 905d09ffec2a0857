#include "updater/updater.h"

#include "daemon/src/common/log_line.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

namespace tessard::updater {

namespace {

// Anything at the path, a link included (not followed).
bool path_exists(const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

void log_line(const std::filesystem::path& state, std::string_view message, int err_fd) {
    // Written whole or given up quietly: a log line must never stop the run.
    write_line(err_fd, "[updater] " + std::string(message));
    int fd = ::open(state.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_line(fd, message);
    ::close(fd);
}

bool wait_pids(const std::vector<std::int32_t>& pids, UpdaterContext& ctx) {
    if (pids.empty()) return true;
    const Clock::time_point start = ctx.clock->now();
    while (true) {
        bool any_alive = false;
        for (std::int32_t pid : pids) {
            if (ctx.is_alive(pid)) {
                any_alive = true;
                break;
            }
        }
        if (!any_alive) return true;
        if (ctx.clock->now() - start > ctx.limits.wait_limit) return false;
        ctx.clock->sleep(ctx.limits.wait_poll);
    }
}

std::vector<std::int32_t> alive_pids(const std::vector<std::int32_t>& pids, UpdaterContext& ctx) {
    std::vector<std::int32_t> alive;
    for (std::int32_t pid : pids)
        if (ctx.is_alive(pid)) alive.push_back(pid);
    return alive;
}

std::optional<platform::Child> relaunch(const std::filesystem::path& program,
                                        const std::filesystem::path& state, int err_fd) {
    // The health check asks the kernel about this child; an inherited "ignore" would have it
    // reaped unseen.
    platform::reset_child_signal();
    platform::ProcessSpec desc;
    desc.program = program;
    auto child = platform::start_process(desc);
    if (!child) {
        log_line(state, "relaunch failed: " + child.error().message(), err_fd);
        return std::nullopt;
    }
    log_line(state, "relaunched pid=" + std::to_string(child->pid()), err_fd);
    return *child;
}

bool health_check(const std::function<Result<bool>()>& has_ended, UpdaterContext& ctx) {
    const Clock::time_point start = ctx.clock->now();
    while (ctx.clock->now() - start < ctx.limits.health_window) {
        Result<bool> ended = has_ended();
        if (!ended || *ended) return false;
        ctx.clock->sleep(ctx.limits.health_poll);
    }
    Result<bool> ended = has_ended();
    return ended && !*ended;
}

int run_updater(const UpdaterArgs& args, UpdaterContext& ctx) {
    const auto& state = args.state;
    auto log = [&](const std::string& m) { log_line(state, m, ctx.err_fd); };
    const std::filesystem::path backup = append_suffix(args.target, ".old");
    const std::filesystem::path reject = append_suffix(args.target, ".bad");

    log("start target=" + display_text(args.target.native()));
    log("wait-pids=" + format_pid_list(args.wait_pids));

    if (!wait_pids(args.wait_pids, ctx)) {
        log("still alive after timeout: " + format_pid_list(alive_pids(args.wait_pids, ctx)));
        log("ABORT: processes did not exit; leaving install untouched");
        return 1;
    }
    log("processes exited");
    ctx.clock->sleep(ctx.limits.settle);

    // A run cut off during its swap (or after a failed rollback) leaves the installed release only
    // at the backup path: put it back first, or the clean-up below would delete the only copy.
    if (!path_exists(args.target) && path_exists(backup)) {
        if (Status s = rename_retry(backup, args.target, ctx); !s) {
            log("ABORT: backup restore failed: " + s.error().message());
            return 1;
        }
        log("restored backup from an interrupted run");
    }

    // Leftovers of an earlier run.
    (void)remove_path(backup);
    (void)remove_path(reject);

    log("swapping");
    if (Status s = rename_retry(args.target, backup, ctx); !s) {
        log("ABORT: backup rename failed: " + s.error().message());
        return 1;
    }
    if (Status s = rename_retry(args.source, args.target, ctx); !s) {
        log("swap failed: " + s.error().message() + "; restoring");
        (void)rename_retry(backup, args.target, ctx);
        (void)relaunch(args.relaunch, state, ctx.err_fd);
        return 1;
    }
    log("swapped");

    if (auto child = relaunch(args.relaunch, state, ctx.err_fd)) {
        if (health_check([&] { return child->has_exited(); }, ctx)) {
            log("committed");
            (void)remove_path(backup);
            (void)cleanup_staging(args.source);
            return 0;
        }
    }

    log("ROLLBACK: new version failed health check");
    (void)rename_retry(args.target, reject, ctx);
    if (Status s = rename_retry(backup, args.target, ctx); !s) {
        log("FATAL: rollback failed");
    } else {
        (void)relaunch(args.relaunch, state, ctx.err_fd);
        log("rolled back to previous version");
    }
    (void)remove_path(reject);
    return 1;
}

int updater_main(int argc, char** argv, UpdaterContext& ctx) {
    // A closed log pipe must not end the run half-way through a swap.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto parsed = parse_updater_args(args);
    if (!parsed) {
        write_line(ctx.err_fd, kUsage);
        return 2;
    }
    return run_updater(*parsed, ctx);
}

} // namespace tessard::updater
