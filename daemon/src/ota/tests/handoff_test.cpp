// The hand-off on a temporary installation, with this test program standing in for the updater
// (a link named tessard-updater in the install root). When HANDOFF_TEST_REPORT is set it records
// its command line, session, folder and descriptors there instead of running the tests.
#include "daemon/src/ota/handoff.h"

#include "daemon/src/ota/tests/zip_test_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace tessard::ota;
using namespace tessard::ota::testing;

namespace {

// Runs while globals are initialised, before main(), so in the updater role the process exits
// before a single test starts. Without the variable it returns false and the tests run as usual.
const bool g_fake_updater = [] {
    const char* report = std::getenv("HANDOFF_TEST_REPORT");
    if (!report) return false;
    std::ostringstream out;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(cmdline, arg, '\0')) out << "arg=" << arg << "\n";
    // Closed here so that its descriptor does not show up in the list gathered below.
    cmdline.close();
    out << "session_leader=" << (::getsid(0) == ::getpid()) << "\n";
    char cwd[4096] = {};
    out << "cwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
    out << "fds=";
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) out << e->d_name << " ";
        ::closedir(d);
    }
    out << "\n";
    // Standard output is expected to end up in updater.log. The flush is needed because _Exit()
    // leaves buffered output unwritten.
    std::cout << "updater ran\n" << std::flush;
    // The report is written under another name and then renamed, so the waiting test, which looks
    // only for the final name, can't read half a report. The temporary stream closes at the end of
    // this statement, before the rename.
    std::ofstream(std::string(report) + ".tmp") << out.str();
    fs::rename(std::string(report) + ".tmp", report);
    std::_Exit(0);
}();

std::string slurp(const fs::path& p) { return read_bytes(p); }

