// Whole runs of the updater program on temporary installations, with small shell-script releases.
// Most runs use the same program built with short waits; the shipped program is run for the
// usage errors and one quick rollback.
#include "base/updater_args.h"
#include "platform/process.h"
#include "updater/tests/updater_run_rig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <thread>

namespace tessard::updater {
namespace {

using namespace testing;
namespace fs = std::filesystem;

TEST_F(UpdaterRun, UsageErrorTouchesNothing) {
    const std::string st = (root / "update.state").string();
    const std::vector<Strings> cases = {
        {},
        {"--target", "A", "--source", "S", "--relaunch", "R"},
        {"--target", "A", "--source", "S", "--relaunch", "R", "--state", st, "--target"},
        {"--target", "--source", "--relaunch", "R", "--state", st, "--wait-pid", "1"},
        {"--target", "A", "--source", "S", "--relaunch", "R", "--STATE", st},
        {"--target=A", "--source", "S", "--relaunch", "R", "--state", st},
    };
    for (const auto& a : cases) {
        SCOPED_TRACE(::testing::PrintToString(a));
        RunResult r = run(UPDATER_BIN, a);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, std::string(kUsage) + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(st));
    }
}

TEST_F(UpdaterRun, CommitKeepsTheNewReleaseAndDeletesBackupAndStaging) {
    release(app, "old", true);
    release(source, "new", true);
    write(staging / "download.zip", "package");
    // One process that ends a little later, one that never counts: the wait holds until the
    // first has ended (its note comes before the new release's).
    std::int32_t later = helper("sleep 0.3; echo waited-for >> \"$TESSARD_TEST_MARK\"");

    RunResult r = run_short(args({later, -5, 0}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.lines, (Strings{start_line(),
                                "wait-pids=[" + std::to_string(later) + ", -5, 0]",
                                "processes exited", "swapping", "swapped", pid_line(r, 0),
                                "committed"}));
    EXPECT_EQ(read(app / "version"), "new");
    EXPECT_FALSE(fs::exists(root / "app.old"));
    EXPECT_FALSE(fs::exists(root / "app.bad"));
    EXPECT_FALSE(fs::exists(staging));
    // Started once, without arguments, in the updater's folder; it is left running.
    EXPECT_EQ(mark_with("new"), "waited-for\nnew 0 " + fs::canonical(root).string() + "\n");
    ASSERT_EQ(relaunched.size(), 1u);
    EXPECT_TRUE(platform::process_alive(relaunched[0]));
}

TEST_F(UpdaterRun, CommitClearsLeftoversWithoutFollowingLinksAndKeepsOtherStaging) {
    release(app, "old", true);
    // A staging folder whose name differs only in case is not deleted.
    staging = root / ".Quendral-update";
    source = staging / "app-new";
    state = staging / "update.state";
    release(source, "new", true);
    write(root / "outside" / "keep.txt", "precious");
    write(root / "app.old" / "stale", "x");
    fs::create_directory_symlink(root / "outside", root / "app.old" / "link");
    write(root / "app.bad" / "stale", "y");

    RunResult r = run_short(args());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.lines.back(), "committed");
    EXPECT_FALSE(fs::exists(root / "app.old"));
    EXPECT_FALSE(fs::exists(root / "app.bad"));
    EXPECT_EQ(read(root / "outside" / "keep.txt"), "precious");
    EXPECT_TRUE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(split_lines(read(state)), r.lines);
}

TEST_F(UpdaterRun, RollbackWhenTheNewReleaseExits) {
    for (int code : {0, 3}) {
        SCOPED_TRACE(code);
        fs::remove_all(app);
        fs::remove_all(staging);
        fs::remove(mark);
        release(app, "old", false);
        release(source, "new", false, code);
        write(state, "line of an earlier run\n");

        RunResult r = run_short(args());
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        Strings expected{start_line(),
                         "wait-pids=[]",
                         "processes exited",
                         "swapping",
                         "swapped",
                         pid_line(r, 0),
                         "ROLLBACK: new version failed health check",
                         pid_line(r, 1),
                         "rolled back to previous version"};
        EXPECT_EQ(r.lines, expected);
        Strings in_file = expected;
        in_file.insert(in_file.begin(), "line of an earlier run");
        EXPECT_EQ(split_lines(read(state)), in_file);
        EXPECT_EQ(read(app / "version"), "old");
        EXPECT_FALSE(fs::exists(root / "app.old"));
        EXPECT_FALSE(fs::exists(root / "app.bad"));
        EXPECT_FALSE(fs::exists(source));
        EXPECT_EQ(mark_with("old"), "new 0\nold 0\n");
    }
}

TEST_F(UpdaterRun, RollbackWhenTheRelaunchFails) {
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& program);
        const char* error;
    } cases[] = {
        {"program missing", [](const fs::path& p) { fs::remove(p); },
         "No such file or directory (os error 2)"},
        {"program not executable", [](const fs::path& p) { ::chmod(p.c_str(), 0644); },
         "Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app);
        fs::remove_all(staging);
        fs::remove(mark);
        release(app, "old", false);
        release(source, "new", false);
        c.spoil(source / kProgram);

        RunResult r = run_short(args());
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.lines, (Strings{start_line(), "wait-pids=[]", "processes exited", "swapping",
                                    "swapped", std::string("relaunch failed: ") + c.error,
                                    "ROLLBACK: new version failed health check", pid_line(r, 0),
                                    "rolled back to previous version"}));
        EXPECT_EQ(read(app / "version"), "old");
        EXPECT_FALSE(fs::exists(root / "app.bad"));
        EXPECT_EQ(mark_with("old"), "old 0\n");
    }
}

