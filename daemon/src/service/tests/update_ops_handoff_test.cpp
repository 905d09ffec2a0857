// ApplyUpdate end to end in a process of its own on a temporary installation: the service
// answers, unpacks the package, starts the (fake) updater detached with the twelve arguments,
// and exits with code 0 about 1.5 s after its answer. This test program is the fake updater:
// with HANDOFF_REPORT set it records how it was started.
#include "daemon/src/ota/tests/zip_test_writer.h"
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace tessard;
using namespace tessard::ota::testing;

namespace {

// Runs during static initialisation, before main, so a process started as the updater writes its
// report and leaves without running a test. Without HANDOFF_REPORT the program carries on as the
// normal test run.
const bool g_fake_updater = [] {
    const char* report = std::getenv("HANDOFF_REPORT");
    if (!report) return false;
    std::ostringstream out;
    {
        // Arguments in /proc/self/cmdline are separated by NUL bytes. The inner block closes this
        // stream before the descriptors are listed, so it does not appear among them.
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        std::string arg;
        while (std::getline(cmdline, arg, '\0')) out << "arg=" << arg << "\n";
    }
    out << "session_leader=" << (::getsid(0) == ::getpid()) << "\n";
    // Lists the descriptors that the updater was started with, leaving out the one opendir itself
    // uses.
    out << "fds=";
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) out << e->d_name << " ";
        ::closedir(d);
    }
    out << "\n";
    // Flushed by hand because _Exit does not flush streams. The test later looks for this text in
    // updater.log.
    std::cout << "fake updater\n" << std::flush;
    // Written under another name and then renamed, so the polling test never reads a half-written
    // report.
    std::ofstream(std::string(report) + ".tmp") << out.str();
    fs::rename(std::string(report) + ".tmp", report);
    std::_Exit(0);
}();

TEST(UpdateOpsHandoff, ApplyUpdateHandsOverAndExitsAfterTheAnswer) {
    char tmpl[] = "/tmp/update_handoff_XXXXXX";
    const fs::path base = ::mkdtemp(tmpl);
    // The blank in the folder name shows that paths reach the updater as single arguments.
    const fs::path root = base / "install root";
    const fs::path app = root / "app";
    const fs::path staging = root / ".quendral-update";
    fs::create_directories(app);
    // A leftover from an earlier unpacking, which must be gone afterwards.
    fs::create_directories(staging / "app-new" / "stale");
    fs::copy_file(UPDATE_OPS_FAKE_DAEMON, app / "tessardd");
    // The link is resolved first: one pointing at /proc/self/exe itself would lead to whichever
    // process opened it, not to this test program.
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), root / "tessard-updater");
    write_bytes(staging / "download.zip",
                build_zip({file_entry("tessardd", "new service", 8), file_entry("lib/data.bin", sample_text(100000), 8)}));
    write_bytes(staging / "updater.log", "left over from an earlier attempt, and longer than the new log\n");

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::setenv("HANDOFF_REPORT", (base / "report").c_str(), 1);
    // HANDOFF_REPORT is set only around the start of the child. The service inherits it and passes
    // it on to the updater it launches.
    platform::ProcessSpec desc;
    desc.program = app / "tessardd";
    desc.args = {(staging / "download.zip").string(), (base / "profiles").string()};
    desc.stdout_target = platform::StdioTarget::from_fd(out[1]);
    auto child = platform::start_process(desc);
    ::unsetenv("HANDOFF_REPORT");
    ::close(out[1]);
    ASSERT_TRUE(child) << child.error().full();

    // Reads byte by byte up to the newline, because the service keeps running after its answer and
    // the clock should start as soon as the line is complete.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    const auto answered = std::chrono::steady_clock::now();
    ::close(out[0]);
    EXPECT_EQ(line, "reply ok=1 error=");
    auto code = child->wait();
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_GE(after, 1.3);
    EXPECT_LE(after, 5.0);

    // The updater is detached, so the child's exit does not say that the report is there. This
    // waits for up to 500 x 10 ms = 5 s.
    for (int i = 0; i < 500 && !fs::exists(base / "report"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string report = read_bytes(base / "report");
    // Twelve entries including the program path. Two process ids follow --wait-pid: the service's
    // parent, which is this test, and then the service itself.
    std::ostringstream want;
    for (const std::string& a :
         {(root / "tessard-updater").string(), std::string("--target"), app.string(), std::string("--source"),
          (staging / "app-new").string(), std::string("--relaunch"), (app / "quendral_tessard").string(),
          std::string("--state"), (staging / "update.state").string(), std::string("--wait-pid"),
          std::to_string(::getpid()), std::to_string(child->pid())})
        want << "arg=" << a << "\n";
    // Compares only the start of the report, as the session and descriptor lines follow the
    // arguments.
    EXPECT_EQ(report.substr(0, want.str().size()), want.str()) << report;
    EXPECT_NE(report.find("session_leader=1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("fds=0 1 2 \n"), std::string::npos) << report;
    EXPECT_EQ(read_bytes(staging / "app-new" / "tessardd"), "new service");
    EXPECT_EQ(read_bytes(staging / "app-new" / "lib" / "data.bin"), sample_text(100000));
    EXPECT_FALSE(fs::exists(staging / "app-new" / "stale"));
    // An exact match shows that the longer old log was replaced, neither appended to nor partly
    // overwritten.
    EXPECT_EQ(read_bytes(staging / "updater.log"), "fake updater\n");
    fs::remove_all(base);
}

// The same setup without a tessard-updater in the root: the failure must come back in the reply
// and must not end the service.
TEST(UpdateOpsHandoff, WithoutAnUpdaterTheServiceAnswersAndKeepsRunning) {
    char tmpl[] = "/tmp/update_handoff_XXXXXX";
    const fs::path base = ::mkdtemp(tmpl);
    const fs::path app = base / "root" / "app";
    const fs::path staging = base / "root" / ".quendral-update";
    fs::create_directories(app);
    fs::create_directories(staging);
    fs::copy_file(UPDATE_OPS_FAKE_DAEMON, app / "tessardd");
    write_bytes(staging / "download.zip", build_zip({file_entry("f", "x")}));

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    platform::ProcessSpec desc;
    desc.program = app / "tessardd";
    desc.args = {(staging / "download.zip").string(), (base / "profiles").string(), "3"};
    desc.stdout_target = platform::StdioTarget::from_fd(out[1]);
    auto child = platform::start_process(desc);
    ::close(out[1]);
    ASSERT_TRUE(child) << child.error().full();
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    EXPECT_EQ(line, "reply ok=0 error=apply failed: updater not found at " + (base / "root" / "tessard-updater").string());
    auto code = child->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 3); // no exit was armed: the stand-in's own 3 s time-out ended it
    // A failed attempt leaves no unpacked folder in the staging area.
    EXPECT_FALSE(fs::exists(staging / "app-new"));
    fs::remove_all(base);
}

} // namespace