// Gives each test its own installation under /tmp: an install root holding the app folder and the
// staging folder, with the report kept outside it. The folder names contain spaces, so a path
// split into several arguments would show in the report.
class HandoffTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/handoff_XXXXXX";
        base_ = ::mkdtemp(tmpl);
        root_ = base_ / "install root";
        app_ = root_ / "app dir";
        staging_ = root_ / ".quendral-update";
        fs::create_directories(app_);
        fs::create_directories(staging_);
        // Only the path matters: no file is created here, and the hand-off works out the app
        // folder and install root from it.
        exe_ = app_ / "tessardd";
        package_ = staging_ / "download.zip";
        report_ = base_ / "report";
    }
    void TearDown() override {
        ::unsetenv("HANDOFF_TEST_REPORT");
        fs::remove_all(base_);
    }

    // The link points at the real path of the running test program, so starting the updater starts
    // this same program again under the updater's name.
    void install_fake_updater() { fs::create_symlink(fs::read_symlink("/proc/self/exe"), root_ / "tessard-updater"); }

    // Returns the hash of the package as written by this call. Calling it again replaces the file,
    // and the earlier hash then no longer fits.
    std::string write_package(const std::vector<TestEntry>& entries) {
        write_bytes(package_, build_zip(entries));
        int fd = ::open(package_.c_str(), O_RDONLY | O_CLOEXEC);
        auto sha = sha256_hex_of_fd(fd);
        ::close(fd);
        return *sha;
    }

    // The variable is set only around the start, so the child inherits it and takes the updater
    // role, while this process goes on as the test.
    tessard::Status run(const std::optional<std::string>& sha, HandoffIds ids) {
        ::setenv("HANDOFF_TEST_REPORT", report_.c_str(), 1);
        auto s = spawn_updater_from(exe_, package_, sha, ids);
        ::unsetenv("HANDOFF_TEST_REPORT");
        return s;
    }

    std::string wait_report() {
        // The updater is a separate process, so its report arrives some time after the start. The
        // wait ends after 500 rounds of 10 ms, about 5 seconds, and then gives an empty string,
        // which fails the caller's checks.
        for (int i = 0; i < 500 && !fs::exists(report_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fs::exists(report_) ? slurp(report_) : std::string();
    }

    fs::path base_, root_, app_, staging_, exe_, package_, report_;
};

TEST_F(HandoffTest, UnpacksAndStartsTheUpdaterWithTheTwelveArguments) {
    install_fake_updater();
    // Leftovers of an earlier attempt: the folder must be emptied before unpacking, or stale.txt
    // would be installed along with the new files.
    fs::create_directories(staging_ / "app-new" / "old");
    write_bytes(staging_ / "app-new" / "old" / "stale.txt", "from an earlier package");
    write_bytes(staging_ / "updater.log", "a long log of an earlier attempt that must be truncated\n");
    // The second name contains ".." but stays inside the target, so it is accepted and lands at
    // lib/x.so.
    std::string sha = write_package({file_entry("tessardd", "new daemon", 8), file_entry("a/../lib/x.so", "lib", 8)});
    // Without SOCK_CLOEXEC this socket would survive into the updater, unless the hand-off keeps
    // it out; the descriptor list below has to show just 0, 1 and 2.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0); // inheritable on purpose

    // Upper case, leading spaces and a trailing newline must not count as a mismatch.
    std::string upper = sha;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto s = run("  " + upper + "\n", {4242, 777}); // written as a manifest may write it
    ASSERT_TRUE(s) << s.error().full();
    std::string report = wait_report();
    ::close(listener);

    // The twelve include the program path as the first. One --wait-pid is followed by both
    // numbers, in the order they have in HandoffIds.
    std::ostringstream want;
    for (const std::string& a :
         {(root_ / "tessard-updater").string(), std::string("--target"), app_.string(), std::string("--source"),
          (staging_ / "app-new").string(), std::string("--relaunch"), (app_ / "quendral_tessard").string(),
          std::string("--state"), (staging_ / "update.state").string(), std::string("--wait-pid"),
          std::string("4242"), std::string("777")})
        want << "arg=" << a << "\n";
    // Compares only the start of the report, as the session, folder and descriptor lines follow
    // the arguments.
    EXPECT_EQ(report.substr(0, want.str().size()), want.str()) << report;
    EXPECT_NE(report.find("session_leader=1\n"), std::string::npos) << report;
    // The updater works from the temporary directory, outside the install root, and not from the
    // folder this test was started in.
    EXPECT_NE(report.find("cwd=" + fs::temp_directory_path().string() + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("fds=0 1 2 \n"), std::string::npos) << report;

    EXPECT_EQ(slurp(staging_ / "app-new" / "tessardd"), "new daemon");
    EXPECT_EQ(slurp(staging_ / "app-new" / "lib" / "x.so"), "lib");
    EXPECT_FALSE(fs::exists(staging_ / "app-new" / "old"));
    for (int i = 0; i < 100 && fs::file_size(staging_ / "updater.log") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // An exact match proves two things: the updater's output goes to this log, and the longer old
    // text was cut off first.
    EXPECT_EQ(slurp(staging_ / "updater.log"), "updater ran\n");
    EXPECT_TRUE(fs::exists(package_)); // left for the updater to remove with the staging folder
}

TEST_F(HandoffTest, UnknownParentIsWrittenAsZero) {
    install_fake_updater();
    write_package({file_entry("f", "x")});
    // Passing no hash skips the comparison, so the value returned by write_package is not needed.
    auto s = run(std::nullopt, {0, -5});
    ASSERT_TRUE(s) << s.error().full();
    std::string report = wait_report();
    // Neither 0 nor a negative number is dropped or altered. The match runs on into "session",
    // which shows that they are the last two arguments.
    EXPECT_NE(report.find("arg=--wait-pid\narg=0\narg=-5\nsession"), std::string::npos) << report;
}

TEST_F(HandoffTest, WithoutAnUpdaterNothingIsUnpacked) {
    fs::create_directories(staging_ / "app-new");
    // This file survives only if the updater is looked for before the old folder is cleared, so a
    // failed hand-off changes nothing here.
    write_bytes(staging_ / "app-new" / "keep", "k");
    write_package({file_entry("f", "x")});
    auto s = run(std::nullopt, {1, 2});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "updater not found at " + (root_ / "tessard-updater").string());
    EXPECT_EQ(slurp(staging_ / "app-new" / "keep"), "k");
}

TEST_F(HandoffTest, FailuresAndTheirMessages) {
    install_fake_updater();
    struct Case {
        const char* label;
        std::string package; // bytes; empty: no file
        // Ordered from the outermost context to the root cause.
        std::vector<std::string> chain;
    } cases[] = {
        {"not a zip", "plain text, not an archive", {"extract update zip", "read zip", "no end of central directory record"}},
        {"climbs out", build_zip({file_entry("ok", "1"), file_entry("../../escape", "x")}),
         {"extract update zip", "extract zip", "entry name climbs above the target: ../../escape"}},
        {"missing", "", {"extract update zip", "open zip", "No such file or directory (os error 2)"}},
    };
    for (const auto& c : cases) {
        // Removes the previous case's package, so that the "missing" case really finds none.
        fs::remove(package_);
        fs::create_directories(staging_ / "app-new");
        if (!c.package.empty()) write_bytes(package_, c.package);
        auto s = run(std::nullopt, {1, 2});
        ASSERT_FALSE(s) << c.label;
        EXPECT_EQ(s.error().chain(), c.chain) << c.label;
        EXPECT_FALSE(fs::exists(report_)) << c.label;
        // From app-new, "../../escape" goes up to the staging folder and then to the install root,
        // so this is where the entry would have landed.
        EXPECT_FALSE(fs::exists(root_ / "escape")) << c.label;
    }
}

TEST_F(HandoffTest, PackageChangedSinceVerificationIsNotUnpacked) {
    install_fake_updater();
    std::string sha = write_package({file_entry("tessardd", "verified")});
    // Replaces the package after its hash was taken, as if it had changed between verification and
    // hand-off.
    write_package({file_entry("tessardd", "swapped in later")});
    auto s = run(sha, {1, 2});
    ASSERT_FALSE(s);
    // The error must name the hash of the file as it is now, so it is computed afresh for the
    // expected message.
    int fd = ::open(package_.c_str(), O_RDONLY);
    std::string now = *sha256_hex_of_fd(fd);
    ::close(fd);
    EXPECT_EQ(s.error().message(), "sha256 mismatch: expected " + sha + ", got " + now);
    EXPECT_FALSE(fs::exists(staging_ / "app-new" / "tessardd"));
    EXPECT_FALSE(fs::exists(report_));
}

TEST_F(HandoffTest, LayoutErrors) {
    install_fake_updater();
    write_package({file_entry("f", "x")});
    // Called directly, because run() has fixed paths. A bare file name has no folder, "/tessardd"
    // has a folder but nothing above it to be the install root, and a bare package name has no
    // staging folder.
    EXPECT_EQ(spawn_updater_from("tessardd", package_, std::nullopt, {1, 2}).error().message(),
              "no app dir for daemon exe");
    EXPECT_EQ(spawn_updater_from("/tessardd", package_, std::nullopt, {1, 2}).error().message(), "no install root");
    EXPECT_EQ(spawn_updater_from(exe_, "download.zip", std::nullopt, {1, 2}).error().message(), "no staging dir");
}

TEST_F(HandoffTest, UpdaterThatCannotStart) {
    write_bytes(root_ / "tessard-updater", "not a program");
    // The file exists, so the search for the updater succeeds, but without execute permission the
    // start itself fails. That failure must come back to the caller and not be lost in the child.
    fs::permissions(root_ / "tessard-updater", fs::perms::owner_read | fs::perms::owner_write);
    write_package({file_entry("f", "x")});
    auto s = run(std::nullopt, {1, 2});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "spawn updater");
    EXPECT_EQ(slurp(staging_ / "app-new" / "f"), "x"); // unpacked before the start failed
}

} // namespace
