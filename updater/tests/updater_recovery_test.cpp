// Runs cut off by SIGKILL at chosen moments (the short-limits program kills itself on reaching the
// step named in TESSARD_UPDATER_KILL_AT), then run again with the same arguments: exactly one whole
// release is installed in the end, the last good one is never deleted while it may be needed, and
// the new release is never started unwatched before it has passed its health check.
#include "platform/process.h"
#include "updater/tests/updater_run_rig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <map>

namespace tessard::updater {
namespace {

using namespace testing;

constexpr int kKilled = 128 + SIGKILL;
const char* const kNoSource = "swap failed: No such file or directory (os error 2); restoring";

enum class Behaviour { keeps_running, exits_at_once, fails_later };

struct UpdaterRecovery : UpdaterRun {
    // Releases started so far, by process id, as they noted themselves.
    std::map<std::int32_t, std::string> started;
    // Every log line of every run, in order.
    Strings all_lines;
    bool committed_once = false;

    // A release folder: its program notes "{name} {pid}" in the mark file, then behaves as asked.
    // The name is also in a file at the top and one further down, so that a folder made of two
    // releases, or of a part of one, is told from a whole release.
    static void make_release(const fs::path& dir, const std::string& name, Behaviour b) {
        write(dir / "version", name);
        write(dir / "lib" / "payload", name);
        std::string script = "#!/bin/sh\n# " + name + "\necho \"" + name +
                             " $$\" >> \"$TESSARD_TEST_MARK\"\n";
        switch (b) {
        case Behaviour::keeps_running: script += "exec sleep 20\n"; break;
        case Behaviour::exits_at_once: script += "exit 1\n"; break;
        case Behaviour::fails_later: script += "sleep 2\nexit 1\n"; break;
        }
        write(dir / kProgram, script);
        ::chmod((dir / kProgram).c_str(), 0755);
    }

    // The release in the folder when it is whole; "" when nothing is there; "mixed" otherwise.
    static std::string whole_release(const fs::path& dir) {
        if (!fs::exists(dir)) return "";
        Strings files;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (!e.is_directory()) files.push_back(fs::relative(e.path(), dir).string());
        std::sort(files.begin(), files.end());
        if (files != Strings{"lib/payload", kProgram, "version"}) return "mixed";
        const std::string name = read(dir / "version");
        const Strings script = split_lines(read(dir / kProgram));
        if (read(dir / "lib" / "payload") != name || script.size() < 2 || script[1] != "# " + name)
            return "mixed";
        return name;
    }

    // One run of the short-limits program, killed at the step when one is named. Waits until each
    // release it started has noted itself (the next run may move its folder), and checks that the
    // new release was started only right after its swap, to be watched, until it has committed.
    RunResult run_once(const std::string& kill_at = "") {
        if (kill_at.empty()) ::unsetenv("TESSARD_UPDATER_KILL_AT");
        else ::setenv("TESSARD_UPDATER_KILL_AT", kill_at.c_str(), 1);
        RunResult r = run_short(args());
        ::unsetenv("TESSARD_UPDATER_KILL_AT");
        all_lines.insert(all_lines.end(), r.lines.begin(), r.lines.end());
        for (size_t i = 0; i < r.lines.size(); ++i) {
            const std::string& l = r.lines[i];
            if (l == "committed") committed_once = true;
            if (!l.starts_with("relaunched pid=")) continue;
            const std::int32_t pid = std::stoi(l.substr(15));
            const std::string name = noted_by(pid);
            started[pid] = name;
            if (name == "new" && !committed_once) {
                EXPECT_TRUE(i > 0 && r.lines[i - 1] == "swapped")
                    << "the new release started unwatched before its commit: " << l;
            }
        }
        return r;
    }

