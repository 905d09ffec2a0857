// The run's single steps: waits and health check on a virtual clock with the product's limits,
// renames, removals and staging cleanup on real temporary folders, and the log line.
#include "base/tests/manual_clock.h"
#include "updater/updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tessard::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Time moves only when the run sleeps.
using VirtualClock = tessard::testing::ManualClock;

// GoogleTest builds a new fixture for each test, so pauses counted on the clock and files made
// under dir never carry over from one test to the next. Tests script the process answers through
// ctx.is_alive or a callback, then compare the virtual time spent and the number of pauses with
// exact values.
struct UpdaterSteps : ::testing::Test {
    VirtualClock clock;
    UpdaterContext ctx;
    fs::path dir;

    void SetUp() override {
        // The context holds only a pointer, so a test can put a clock of its own here, which must
        // live as long as the calls that use it.
        ctx.clock = &clock;
        char tmpl[] = "/tmp/updater-steps-XXXXXX";
        // mkdtemp writes the final name over the X characters, so tmpl has to be a writable array.
        // A failed assertion here skips the test body.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // With the error_code overload, a folder that cannot be removed does not throw out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // A missing file reads as an empty string, just like an empty file.
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(UpdaterSteps, WaitGivesUpOnlyAfterMoreThanThirtySeconds) {
    std::vector<std::int32_t> asked;
    ctx.is_alive = [&](std::int32_t pid) {
        asked.push_back(pid);
        return pid == 5;
    };
    EXPECT_FALSE(wait_pids({5, 6}, ctx));
    // Rounds at 0, 0.1, ..., 30.0 s sleep again; the round at 30.1 s gives up.
    EXPECT_EQ(clock.elapsed(), 30100ms);
    // 301 pauses of 100 ms make the 30.1 s. At exactly 30.0 s the limit is reached but not
    // exceeded, so that round still sleeps.
    EXPECT_EQ(clock.sleeps(), 301);
    // Each round stops at the first alive id, so 6 is never asked.
    EXPECT_EQ(asked, std::vector<std::int32_t>(302, 5));
}

TEST_F(UpdaterSteps, WaitSeesAnEndInItsLastRound) {
    // The process ends exactly when the clock reaches 30.1 s, so the wait must ask once more
    // before it gives up on time.
    ctx.is_alive = [&](std::int32_t) { return clock.elapsed() < 30100ms; };
    EXPECT_TRUE(wait_pids({1}, ctx));
    EXPECT_EQ(clock.elapsed(), 30100ms);
}

TEST_F(UpdaterSteps, WaitEndsAsSoonAsNoneIsAlive) {
    int calls = 0;
    ctx.is_alive = [&](std::int32_t pid) {
        ++calls;
        // 3 is gone from the start and 7 ends after three pauses of 100 ms, so the wait has to
        // look past a dead id to the live one.
        return pid == 7 && clock.elapsed() < 300ms;
    };
    EXPECT_TRUE(wait_pids({3, 7}, ctx));
    EXPECT_EQ(clock.elapsed(), 300ms);

    calls = 0;
    EXPECT_TRUE(wait_pids({}, ctx));
    EXPECT_EQ(calls, 0);
}

TEST_F(UpdaterSteps, AlivePidsKeepsOrderAndRepeats) {
    // In C++ -2 % 2 is 0, so the negative id counts as alive too; only 3 is dropped, and the
    // second 4 stays.
    ctx.is_alive = [](std::int32_t pid) { return pid % 2 == 0; };
    EXPECT_EQ(alive_pids({4, 3, 2, 4, -2}, ctx), (std::vector<std::int32_t>{4, 2, 4, -2}));
}

TEST_F(UpdaterSteps, HealthCheckAsksThirtyOneTimesOverSixSeconds) {
    int questions = 0;
    // An answer of false means the program has not ended. 30 questions are each followed by a 200
    // ms pause, which makes 6 s, and one last question comes after the window.
    EXPECT_TRUE(health_check([&]() -> Result<bool> { ++questions; return false; }, ctx));
    EXPECT_EQ(questions, 31);
    EXPECT_EQ(clock.elapsed(), 6000ms);
}

TEST_F(UpdaterSteps, HealthCheckFailsAtOnceOnAnEndOrAFailedQuestion) {
    struct Case {
        const char* name;
        // The expected time is (bad_question - 1) pauses of 200 ms: the fifth question comes after
        // four pauses, at 800 ms.
        int bad_question; // 1-based; 31 is the one after the window
        bool fails_question;
        Millis elapsed;
    } cases[] = {
        {"ended at the first question", 1, false, 0ms},
        {"ended at the fifth", 5, false, 800ms},
        {"ended right after the window", 31, false, 6000ms},
        {"question failed", 3, true, 400ms},
        {"question failed after the window", 31, true, 6000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock local;
        // A new clock per case makes elapsed start at zero again.
        ctx.clock = &local;
        int n = 0;
        bool healthy = health_check(
            [&]() -> Result<bool> {
                if (++n < c.bad_question) return false;
                if (c.fails_question) return Error("No child processes (os error 10)");
                return true;
            },
            ctx);
        EXPECT_FALSE(healthy);
        // The check stops at the first bad answer and asks nothing afterwards.
        EXPECT_EQ(n, c.bad_question);
        EXPECT_EQ(local.elapsed(), c.elapsed);
    }
}

TEST_F(UpdaterSteps, RenameRetryTriesTwentyFiveTimes) {
    Status s = rename_retry(dir / "missing", dir / "to", ctx);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "No such file or directory (os error 2)");
    // Pauses lie only between tries: 25 tries give 24 pauses of 200 ms, 4.8 s in all. Even a
    // missing source is retried to the end, and its error is returned.
    EXPECT_EQ(clock.sleeps(), 24);
    EXPECT_EQ(clock.elapsed(), 4800ms);

    // A rename that works at once does not sleep.
    write(dir / "a" / "f", "x");
    // The failed rename above already left 24 pauses on this clock, so only the difference counts.
    const int before = clock.sleeps();
    ASSERT_TRUE(rename_retry(dir / "a", dir / "b", ctx));
    EXPECT_EQ(clock.sleeps(), before);
    EXPECT_EQ(read(dir / "b" / "f"), "x");
}

TEST_F(UpdaterSteps, RenameRetrySucceedsWhenTheObstacleGoes) {
    // The destination is a non-empty folder until the third pause removes its content.
    write(dir / "src" / "f", "new");
    write(dir / "dst" / "blocker", "old");
    VirtualClock cc;
    const fs::path blocker = dir / "dst" / "blocker";
    cc.on_sleep = [&](Clock::duration) {
        // A rename may replace an empty folder but not a filled one, so the first three tries fail
        // and the fourth, after this pause, succeeds.
        if (cc.sleeps() == 3) fs::remove(blocker);
    };
    ctx.clock = &cc;
    ASSERT_TRUE(rename_retry(dir / "src", dir / "dst", ctx));
    EXPECT_EQ(cc.sleeps(), 3);
    EXPECT_EQ(read(dir / "dst" / "f"), "new");
}

TEST_F(UpdaterSteps, AppendSuffixAppendsToTheText) {
    EXPECT_EQ(append_suffix("/i/app", ".old"), fs::path("/i/app.old"));
    // The suffix is added to the text as it stands, so after a trailing slash it names an entry
    // inside the folder instead of a sibling.
    EXPECT_EQ(append_suffix("/i/app/", ".bad"), fs::path("/i/app/.bad"));
    EXPECT_EQ(append_suffix("app.v2", ".old"), fs::path("app.v2.old"));
}

TEST_F(UpdaterSteps, RemovePathHandlesFoldersFilesAndNothing) {
    write(dir / "tree" / "a" / "b" / "c.txt", "1");
    write(dir / "tree" / "top.txt", "2");
    fs::create_directories(dir / "tree" / "empty");
    write(dir / "file.txt", "3");

    EXPECT_TRUE(remove_path(dir / "tree"));
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_TRUE(remove_path(dir / "file.txt"));
    EXPECT_FALSE(fs::exists(dir / "file.txt"));
    // Nothing to remove counts as success.
    EXPECT_TRUE(remove_path(dir / "never-there"));
    EXPECT_TRUE(remove_path(dir / "file.txt" / "below-a-file"));
}

TEST_F(UpdaterSteps, RemovePathNeverFollowsALinkOut) {
    write(dir / "outside" / "keep.txt", "precious");
    write(dir / "backup" / "own.txt", "x");
    fs::create_directory_symlink(dir / "outside", dir / "backup" / "link-to-dir");
    fs::create_symlink(dir / "outside" / "keep.txt", dir / "backup" / "link-to-file");
    // The path itself a link to a folder: the link goes, the folder stays.
    fs::create_directory_symlink(dir / "outside", dir / "top-link");

    EXPECT_TRUE(remove_path(dir / "backup"));
    EXPECT_FALSE(fs::exists(dir / "backup"));
    EXPECT_TRUE(remove_path(dir / "top-link"));
    // is_symlink looks at the link itself, whereas exists would follow it to the folder.
    EXPECT_FALSE(fs::is_symlink(dir / "top-link"));
    EXPECT_EQ(read(dir / "outside" / "keep.txt"), "precious");
}

TEST_F(UpdaterSteps, CleanupStagingOnlyForTheExactName) {
    struct Case {
        const char* staging;   // folder made under dir
        const char* source;    // relative to dir
        bool removed;
    } cases[] = {
        {".quendral-update", ".quendral-update/app-new", true},
        {".quendral-update", ".quendral-update/app-new/", true},
        {".quendral-update", ".quendral-update/app-new/.", true},
        {".Quendral-update", ".Quendral-update/app-new", false},
        {".quendral-updatE", ".quendral-updatE/app-new", false},
        {"staging", "staging/app-new", false},
        {".quendral-update", ".quendral-update/app-new/..", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // Only the state file is created; app-new never exists, so the outcome depends on how the
        // source path is written.
        write(dir / c.staging / "update.state", "line\n");
        // Leaving a folder with another name alone is also reported as success.
        EXPECT_TRUE(cleanup_staging(dir.native() + "/" + c.source));
        EXPECT_EQ(fs::exists(dir / c.staging), !c.removed);
        // Folders that were kept must go, because later cases use the same names again.
        fs::remove_all(dir / c.staging);
    }
    // A bare name has no folder above it to remove.
    EXPECT_TRUE(cleanup_staging("app-new"));
}

TEST_F(UpdaterSteps, LogLineAppendsAndMirrorsToStderr) {
    // The lines are short enough for the pipe's buffer, so they can all be written before anything
    // is read. The write end must be closed first, or the read loop would never see the end.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    fs::path state = dir / "update.state";
    write(state, "earlier run\n");
    log_line(state, "start target=/x", pipefd[1]);
    log_line(state, "swapping", pipefd[1]);
    // A state file that cannot be opened: the line still reaches standard error.
    log_line(dir / "no-such-dir" / "update.state", "lost here", pipefd[1]);
    ::close(pipefd[1]);
    std::string err;
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);

    // The state file gets the bare lines after its earlier content; the prefix appears only on
    // standard error.
    EXPECT_EQ(read(state), "earlier run\nstart target=/x\nswapping\n");
    EXPECT_EQ(err, "[updater] start target=/x\n[updater] swapping\n[updater] lost here\n");
    // Logging does not create the missing parent folder.
    EXPECT_FALSE(fs::exists(dir / "no-such-dir"));
}

} // namespace
} // namespace tessard::updater