TEST_F(UpdaterRun, FatalWhenTheBackupCannotBePutBack) {
    release(app, "old", false);
    // The new release blocks its own way out: with a full folder at the reject path the first
    // rollback rename fails, and the old release cannot go back over the new one.
    release(source, "new", false, 0, "mkdir -p \"" + (root / "app.bad" / "blocker").string() + "\"\n");

    RunResult r = run_short(args());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.lines, (Strings{start_line(), "wait-pids=[]", "processes exited", "swapping",
                                "swapped", pid_line(r, 0),
                                "ROLLBACK: new version failed health check",
                                "FATAL: rollback failed"}));
    EXPECT_EQ(read(app / "version"), "new");
    EXPECT_EQ(read(root / "app.old" / "version"), "old");
    EXPECT_FALSE(fs::exists(root / "app.bad"));
    EXPECT_TRUE(fs::exists(staging));
}

TEST_F(UpdaterRun, SwapFailureRestoresTheBackupAndStartsTheOldRelease) {
    release(app, "old", false);
    fs::create_directories(staging); // no app-new in it

    RunResult r = run_short(args());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.lines, (Strings{start_line(), "wait-pids=[]", "processes exited", "swapping",
                                "swap failed: No such file or directory (os error 2); restoring",
                                pid_line(r, 0)}));
    EXPECT_EQ(read(app / "version"), "old");
    EXPECT_FALSE(fs::exists(root / "app.old"));
    EXPECT_EQ(mark_with("old"), "old 0\n");
}

TEST_F(UpdaterRun, MissingTargetWithoutBackupAbortsBeforeAnythingChanges) {
    release(source, "new", false);
    write(root / "app.bad" / "stale", "x"); // a leftover still goes

    RunResult r = run_short(args());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.lines, (Strings{start_line(), "wait-pids=[]", "processes exited", "swapping",
                                "ABORT: backup rename failed: No such file or directory (os error 2)"}));
    EXPECT_EQ(read(source / "version"), "new");
    EXPECT_FALSE(fs::exists(app));
    EXPECT_FALSE(fs::exists(root / "app.bad"));
    EXPECT_FALSE(fs::exists(mark)); // nothing was started
}

// The folders an interrupted run can leave behind (killed during the swap, after it or during the
// rollback, or after "FATAL: rollback failed"), each run twice with the same arguments: an
// installed release is there after every run; a backup standing in for a missing target is put
// back first, and one beside a release that was swapped in and never committed is rolled back to.
TEST_F(UpdaterRun, RerunAfterAnInterruptedRunNeverLosesTheRelease) {
    enum class First { swap, restore, roll_back }; // what the first run does after the wait
    struct Case {
        const char* name;
        const char* target; // release names left at each path; "" for nothing
        const char* backup;
        const char* reject;
        const char* source;
        First first;
        const char* installed_after; // at the target after the first and the second run
    } cases[] = {
        {"killed between the two swap renames", "", "old", "", "new", First::restore, "old"},
        {"after a fatal rollback", "", "old", "", "", First::restore, "old"},
        {"killed during the rollback", "", "old", "new", "", First::restore, "old"},
        {"swapped and never committed", "new", "old", "", "", First::roll_back, "old"},
        {"never committed, a leftover at the reject path", "new", "old", "other", "",
         First::roll_back, "old"},
        {"only the reject path", "old", "", "new", "", First::swap, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& p : {app, root / "app.old", root / "app.bad", staging}) fs::remove_all(p);
        fs::remove(mark);
        if (*c.target) release(app, c.target, false);
        if (*c.backup) release(root / "app.old", c.backup, false);
        if (*c.reject) release(root / "app.bad", c.reject, false);
        if (*c.source) release(source, c.source, false); // a release that fails its health check
        fs::create_directories(staging);
        size_t started = 0;

        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            RunResult r = run_short(args());
            // The release started last runs unwatched: let every started one note itself before
            // its folder changes again.
            for (const auto& l : r.lines) started += l.starts_with("relaunched pid=");
            for (int i = 0; i < 500 && split_lines(read(mark)).size() < started; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(split_lines(read(mark)).size(), started);
            EXPECT_EQ(r.code, 1) << r.err;
            ASSERT_GE(r.lines.size(), 5u);
            const Strings rest(r.lines.begin() + 3, r.lines.end());
            const First first = run == 1 ? c.first : First::swap;
            if (first == First::roll_back) {
                EXPECT_EQ(rest, (Strings{pid_line(r, 0), "rolled back an interrupted run"}));
            } else {
                const bool restored = first == First::restore;
                EXPECT_EQ(rest[0] == "restored backup from an interrupted run", restored);
                EXPECT_EQ(rest[restored ? 1 : 0], "swapping");
            }
            EXPECT_EQ(read(app / "version"), c.installed_after);
            EXPECT_FALSE(fs::exists(root / "app.old"));
            EXPECT_FALSE(fs::exists(root / "app.bad"));
        }
        // The last program started is the installed release.
        EXPECT_EQ(split_lines(read(mark)).back(), std::string(c.installed_after) + " 0");
    }
}