    // The name the release started as this process noted in the mark file.
    std::string noted_by(std::int32_t pid) {
        const std::string tail = " " + std::to_string(pid);
        for (int i = 0; i < 500; ++i) {
            // The last such note, should the id have been used before.
            std::string name;
            for (const auto& l : split_lines(read(mark)))
                if (l.ends_with(tail)) name = l.substr(0, l.size() - tail.size());
            if (!name.empty()) return name;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "process " << pid << " never noted itself";
        return "?";
    }

    static Strings after_wait(const RunResult& r) {
        // start, wait-pids, processes exited
        if (r.lines.size() < 3) return {};
        Strings rest(r.lines.begin() + 3, r.lines.end());
        for (auto& l : rest)
            if (l.starts_with("relaunched pid=")) l = "relaunched";
        return rest;
    }
};

// The repro: the updater killed while it watches a new release that would fail, then run again.
TEST_F(UpdaterRecovery, KillInTheHealthWaitRollsBackOnTheNextRun) {
    make_release(app, "old", Behaviour::keeps_running);
    make_release(source, "new", Behaviour::fails_later);
    struct stat old_folder;
    ASSERT_EQ(::stat(app.c_str(), &old_folder), 0);

    RunResult killed = run_once("health-wait");
    EXPECT_EQ(killed.code, kKilled);
    EXPECT_EQ(after_wait(killed), (Strings{"swapping", "swapped", "relaunched"}));
    EXPECT_EQ(whole_release(root / "app.old"), "old");

    RunResult r = run_once();
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.lines, (Strings{start_line(), "wait-pids=[]", "processes exited", pid_line(r, 0),
                                "rolled back an interrupted run"}));
    // The very folder that was installed before, whole, and running again.
    struct stat now;
    ASSERT_EQ(::stat(app.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, old_folder.st_ino);
    EXPECT_EQ(whole_release(app), "old");
    ASSERT_EQ(relaunched.size(), 2u);
    EXPECT_EQ(started[relaunched[1]], "old");
    EXPECT_TRUE(platform::process_alive(relaunched[1]));
    EXPECT_FALSE(fs::exists(root / "app.old"));
    EXPECT_FALSE(fs::exists(root / "app.bad"));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(split_lines(read(state)), all_lines);
}

// Every moment a run can be cut off, also in the run that recovers from it: killed at each named
// step in turn, then run to its end. One whole release is installed at the end, no backup or
// rejected release is left, and the new release stays only once it has committed.
TEST_F(UpdaterRecovery, EveryInterruptedRunEndsWithOneWholeRelease) {
    struct Case {
        const char* moment;
        Strings kills;    // the step each run is killed at, one run per step
        Behaviour fresh;  // how the new release behaves
        int code;         // of the run that goes to its end
        Strings last_run; // its lines after "processes exited" ("relaunched" for any id)
        const char* installed;
    };
    const Strings back = {"relaunched", "rolled back an interrupted run"};
    const Strings retry_swap = {"swapping", kNoSource, "relaunched"};
    const Strings restored = {"restored backup from an interrupted run"};
    auto then = [](Strings a, const Strings& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Strings commits = {"swapping", "swapped", "relaunched", "committed"};
    const Case cases[] = {
        {"before the swap", {"swap"}, Behaviour::keeps_running, 0, commits, "new"},
        {"between the two renames", {"swap-renames"}, Behaviour::keeps_running, 0,
         then(restored, commits), "new"},
        {"after the swap", {"swapped"}, Behaviour::keeps_running, 1, back, "old"},
        {"in the health wait", {"health-wait"}, Behaviour::keeps_running, 1, back, "old"},
        {"checked but not yet committed", {"commit"}, Behaviour::keeps_running, 1, back, "old"},
        {"at the start of the rollback", {"rollback"}, Behaviour::exits_at_once, 1, back, "old"},
        {"between the rollback renames", {"rollback-renames"}, Behaviour::exits_at_once, 1,
         then(restored, retry_swap), "old"},
        {"after the rollback", {"rolled-back"}, Behaviour::exits_at_once, 1, retry_swap, "old"},
        {"after the commit", {"committed"}, Behaviour::keeps_running, 1, retry_swap, "new"},
        {"during the staging clean-up", {"cleanup"}, Behaviour::keeps_running, 1, retry_swap, "new"},
        {"in the health wait, then starting its rollback", {"health-wait", "rollback"},
         Behaviour::keeps_running, 1, back, "old"},
        {"in the health wait, then between its rollback renames",
         {"health-wait", "rollback-renames"}, Behaviour::keeps_running, 1,
         then(restored, retry_swap), "old"},
        {"in the health wait, then after its rollback", {"health-wait", "rolled-back"},
         Behaviour::keeps_running, 1, retry_swap, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        for (const fs::path& p : {app, root / "app.old", root / "app.bad", staging})
            fs::remove_all(p);
        fs::remove(mark);
        started.clear();
        all_lines.clear();
        committed_once = false;
        make_release(app, "old", Behaviour::keeps_running);
        make_release(source, "new", c.fresh);

        for (const auto& step : c.kills) {
            SCOPED_TRACE("killed at " + step);
            RunResult r = run_once(step);
            EXPECT_EQ(r.code, kKilled) << r.err;
            // Between the renames of a swap or a rollback the target is briefly missing; the
            // release is then whole at the backup path.
            const std::string at_target = whole_release(app);
            EXPECT_TRUE(at_target == "old" || at_target == "new" ||
                        (at_target.empty() && whole_release(root / "app.old") == "old"))
                << at_target;
        }
        RunResult r = run_once();
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(after_wait(r), c.last_run);
        EXPECT_EQ(whole_release(app), c.installed);
        EXPECT_EQ(committed_once, std::string(c.installed) == "new");
        EXPECT_FALSE(fs::exists(root / "app.old"));
        EXPECT_FALSE(fs::exists(root / "app.bad"));
        // The program started last is the installed release, and it runs.
        ASSERT_FALSE(relaunched.empty());
        EXPECT_EQ(started[relaunched.back()], c.installed);
        EXPECT_TRUE(platform::process_alive(relaunched.back()));
        // A commit deletes the staging folder; otherwise no run lost a line of the state file.
        if (c.code == 0) {
            EXPECT_FALSE(fs::exists(staging));
        } else {
            EXPECT_EQ(split_lines(read(state)), all_lines);
        }
    }
}

} // namespace
} // namespace tessard::updater
