#include "base/log_line.h"
#include "updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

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
        if (ctx.reached) ctx.reached("health-wait");
        ctx.clock->sleep(ctx.limits.health_poll);
    }
    Result<bool> ended = has_ended();
    return ended && !*ended;
}

namespace {

// One run's paths and log, so the rollback can be shared by a failed check and an interrupted run.
struct Run {
    const UpdaterArgs& args;
    UpdaterContext& ctx;
    std::filesystem::path backup = append_suffix(args.target, ".old");
    std::filesystem::path reject = append_suffix(args.target, ".bad");

    void log(const std::string& message) const { log_line(args.state, message, ctx.err_fd); }
    void reached(std::string_view step) const {
        if (ctx.reached) ctx.reached(step);
    }

    // The unconfirmed release at the target goes to the reject path, the backup back into its
    // place, and the previous program is started again (unwatched); done_line ends a rollback
    // that worked. Cut off at any point, the backup or the target still holds the previous
    // release whole.
    int roll_back(const std::string& done_line) const {
        reached("rollback");
        (void)rename_retry(args.target, reject, ctx);
        reached("rollback-renames");
        if (Status s = rename_retry(backup, args.target, ctx); !s) {
            log("FATAL: rollback failed");
        } else {
            (void)relaunch(args.relaunch, args.state, ctx.err_fd);
            log(done_line);
        }
        reached("rolled-back");
        (void)remove_path(reject);
        return 1;
    }

    // The backup leaves its path in one rename before it is deleted, so a later run never finds
    // part of it there and rolls back to that. The rename is the commit: a run cut off before it
    // leaves the backup whole beside an unconfirmed release, and the next run rolls back to it.
    int commit() const {
        reached("commit");
        (void)remove_path(reject); // emptied at the start: only someone else can have filled it
        const bool moved = static_cast<bool>(rename_retry(backup, reject, ctx));
        log("committed");
        reached("committed");
        // A backup that could not be moved is deleted where it is.
        (void)remove_path(moved ? reject : backup);
        reached("cleanup");
        (void)cleanup_staging(args.source);
        return 0;
    }
};

} // namespace

int run_updater(const UpdaterArgs& args, UpdaterContext& ctx) {
    const Run run{args, ctx};
    const auto& backup = run.backup;
    const auto& reject = run.reject;

    run.log("start target=" + display_text(args.target.native()));
    run.log("wait-pids=" + format_pid_list(args.wait_pids));

    if (!wait_pids(args.wait_pids, ctx)) {
        run.log("still alive after timeout: " + format_pid_list(alive_pids(args.wait_pids, ctx)));
        run.log("ABORT: processes did not exit; leaving install untouched");
        return 1;
    }
    run.log("processes exited");
    ctx.clock->sleep(ctx.limits.settle);

    // A run cut off during its swap (or after a failed rollback) leaves the installed release only
    // at the backup path: put it back first, or the clean-up below would delete the only copy.
    if (!path_exists(args.target) && path_exists(backup)) {
        if (Status s = rename_retry(backup, args.target, ctx); !s) {
            run.log("ABORT: backup restore failed: " + s.error().message());
            return 1;
        }
        run.log("restored backup from an interrupted run");
    }

    // A backup while the new release's folder is gone: a run swapped and was cut off before its
    // commit (which moves the backup away first), so the installed release never passed its
    // check. The backup is the last good release: roll back to it.
    if (path_exists(backup) && !path_exists(args.source)) {
        (void)remove_path(reject);
        return run.roll_back("rolled back an interrupted run");
    }

    // Leftovers of an earlier run.
    (void)remove_path(backup);
    (void)remove_path(reject);

    run.log("swapping");
    run.reached("swap");
    if (Status s = rename_retry(args.target, backup, ctx); !s) {
        run.log("ABORT: backup rename failed: " + s.error().message());
        return 1;
    }
    run.reached("swap-renames");
    if (Status s = rename_retry(args.source, args.target, ctx); !s) {
        run.log("swap failed: " + s.error().message() + "; restoring");
        (void)rename_retry(backup, args.target, ctx);
        (void)relaunch(args.relaunch, args.state, ctx.err_fd);
        return 1;
    }
    run.log("swapped");
    run.reached("swapped");

    if (auto child = relaunch(args.relaunch, args.state, ctx.err_fd)) {
        if (health_check([&] { return child->has_exited(); }, ctx)) return run.commit();
    }

    run.log("ROLLBACK: new version failed health check");
    return run.roll_back("rolled back to previous version");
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