// Makes a folder refuse renames inside it: read-only, or immutable where this user ignores the
// mode. The error a rename then meets, or nothing when neither works here.
std::optional<std::string> lock_folder(const fs::path& dir) {
    ::chmod(dir.c_str(), 0555);
    const fs::path probe = dir / "probe";
    if (::mkdir(probe.c_str(), 0755) != 0) return "Permission denied (os error 13)";
    ::rmdir(probe.c_str());
    ::chmod(dir.c_str(), 0755);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool locked = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                  (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0) ::close(fd);
    if (locked) return "Operation not permitted (os error 1)";
    return std::nullopt;
}

void unlock_folder(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
    ::chmod(dir.c_str(), 0755);
}

TEST_F(UpdaterRun, BackupThatCannotBePutBackAbortsAndKeepsIt) {
    // The target's folder refuses the rename: the backup stays where it is and nothing is removed.
    const fs::path locked = root / "locked";
    const fs::path target = locked / "app";
    release(locked / "app.old", "old", false);
    release(source, "new", false);
    auto error = lock_folder(locked);
    if (!error) GTEST_SKIP() << "no way to make a folder refuse renames here";
    Strings a = args();
    a[1] = target.string();
    RunResult r = run_short(a);
    unlock_folder(locked);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.lines, (Strings{"start target=" + target.string(), "wait-pids=[]", "processes exited",
                                "ABORT: backup restore failed: " + *error}));
    EXPECT_EQ(read(locked / "app.old" / "version"), "old");
    EXPECT_EQ(read(source / "version"), "new");
    EXPECT_FALSE(fs::exists(mark));
}

TEST_F(UpdaterRun, ProcessThatNeverExitsLeavesTheInstallUntouched) {
    release(app, "old", false);
    release(source, "new", false);
    write(root / "app.old" / "stale", "x");
    std::int32_t stuck = helper("exec sleep 30");

    RunResult r = run_short(args({stuck, -5}));
    EXPECT_EQ(r.code, 1);
    const std::string id = std::to_string(stuck);
    EXPECT_EQ(r.lines, (Strings{start_line(), "wait-pids=[" + id + ", -5]",
                                "still alive after timeout: [" + id + "]",
                                "ABORT: processes did not exit; leaving install untouched"}));
    EXPECT_EQ(read(app / "version"), "old");
    EXPECT_EQ(read(source / "version"), "new");
    EXPECT_EQ(read(root / "app.old" / "stale"), "x");
    EXPECT_FALSE(fs::exists(mark));
}

TEST_F(UpdaterRun, StateFileInAMissingFolderOnlyLosesTheFileCopy) {
    release(app, "old", false);
    release(source, "new", false);
    state = root / "no-such-folder" / "update.state";

    RunResult r = run_short(args());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.lines.size(), 9u);
    EXPECT_EQ(r.lines.back(), "rolled back to previous version");
    EXPECT_FALSE(fs::exists(root / "no-such-folder"));
    EXPECT_EQ(read(app / "version"), "old");
}

TEST_F(UpdaterRun, ShippedProgramRollsBackAReleaseThatExits) {
    release(app, "old", false);
    release(source, "new", false, 1);

    RunResult r = run(UPDATER_BIN, args());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[r.lines.size() - 3], "ROLLBACK: new version failed health check");
    EXPECT_EQ(r.lines.back(), "rolled back to previous version");
    EXPECT_EQ(split_lines(read(state)), r.lines);
    EXPECT_EQ(read(app / "version"), "old");
}

} // namespace
} // namespace tessard::updater
