// The detached start: new session, null input, truncated log, chosen folder, no inherited
// descriptors. The test program plays the child itself when SPAWN_DETACHED_CHILD names a
// report file.
#include "platform/spawn_detached.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace tessard::platform;

namespace {

// Child side: report what it was given, then end.
const bool g_child = [] {
    // Runs during static initialisation, before any test can start; without the variable the
    // lambda returns false and the program goes on as a normal test run.
    const char* report = std::getenv("SPAWN_DETACHED_CHILD");
    if (!report) return false;
    std::ostringstream out;
    // A session leader's session id equals its process id, so this prints 1 only when the child
    // has a session of its own.
    out << "session_leader=" << (::getsid(0) == ::getpid()) << "\n";
    char cwd[4096] = {};
    out << "cwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
    out << "fds=";
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            // Skips the dot entries and the descriptor opendir itself opened, which would
            // otherwise be listed as an extra one.
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
            out << e->d_name << " ";
        }
        ::closedir(d);
    }
    out << "\n";
    char c;
    // The null device gives end of file at once, so read returns 0.
    out << "stdin_eof=" << (::read(0, &c, 1) == 0) << "\n";
    struct stat st {};
    ::fstat(1, &st);
    out << "stdout_ino=" << st.st_ino << "\n";
    std::cout << "child output\n" << std::flush;
    // Written under another name and then renamed, so the parent, which waits for the final name
    // to appear, never reads half a report.
    std::ofstream(std::string(report) + ".tmp") << out.str();
    fs::rename(std::string(report) + ".tmp", report);
    // Ends the child before gtest's main runs; _Exit need not flush streams, hence the explicit
    // flush above.
    std::_Exit(0);
}();

std::string wait_for(const fs::path& p) {
    // Waits at most 500 times 10 ms, about 5 seconds; a report that never comes gives an empty
    // text, on which the callers' searches fail.
    for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class SpawnDetachedTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/spawn_detached_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        fs::create_directory(dir_ / "work");
    }
    void TearDown() override {
        ::unsetenv("SPAWN_DETACHED_CHILD");
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(SpawnDetachedTest, ChildIsDetachedWithOnlyItsStandardStreams) {
    // Descriptors a server would hold, deliberately inheritable.
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // Longer than the child's 13 bytes of output, so without truncation the tail of this text
    // would remain in the log.
    std::ofstream(dir_ / "updater.log") << "an old log that must go away, long enough to notice\n";

    ::setenv("SPAWN_DETACHED_CHILD", (dir_ / "report").c_str(), 1);
    // Starts this same test program again; the variable is set only around the call, so the child
    // inherits it and later starts do not.
    auto pid = spawn_detached({"/proc/self/exe", {"--gtest_list_tests"}, dir_ / "work", dir_ / "updater.log"});
    ::unsetenv("SPAWN_DETACHED_CHILD");
    ASSERT_TRUE(pid) << pid.error().full();
    EXPECT_GT(*pid, 0);

    std::string report = wait_for(dir_ / "report");
    EXPECT_NE(report.find("session_leader=1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("cwd=" + (dir_ / "work").string() + "\n"), std::string::npos) << report;
    // The line end right after 2 makes any further descriptor, such as the socket or a pipe end,
    // break the match.
    EXPECT_NE(report.find("fds=0 1 2 \n"), std::string::npos) << report;
    EXPECT_NE(report.find("stdin_eof=1\n"), std::string::npos) << report;
    for (int i = 0; i < 100; ++i) {
        if (fs::file_size(dir_ / "updater.log") > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream log(dir_ / "updater.log");
    std::stringstream ss;
    ss << log.rdbuf();
    EXPECT_EQ(ss.str(), "child output\n"); // truncated, then the child's own output
    ::close(sock);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
}

TEST_F(SpawnDetachedTest, UnwritableLogFallsBackToTheNullDevice) {
    ::setenv("SPAWN_DETACHED_CHILD", (dir_ / "report").c_str(), 1);
    auto pid = spawn_detached({"/proc/self/exe", {}, dir_ / "work", dir_ / "no-such-folder" / "updater.log"});
    ::unsetenv("SPAWN_DETACHED_CHILD");
    ASSERT_TRUE(pid) << pid.error().full();
    std::string report = wait_for(dir_ / "report");
    struct stat null_st {};
    ::stat("/dev/null", &null_st);
    // The child's stdout has the inode of /dev/null, which shows where its output went.
    EXPECT_NE(report.find("stdout_ino=" + std::to_string(null_st.st_ino) + "\n"), std::string::npos) << report;
    EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

TEST_F(SpawnDetachedTest, MissingProgramFails) {
    auto pid = spawn_detached({dir_ / "missing", {}, dir_ / "work", dir_ / "updater.log"});
    ASSERT_FALSE(pid);
    // Error 2 is ENOENT: the missing program reaches the caller as an error, not as the pid of a
    // child that ended early.
    EXPECT_NE(pid.error().message().find("(os error 2)"), std::string::npos) << pid.error().message();
}

TEST(StartupParentPidTest, RecordsTheParentOrZero) {
    pid_t ppid = ::getppid();
    EXPECT_EQ(startup_parent_pid(), ppid == 1 ? 0 : ppid);
}

} // namespace
