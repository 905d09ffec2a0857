/*
 * Exercises process start, liveness and waiting with real children such as /bin/sh, sleep and
 * grep, and reads /proc, so it needs Linux. The usual path is to open a file in the fixture's
 * folder, hand its descriptor to start_process, close our copy, wait, and compare what the child
 * wrote. Tests that replace our own standard streams put them back before asserting, so that
 * failures are still printed. Every started child must be reaped, because one test checks that
 * this process has no children left.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace tessard::platform {
namespace {

namespace fs = std::filesystem;

struct ProcessTest : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // created.
        char tmpl[] = "/tmp/platform-process-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // The error_code overload keeps a failed clean-up from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // A file that cannot be opened reads as empty text, so a missing output shows up as a failed
    // comparison.
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Arguments pushed after the script become $0, $1 and so on inside it.
    static ProcessSpec sh(const std::string& script) {
        ProcessSpec s;
        s.program = "/bin/sh";
        s.args = {"-c", script};
        return s;
    }
    int open_out(const fs::path& p) {
        // Close-on-exec, so the child can only get this file through the stream targets. The
        // caller closes the descriptor.
        return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
};

TEST(OsErrorText, SystemMessageAndNumber) {
    // The numbers are those of Linux, and the wording is the C library's untranslated text.
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(os_error(ENOTEMPTY).message(), "Directory not empty (os error 39)");
}

TEST_F(ProcessTest, IdsOfZeroAndBelowAreNeverAlive) {
    // kill() would take these as process groups (0 and -1 would even succeed).
    for (std::int32_t pid : {0, -1, -5, INT32_MIN}) EXPECT_FALSE(process_alive(pid)) << pid;
    EXPECT_TRUE(process_alive(static_cast<std::int32_t>(::getpid())));
}

TEST_F(ProcessTest, RunningChildIsAliveZombieAndReapedAreNot) {
    // With exec, the shell becomes sleep itself, so the kill below hits the sleeping process and
    // leaves no grandchild behind.
    auto child = start_process(sh("exec sleep 30"));
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_TRUE(process_alive(child->pid()));
    auto ended = child->has_exited();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);

    // The signal takes effect some time after kill returns, so the loop polls for up to 500 * 2
    // ms, about one second.
    ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    // Not yet reaped: a zombie, which has ended.
    for (int i = 0; i < 500 && process_alive(child->pid()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(process_alive(child->pid()));
    // The status must still be there to collect, so process_alive may look at the zombie but must
    // not reap it. SIGKILL is 9, which makes the code 137.
    auto code = child->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 128 + SIGKILL);
    EXPECT_FALSE(process_alive(child->pid()));
}

TEST_F(ProcessTest, ProcessThatMayNotBeSignalledCountsAsEnded) {
    if (::geteuid() != 0) {
        // Process 1 belongs to root, so signalling it as a normal user is refused with EPERM.
        EXPECT_FALSE(process_alive(1));
        return;
    }
    // As root everything may be signalled: ask from a child that has given up root.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is dropped first, since after setuid the process no longer has the right to
        // change it. The child leaves through _exit so it does not run the test program's exit
        // handlers. Exit 3 means root could not be dropped, 1 that the parent counted as alive,
        // and 0 is the expected result.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(process_alive(static_cast<std::int32_t>(::getppid())) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProcessTest, ChildGetsArgumentsEnvironmentFolderAndStreams) {
    ::setenv("TESSARD_PROCESS_TEST", "inherited value", 1);
    fs::path out = dir / "out.txt", err = dir / "err.txt";
    int out_fd = open_out(out), err_fd = open_out(err);
    ASSERT_GE(out_fd, 0);
    // The null device gives end of file at once, so read fails and eof is printed. pwd -P prints
    // the path without symbolic links, to match the canonical path compared below.
    ProcessSpec desc = sh("printf '%s|%s|%s|' \"$0\" \"$1\" \"$TESSARD_PROCESS_TEST\"; pwd -P; "
                          "echo oops >&2; read line || echo eof");
    desc.args.push_back("zero");
    desc.args.push_back("one arg with spaces");
    desc.cwd = dir;
    desc.stdin_target = StdioTarget::null();
    desc.stdout_target = StdioTarget::from_fd(out_fd);
    desc.stderr_target = StdioTarget::from_fd(err_fd);
    auto child = start_process(desc);
    ::close(out_fd);
    ::close(err_fd);
    ASSERT_TRUE(child) << child.error().message();
    auto code = child->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(read(out), "zero|one arg with spaces|inherited value|" +
                             fs::canonical(dir).string() + "\neof\n");
    EXPECT_EQ(read(err), "oops\n");
    ::unsetenv("TESSARD_PROCESS_TEST");
}

TEST_F(ProcessTest, SameFileForBothStreamsAndSwappedDescriptors) {
    fs::path log = dir / "log.txt";
    int fd = open_out(log);
    ASSERT_GE(fd, 0);
    ProcessSpec desc = sh("echo out; echo err >&2");
    // Both streams are duplicates of one descriptor and share its file offset, so the second line
    // lands after the first. Opening the file twice would give two offsets, and the lines would
    // overwrite each other.
    desc.stdout_target = StdioTarget::from_fd(fd);
    desc.stderr_target = StdioTarget::from_fd(fd);
    auto child = start_process(desc);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait());
    ::close(fd);
    EXPECT_EQ(read(log), "out\nerr\n");

    // Streams crossed over (the child's stdout to our stderr's file and back) land right.
    fs::path a = dir / "a.txt", b = dir / "b.txt";
    int saved_out = ::dup(1), saved_err = ::dup(2);
    int fa = open_out(a), fb = open_out(b);
    ::dup2(fa, 1);
    ::dup2(fb, 2);
    ::close(fa);
    ::close(fb);
    ProcessSpec crossed = sh("echo to-out; echo to-err >&2");
    // Our 1 is now a.txt and our 2 is b.txt. Copying 2 onto 1 and then 1 onto 2 would send both
    // streams to b.txt, so the sources have to be kept aside before either target is overwritten.
    crossed.stdout_target = StdioTarget::from_fd(2);
    crossed.stderr_target = StdioTarget::from_fd(1);
    auto c2 = start_process(crossed);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    ASSERT_TRUE(c2);
    ASSERT_TRUE(c2->wait());
    EXPECT_EQ(read(a), "to-err\n");
    EXPECT_EQ(read(b), "to-out\n");
}

TEST_F(ProcessTest, OnlyStandardStreamsStayOpen) {
    int leak = ::open("/dev/null", O_RDONLY); // inheritable on purpose
    ASSERT_GE(leak, 3);
    fs::path out = dir / "fds.txt";
    int out_fd = open_out(out);
    // /proc/self is the ls process here, so a descriptor leaked through the shell would appear as
    // an extra number. tr turns each line end into a space, including the last.
    ProcessSpec desc = sh("ls /proc/self/fd | sort -n | tr '\\n' ' '");
    desc.stdout_target = StdioTarget::from_fd(out_fd);
    auto child = start_process(desc);
    ::close(out_fd);
    ::close(leak);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait());
    // 0, 1, 2 and the one ls opens to read the folder.
    EXPECT_EQ(read(out), "0 1 2 3 ");
}

TEST_F(ProcessTest, SignalDefaultsAreRestoredForTheChild) {
    // The parent ignores SIGPIPE and blocks SIGUSR1; the child must have neither.
    struct sigaction ign {}, old_pipe {};
    // An ignored signal and a blocked mask both survive exec, unlike a handler, so the child would
    // inherit them unless start_process resets them.
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old_pipe);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
    fs::path out = dir / "status.txt";
    int out_fd = open_out(out);
    // The started program reads its own status: no shell in between, which would clear the mask
    // itself and, forking instead of exec-ing (as under timeout), show its own mask while it waits.
    ProcessSpec desc;
    desc.program = "/bin/grep";
    desc.args = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"};
    desc.stdout_target = StdioTarget::from_fd(out_fd);
    auto child = start_process(desc);
    ::close(out_fd);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait());
    std::string status = read(out);
    auto mask_of = [&](const std::string& key) {
        auto at = status.find(key);
        EXPECT_NE(at, std::string::npos) << status;
        // stoull skips the tab after the key and stops at the line end; the masks are in
        // hexadecimal. Signal n is bit n - 1, so SIGPIPE, 13, is 0x1000.
        return std::stoull(status.substr(at + key.size()), nullptr, 16);
    };
    EXPECT_EQ(mask_of("SigIgn:") & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(mask_of("SigBlk:"), 0u);
}

TEST_F(ProcessTest, ProgramThatCannotRunGivesItsOsError) {
    auto missing = start_process(ProcessSpec{dir / "nope", {}, {}, {}, {}, {}, false});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

    fs::path plain = dir / "not-executable";
    // Mode 0644 has no execute bit at all, which makes exec fail with EACCES even for root.
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    ::chmod(plain.c_str(), 0644);
    auto denied = start_process(ProcessSpec{plain, {}, {}, {}, {}, {}, false});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "Permission denied (os error 13)");

    // The shell itself exists, so the error can only come from changing to the missing folder.
    ProcessSpec bad_cwd = sh("true");
    bad_cwd.cwd = dir / "no-such-folder";
    auto cwd_failed = start_process(bad_cwd);
    ASSERT_FALSE(cwd_failed);
    EXPECT_EQ(cwd_failed.error().message(), "No such file or directory (os error 2)");
    // No child is left to reap.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD means there is no child at all, running or ended; with one still running, waitpid
    // would have returned 0.
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, ExecFailureIsReportedWhenOurOwnStreamsAreClosed) {
    // With 0 and 1 closed the report pipe takes their numbers; the child's streams must not
    // overwrite it before exec fails.
    int saved_in = ::dup(0), saved_out = ::dup(1);
    // Opened while 0 and 1 are still in use, so it gets another number. Once they are closed, new
    // descriptors take the lowest free numbers, which are these two.
    int target = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::close(0);
    ::close(1);
    ProcessSpec desc{dir / "nope", {}, {}, StdioTarget::from_fd(target),
                     StdioTarget::from_fd(target), {}, false};
    auto r = start_process(desc);
    ::dup2(saved_in, 0);
    ::dup2(saved_out, 1);
    ::close(saved_in);
    ::close(saved_out);
    ::close(target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
}

TEST_F(ProcessTest, EndIsSeenAfterAnInheritedIgnoreOfSigchld) {
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ign, &old);
    // While SIGCHLD is ignored the kernel discards the child's status, and has_exited could then
    // only report an error.
    reset_child_signal();
    auto child = start_process(sh("exit 7"));
    ASSERT_TRUE(child);
    Result<bool> ended = false;
    // Stops at an error or at the end of the child, and gives up after about two seconds.
    for (int i = 0; i < 1000; ++i) {
        ended = child->has_exited();
        if (!ended || *ended) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::sigaction(SIGCHLD, &old, nullptr);
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_TRUE(*ended);
    EXPECT_EQ(child->exit_code(), 7);
    // Asking again keeps the answer.
    auto again = child->has_exited();
    // The child is already reaped, so the kernel can no longer answer; the result has to come from
    // what the Child remembered.
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
}

TEST_F(ProcessTest, NewSessionDetachesTheChild) {
    fs::path out = dir / "sid.txt";
    int out_fd = open_out(out);
    // Field 6 of the stat line is the session id, and $$ is the shell's own id, the same one that
    // start_process returned.
    ProcessSpec desc = sh("cut -d' ' -f6 /proc/$$/stat");
    desc.stdout_target = StdioTarget::from_fd(out_fd);
    desc.new_session = true;
    auto child = start_process(desc);
    ::close(out_fd);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait());
    // The session id of a session leader is its own id.
    EXPECT_EQ(std::stoi(read(out)), child->pid());
}

} // namespace
} // namespace tessard::platform
