/*
 * Exercises a store that keeps device configurations as TOML files, with one folder per model
 * below a root and the profile's name as the file name. Most tests run in a fresh temporary folder
 * and check results both through the store and by looking at the files directly. Failures are
 * provoked with real means such as resource limits, pipes, links and child processes, while a log
 * and a sync callback let tests read log lines and hold or fail a sync. The last tests match a
 * device's current configuration to a stored profile's name.
 */
#include "daemon/src/device/profile_store.h"

#include "daemon/src/device/profile_toml.h"
#include "daemon/tests/support/held_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace tessard::device {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test gets its own base folder with the profile root one level below it, so a write that
// escapes the root can still be seen and is cleaned up. The root itself is not created here,
// because a store has to work before its folder exists.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "profile_store_test.XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters in place, so the string must be
        // mutable and holds the folder's path only after this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base_ = tmpl;
        root_ = base_ / "profiles";
    }
    void TearDown() override {
        std::error_code ec;
        // Owner permissions are added back first, since a folder without them could not be
        // emptied. The error-code overloads keep a failed clean-up from throwing out of TearDown.
        fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(base_, ec);
    }

    // Creates the parent folders as needed, so tests can place a file in a model folder that no
    // save has made. Binary mode keeps the bytes exactly as given.
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // Gives an empty string for a file that cannot be opened as well as for an empty one, so
    // comparisons mean most against a text that is not empty.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Every entry below the base folder with its content ("<dir>" for folders).
    std::map<std::string, std::string> snapshot() const {
        // Keys are paths relative to the base folder and the map sorts them, so two snapshots
        // compare equal whatever order the directory iterator gives.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(base_)) {
            std::string key = fs::relative(e.path(), base_).string();
            out[key] = e.is_directory() ? "<dir>" : read(e.path());
        }
        return out;
    }
    std::vector<std::string> entries(const fs::path& dir) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        // Directory iteration has no defined order; sorting lets the tests compare against a fixed
        // list of names.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Makes a new store on each call, so a test that saves through one and loads through the next
    // relies on the files alone.
    ProfileStore store() const { return ProfileStore(root_); }
    // A store whose log lines the test reads (logged_).
    ProfileStore logging_store(std::function<int(int)> sync = {}) {
        ProfileStoreSeams seams;
        // The callback captures the fixture, so a store made here must not outlive the test that
        // uses it.
        seams.log = [this](std::string_view line) {
            std::lock_guard lock(log_mutex_);
            logged_.emplace_back(line);
        };
        seams.sync = std::move(sync);
        return ProfileStore(root_, std::move(seams));
    }
    std::vector<std::string> take_logged() {
        std::lock_guard lock(log_mutex_);
        // Hands over the lines and leaves the list empty, so each check sees only what was logged
        // since the previous call.
        return std::exchange(logged_, {});
    }

    // Guards logged_, because a save running in another thread may log while the test's own thread
    // reads.
    std::mutex log_mutex_;
    std::vector<std::string> logged_;

    fs::path base_;
    fs::path root_;
};

// ---------------------------------------------------------------------------------------------
// Root folder

TEST(ProfileStoreRoot, FromTheUserConfigurationFolder) {
    using platform::UserDirsEnv;
    using platform::UserDirsRules;
    // An absolute XDG configuration folder wins over the home folder, which is also given here.
    EXPECT_EQ(ProfileStore::open(UserDirsEnv{"/x/config", std::nullopt, "/home/u", {}, {}}, UserDirsRules::xdg).root(),
              fs::path("/x/config/quendral-tessard/profiles"));
    // Without an XDG folder, .config below the home folder is used.
    EXPECT_EQ(ProfileStore::open(UserDirsEnv{std::nullopt, std::nullopt, "/home/u", {}, {}}, UserDirsRules::xdg).root(),
              fs::path("/home/u/.config/quendral-tessard/profiles"));
    // A relative XDG value is not used. With no home folder to fall back on, the root becomes the
    // relative path "profiles".
    EXPECT_EQ(ProfileStore::open(UserDirsEnv{"relative", std::nullopt, std::nullopt, {}, {}}, UserDirsRules::xdg).root(),
              fs::path("profiles"));
    // The rules are an argument and not taken from the build, so the Windows paths can be checked
    // on other platforms too. They read a different field and build a longer path below it.
    EXPECT_EQ(ProfileStore::open(UserDirsEnv{{}, {}, {}, fs::path("/Roaming"), {}}, UserDirsRules::windows).root(),
              fs::path("/Roaming/quendral/quendral-tessard/config/profiles"));
    EXPECT_EQ(ProfileStore::open(UserDirsEnv{}, UserDirsRules::windows).root(), fs::path("profiles"));
}

TEST_F(StoreTest, OpeningTouchesNothing) {
    platform::UserDirsEnv env;
    env.xdg_config_home = (base_ / "cfg").string();
    ProfileStore s = ProfileStore::open(env, platform::UserDirsRules::xdg);
    EXPECT_EQ(s.root(), base_ / "cfg" / "quendral-tessard" / "profiles");
    // Listing runs before the existence check on purpose: neither opening nor listing may create a
    // folder.
    EXPECT_THAT(s.list("pedals_basic"), IsEmpty());
    EXPECT_FALSE(fs::exists(base_ / "cfg"));
}

// ---------------------------------------------------------------------------------------------
// list

TEST_F(StoreTest, ListOfAModelWithoutFolderIsEmpty) {
    EXPECT_THAT(store().list("pedals_basic"), IsEmpty());
    // The model's path now exists but is a file. That gives an empty list too, not an exception.
    write(root_ / "pedals_basic", "a file, not a folder");
    EXPECT_THAT(store().list("pedals_basic"), IsEmpty());
}

TEST_F(StoreTest, ListFiltersOnTheExactExtensionAndSortsByBytes) {
    // Only the exact ending .toml counts, so a.TOML, c.txt and x.toml.bak drop out, and so does
    // the name whose bytes are not valid UTF-8. The bare .toml stands for the profile with the
    // empty name.
    const fs::path dir = root_ / "m";
    for (const char* f : {"b.toml", "A.toml", "a.TOML", "c.txt", "a.toml", "ab.toml", "Z.toml", "\xc3\xa9.toml",
                          "z.toml", ".toml", "x.toml.bak", "\xff\xfe.toml"})
        write(dir / f, "");
    // A folder with the right extension is listed as well; it is loading it that fails.
    fs::create_directories(dir / "folder.toml");
    // Byte order puts A (0x41) and Z (0x5A) before a (0x61), and the accented letter, whose first
    // byte is 0xC3, after z (0x7A).
    EXPECT_THAT(store().list("m"),
                ElementsAre("", "A", "Z", "a", "ab", "b", "folder", "z", "\xc3\xa9"));
}

TEST_F(StoreTest, ListOfARefusedModelIdIsEmpty) {
    // The two files lie where "." and ".." would lead, so an id that reached the file system would
    // list x or y instead of nothing.
    write(root_ / "x.toml", "");
    write(base_ / "y.toml", "");
    // The explicit length 3 keeps the NUL and the x inside the last id; built from the bare
    // literal it would end at "m".
    for (const std::string& id : std::vector<std::string>{".", "..", "", "m/..", "..\\x", "c:", std::string("m\0x", 3)})
        EXPECT_THAT(store().list(id), IsEmpty()) << id;
}

// ---------------------------------------------------------------------------------------------
// save, load, remove

TEST_F(StoreTest, SaveCreatesTheFoldersAndReplacesTheContent) {
    ProfileStore s = store();
    ASSERT_TRUE(s.save("pedals_basic", "Race", PedalsConfig::make_default()).ok());
    const fs::path file = root_ / "pedals_basic" / "Race.toml";
    EXPECT_EQ(read(file), config_to_toml(PedalsConfig::make_default()));

    // The second save has to go over an existing file, while the first had to create the folders
    // and the file.
    ASSERT_TRUE(s.save("pedals_basic", "Race", PedalsConfig::default_with_dac()).ok());
    EXPECT_EQ(read(file), config_to_toml(PedalsConfig::default_with_dac()));
    EXPECT_THAT(entries(root_ / "pedals_basic"), ElementsAre("Race.toml")) << "no temporary file left behind";

    auto back = s.load("pedals_basic", "Race");
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Comparing the loaded value with the one saved shows that the optional analogue-output part
    // survives the way out and back.
    EXPECT_EQ(*back, DeviceConfig(PedalsConfig::default_with_dac()));
    EXPECT_THAT(s.list("pedals_basic"), ElementsAre("Race"));
}

TEST_F(StoreTest, ShorterContentLeavesNoTail) {
    ProfileStore s = store();
    ASSERT_TRUE(s.save("m", "p", ButtonBoxConfig::make_default()).ok());
    // The second save stores another family under the same name. A store that wrote over the old
    // bytes without cutting the file would leave the end of the button-box text behind the new
    // one.
    ASSERT_TRUE(s.save("m", "p", WheelHubConfig::make_default()).ok());
    EXPECT_EQ(read(root_ / "m" / "p.toml"), config_to_toml(WheelHubConfig::make_default()));
}

TEST_F(StoreTest, SaveOverAFolderFailsAndKeepsIt) {
    fs::create_directories(root_ / "m" / "p.toml");
    Status st = store().save("m", "p", WheelHubConfig::make_default());
    ASSERT_FALSE(st.ok());
    // The error carries the system's own text for EISDIR, so a caller can show the real cause.
    EXPECT_EQ(st.error().message(), std::generic_category().message(EISDIR));
    EXPECT_TRUE(fs::is_directory(root_ / "m" / "p.toml"));
    // The folder being the only entry also shows that the failed save left no temporary file
    // beside it.
    EXPECT_THAT(entries(root_ / "m"), ElementsAre("p.toml"));
}

TEST_F(StoreTest, SaveWhereTheRootIsAFileFails) {
    // With a file in the root's place no model folder can be made below it. The save must report
    // that and leave the file as it is.
    write(root_, "not a folder");
    Status st = store().save("m", "p", WheelHubConfig::make_default());
    ASSERT_FALSE(st.ok());
    EXPECT_FALSE(st.error().message().empty());
    EXPECT_EQ(read(root_), "not a folder");
}

TEST_F(StoreTest, LoadErrorsCarryTheUnderlyingMessage) {
    ProfileStore s = store();
    auto missing = s.load("m", "nothing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), std::generic_category().message(ENOENT));
    // A chain of one entry means that the system's message stands alone, with no further context
    // wrapped around it.
    EXPECT_EQ(missing.error().chain().size(), 1u);

    const std::string bad = "group = \"wheel_hub\"\nmode = \n";
    write(root_ / "m" / "syntax.toml", bad);
    auto syntax = s.load("m", "syntax");
    ASSERT_FALSE(syntax.ok());
    // The expected text is taken from the parser itself, so the test does not depend on its
    // wording; it only asks that load passes the message on unchanged.
    EXPECT_EQ(syntax.error().message(), config_from_toml(bad).error().message());

    // This text is correct TOML but lacks a required field, so the failure comes from reading the
    // configuration and not from the syntax.
    write(root_ / "m" / "field.toml", "group = \"wheel_hub\"\nmode = 1\n");
    auto field = s.load("m", "field");
    ASSERT_FALSE(field.ok());
    EXPECT_EQ(field.error().message(), "missing field `led_state`");

    // A lone 0xE9 byte is a letter in Latin-1 but not valid UTF-8, so the file is refused even
    // though the byte sits in a comment.
    write(root_ / "m" / "latin1.toml", "group = \"wheel_hub\" # caf\xe9\n");
    auto latin1 = s.load("m", "latin1");
    ASSERT_FALSE(latin1.ok());
    EXPECT_FALSE(latin1.error().message().empty());

    fs::create_directories(root_ / "m" / "dir.toml");
    auto dir = s.load("m", "dir");
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message(), std::generic_category().message(EISDIR));
}

TEST_F(StoreTest, RemoveDeletesFilesOnly) {
    ProfileStore s = store();
    EXPECT_TRUE(s.remove("m", "nothing").ok()) << "a missing profile is already deleted";
    EXPECT_TRUE(s.remove("no_model", "nothing").ok());

    ASSERT_TRUE(s.save("m", "Race", WheelHubConfig::make_default()).ok());
    EXPECT_TRUE(s.remove("m", "Race").ok());
    EXPECT_FALSE(fs::exists(root_ / "m" / "Race.toml"));
    EXPECT_TRUE(fs::is_directory(root_ / "m")) << "the model folder stays";

    // The folder is empty on purpose: std::filesystem::remove deletes an empty folder without an
    // error, so the store has to tell files from folders before it removes anything.
    fs::create_directories(root_ / "m" / "empty.toml");
    Status st = s.remove("m", "empty");
    ASSERT_FALSE(st.ok()) << "an empty folder must not be removed as a profile";
    EXPECT_EQ(st.error().message(), std::generic_category().message(EISDIR));
    EXPECT_TRUE(fs::is_directory(root_ / "m" / "empty.toml"));
}

// Concurrent DeleteProfile calls for one name race between the existence check and the unlink;
// every one of them must answer that the profile is deleted.
TEST_F(StoreTest, ParallelRemovesOfOneNameAllSucceed) {
    ProfileStore s = store();
    constexpr int kThreads = 48;
    for (int round = 0; round < 30; ++round) {
        ASSERT_TRUE(s.save("m", "Race", WheelHubConfig::make_default()).ok());
        // The latch lets all 48 threads go together, so several can see the file before the first
        // one unlinks it. No single round is sure to hit that race, hence the 30 rounds.
        std::latch start(kThreads);
        // The vector has its full size before any thread starts, so each thread fills its own
        // element and needs no lock. The results are read only after all joins.
        std::vector<std::optional<Status>> results(kThreads);
        std::vector<std::thread> threads;
        for (auto& r : results)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                r.emplace(s.remove("m", "Race"));
            });
        for (auto& t : threads) t.join();
        for (const auto& r : results) ASSERT_TRUE(r->ok()) << "round " << round << ": " << r->error().message();
        EXPECT_FALSE(fs::exists(root_ / "m" / "Race.toml"));
    }
}

#if !defined(_WIN32)
// Saving over a profile keeps the permission bits the old file had; a new profile gets the
// usual ones (0666 less the umask).
TEST_F(StoreTest, SavingOverAProfileKeepsItsMode) {
    ProfileStore s = store();
    const fs::path file = root_ / "m" / "p.toml";
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // The mask drops the file-type bits that st_mode also holds, so the result can be compared
        // with a plain mode such as 0644.
        return st.st_mode & 07777;
    };
    // The umask belongs to the whole process. Fixing it at 022 makes a new file 0666 less 022,
    // which is 0644, on any machine; the old value is put back below.
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(s.save("m", "p", WheelHubConfig::make_default()).ok());
    EXPECT_EQ(mode_of(file), 0644u);
    // 0664 is the telling value: creating a file under umask 022 strips the group's write bit and
    // gives 0644, so a save that only passed the old mode to open would fail here. 0600 shows that
    // a private profile does not become readable.
    for (mode_t mode : {0600u, 0640u, 0604u, 0664u}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        ASSERT_TRUE(s.save("m", "p", PedalsConfig::make_default()).ok());
        EXPECT_EQ(mode_of(file), mode);
        EXPECT_EQ(read(file), config_to_toml(PedalsConfig::make_default()));
    }
    ::umask(mask);
    EXPECT_THAT(entries(root_ / "m"), ElementsAre("p.toml"));
}

TEST_F(StoreTest, RemoveDeletesADanglingLinkItself) {
    fs::create_directories(root_ / "m");
    // The link's target does not exist, so a check that follows links would take the profile for
    // missing and leave the link in place.
    fs::create_symlink(base_ / "gone", root_ / "m" / "link.toml");
    ASSERT_TRUE(store().remove("m", "link").ok());
    // symlink_status looks at the link itself. A plain exists would follow it and be false even if
    // the link were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "m" / "link.toml")));
}
#endif

TEST_F(StoreTest, DotsAndEmptyNamesAreOrdinaryProfileNames) {
    ProfileStore s = store();
    ASSERT_TRUE(s.save("m", "..", WheelHubConfig::make_default()).ok());
    ASSERT_TRUE(s.save("m", "", HapticsConfig::make_default()).ok());
    ASSERT_TRUE(s.save("m", ".", LedControllerConfig::make_default()).ok());
    // The extension is appended to the name, so ".." becomes the plain file name "...toml". The
    // same dots as a model id would be a path to another folder and are refused.
    EXPECT_THAT(entries(root_ / "m"), ElementsAre("...toml", "..toml", ".toml"));
    EXPECT_THAT(entries(root_), ElementsAre("m")) << "nothing written outside the model folder";
    EXPECT_THAT(s.list("m"), ElementsAre("", ".", ".."));

    auto dots = s.load("m", "..");
    ASSERT_TRUE(dots.ok());
    // Each name was saved with a different family, so the loaded value shows that the three names
    // did not end up in one file.
    EXPECT_EQ(*dots, DeviceConfig(WheelHubConfig::make_default()));
    auto empty = s.load("m", "");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, DeviceConfig(HapticsConfig::make_default()));

    EXPECT_TRUE(s.remove("m", "").ok());
    EXPECT_TRUE(s.remove("m", "..").ok());
    EXPECT_THAT(s.list("m"), ElementsAre("."));
}

TEST_F(StoreTest, NamesWithSpacesAndUnicode) {
    ProfileStore s = store();
    // The name mixes spaces with characters of more than one byte. It must appear in the file
    // name, and come back from list, byte for byte.
    const std::string name = "Nürburgring \xe2\x80\x94 wet";
    ASSERT_TRUE(s.save("m", name, WheelHubConfig::make_default()).ok());
    EXPECT_TRUE(fs::exists(root_ / "m" / (name + ".toml")));
    EXPECT_THAT(s.list("m"), ElementsAre(name));
    EXPECT_TRUE(s.load("m", name).ok());
}

// Refused model ids and names never reach the file system; a NUL would otherwise cut the path
// short at "pedals" / "Race" and hit those files.
TEST_F(StoreTest, RefusedModelIdsAndNamesTouchNothing) {
    // The files lie where refused ids and names would lead: "." reaches the one in the root, ".."
    // the one above it and "pedals/x" the nested one. A call that got through would find one of
    // them.
    write(root_ / "pedals" / "Race.toml", config_to_toml(WheelHubConfig::make_default()));
    write(root_ / "pedals" / "Race", "plain");
    write(root_ / "Race.toml", "in the root");
    write(base_ / "Race.toml", "above the root");
    write(root_ / "pedals" / "x" / "Race.toml", "nested");
    const auto before = snapshot();

    struct Bad {
        std::string model;
        std::string name;
    };
    // The lengths count the NUL, so "pedals", NUL and "x" make 8. The first entries pair a refused
    // model id with a good name and the later ones a good model id with a refused name, so each
    // check is shown on its own.
    const std::vector<Bad> bad = {
        {"/", "Race"}, {"\\", "Race"}, {":", "Race"}, {".", "Race"}, {"..", "Race"},
        {std::string("pedals\0x", 8), "Race"}, {std::string("\0", 1), "Race"},
        {"pedals/x", "Race"}, {"pedals\\x", "Race"}, {"c:pedals", "Race"}, {"", "Race"},
        {"pedals", "/"}, {"pedals", "\\"}, {"pedals", ":"}, {"pedals", std::string("Race\0x", 6)},
        {"pedals", std::string("\0", 1)}, {"pedals", "x/Race"}, {"pedals", "../Race"}, {"pedals", "..\\Race"},
        {"pedals", "C:Race"},
    };
    ProfileStore s = store();
    for (const Bad& b : bad) {
        SCOPED_TRACE("model " + b.model + " name " + b.name);
        EXPECT_FALSE(s.load(b.model, b.name).ok());
        // The files in the profiles' places hold a wheel-hub configuration or plain text, so a
        // pedals configuration written over any of them would change the snapshot.
        EXPECT_FALSE(s.save(b.model, b.name, PedalsConfig::make_default()).ok());
        EXPECT_FALSE(s.remove(b.model, b.name).ok());
    }
    EXPECT_EQ(snapshot(), before);
}

#if !defined(_WIN32)
// A save that cannot create or fully write its temporary file leaves the old profile as it was
// and leaves nothing else behind. Resource limits make the failures real even for root.
class CrashSafety : public StoreTest {
protected:
    // The old profile is saved before any limit is set. Its raw text is kept too, so later checks
    // can compare bytes as well as the parsed value.
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(store().save("m", "Race", old_).ok());
        old_text_ = read(root_ / "m" / "Race.toml");
    }
    // Opens files itself, so it may run only after the resource limits have been put back. The
    // single folder entry shows that the failed save left no temporary file.
    void expect_old_profile_intact() {
        EXPECT_EQ(read(root_ / "m" / "Race.toml"), old_text_);
        EXPECT_THAT(entries(root_ / "m"), ElementsAre("Race.toml"));
        auto back = store().load("m", "Race");
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, old_);
    }
    // A different family from the one the tests try to save, so no mixture of old and new could
    // pass for the old profile.
    const DeviceConfig old_ = HandbrakeConfig::default_with_dac();
    std::string old_text_;
};

TEST_F(CrashSafety, TemporaryFileCannotBeCreated) {
    ProfileStore s = store();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free descriptor number, and the limit is one more than the highest
    // number allowed. With 0 to 2 in use, probe is 3, and a limit of 3 leaves only the numbers
    // already taken.
    int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(probe); // no further descriptor can be opened
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    Status st = s.save("m", "Race", PedalsConfig::default_with_dac());
    // The limit goes back before the status is examined, because the checks below open files, and
    // a limit left behind would also break the tests that run after this one.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), std::generic_category().message(EMFILE));
    expect_old_profile_intact();
}

TEST_F(CrashSafety, TemporaryFileCannotBeWritten) {
    ProfileStore s = store();
    // Writing past the file-size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write returns an error that the store can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 16; // the write stops short of the new profile's text
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    Status st = s.save("m", "Race", PedalsConfig::default_with_dac());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(st.ok());
    // A write that crosses the limit stores what fits and comes back short; one that starts at the
    // limit fails with EFBIG. Getting this text shows that the store did not take a short write
    // for success.
    EXPECT_EQ(st.error().message(), std::generic_category().message(EFBIG));
    expect_old_profile_intact();
}
#endif


#if !defined(_WIN32)
// ---------------------------------------------------------------------------------------------
// Unreadable and oversized profiles

// Bytes this process has read through read() and its kin so far.
std::uint64_t bytes_read_by_this_process() {
    // Each line is a key with its colon and then a number, so the key read is "rchar:" with the
    // colon. The counter covers data served from the cache too. Reading this file adds to it as
    // well, which the callers' margins allow for.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// A valid profile followed by a comment that makes the file `size` bytes long: whoever reads it
// whole can load it.
std::string padded_profile(size_t size) {
    std::string text = config_to_toml(WheelHubConfig::make_default());
    text += "# ";
    // With a 100-byte profile and size 200, 102 bytes are there after "# ", so 97 x characters and
    // the newline make 200. The condition keeps the unsigned subtraction from wrapping; for a size
    // too small to reach, the text simply comes out longer.
    if (text.size() + 1 < size) text.append(size - text.size() - 1, 'x');
    text += '\n';
    return text;
}

// Gives the complete expected log line, prefix included. The path goes in as it is, so this suits
// only names that the store logs without escaping.
std::string line_for(const fs::path& path, const std::string& reason) {
    return "[tessardd] unreadable profile " + path.string() + ": " + reason;
}

TEST_F(StoreTest, AnUnreadableProfileLogsOneLineWithPathAndReason) {
    const std::string whole = config_to_toml(PedalsConfig::make_default());
    struct Case {
        const char* what;
        std::string content;
        std::string reason; // empty: the TOML reader's message, whatever it is
    };
    const std::vector<Case> cases = {
        {"truncated", whole.substr(0, whole.size() / 2), ""},
        {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0", 12) + std::string(64, '\0') + "\xff\xfe\x80",
         "the profile file is not valid UTF-8 text"},
        {"latin1", "group = \"wheel_hub\" # caf\xe9\n", "the profile file is not valid UTF-8 text"},
        {"not a profile", "group = \"wheel_hub\"\nmode = 1\n", "missing field `led_state`"},
        {"empty", "", ""},
        {"over 1 MiB", padded_profile(kMaxProfileBytes + 1),
         "the profile file is larger than 1 MiB (" + std::to_string(kMaxProfileBytes + 1) + " bytes)"},
    };
    ProfileStore s = logging_store();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's label is also the profile name, so each case has its own file and the logged
        // path tells them apart.
        const fs::path path = root_ / "m" / (std::string(c.what) + ".toml");
        write(path, c.content);
        auto loaded = s.load("m", c.what);
        ASSERT_FALSE(loaded.ok());
        if (!c.reason.empty()) {
            EXPECT_EQ(loaded.error().message(), c.reason);
        }
        // The logged reason must equal the returned error. Since the list is emptied each time, a
        // second line for one load would fail here.
        EXPECT_THAT(take_logged(), ElementsAre(line_for(path, loaded.error().message())));
    }

    // A folder in the profile's place.
    fs::create_directories(root_ / "m" / "folder.toml");
    ASSERT_FALSE(s.load("m", "folder").ok());
    EXPECT_THAT(take_logged(),
                ElementsAre(line_for(root_ / "m" / "folder.toml", std::generic_category().message(EISDIR))));
}

// A profile that is not there and a name that is refused are plain answers to the caller; only a
// file that exists but cannot be used is logged. A successful save and load are silent too.
TEST_F(StoreTest, MissingOrRefusedProfilesLogNothing) {
    ProfileStore s = logging_store();
    EXPECT_FALSE(s.load("m", "nothing").ok()); // no model folder
    write(root_ / "m" / "other.toml", "");
    EXPECT_FALSE(s.load("m", "nothing").ok()); // no file
    write(root_ / "file", "");
    EXPECT_FALSE(s.load("file", "x").ok()); // the model folder is a file
    EXPECT_FALSE(s.load("..", "x").ok());
    EXPECT_FALSE(s.load("m", "a/b").ok());
    ASSERT_TRUE(s.save("m", "good", WheelHubConfig::make_default()).ok());
    EXPECT_TRUE(s.load("m", "good").ok());
    EXPECT_THAT(take_logged(), IsEmpty());
}

// A name from the app goes into the line without breaking it; a long reason is cut short.
TEST_F(StoreTest, TheUnreadableLineStaysOneLine) {
    ProfileStore s = logging_store();
    write(root_ / "m" / "a\nb\x1b.toml", "group = 5\n");
    ASSERT_FALSE(s.load("m", "a\nb\x1b").ok());
    auto lines = take_logged();
    ASSERT_EQ(lines.size(), 1u);
    // The newline (0x0A) and the escape byte (0x1B) appear as four visible characters each, so a
    // name cannot start a new line or send control codes to a terminal.
    EXPECT_THAT(lines[0], ::testing::HasSubstr("/m/a\\x0Ab\\x1B.toml: "));
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);

    // The reader quotes the unknown group value; one of a few KB must not make a line that long.
    write(root_ / "m" / "long.toml", "group = \"" + std::string(5000, 'g') + "\\n[fake]\"\n");
    ASSERT_FALSE(s.load("m", "long").ok());
    lines = take_logged();
    ASSERT_EQ(lines.size(), 1u);
    // The group value alone has 5000 characters, so a line under 600 is possible only if the
    // reason is cut; the rest of the allowance is for the path.
    EXPECT_LT(lines[0].size(), 600u);
    // The file's text holds an escaped newline, which the TOML reader turns into a real one before
    // "[fake]". It must not come out as a line break in the log.
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
}

// A file above the limit is refused from its size: none of it is read, however large, and a
// file of exactly the limit still loads.
TEST_F(StoreTest, AProfileAboveTheLimitIsNotRead) {
    ProfileStore s = logging_store();
    write(root_ / "m" / "exact.toml", padded_profile(kMaxProfileBytes));
    // Makes sure that the padding hit the limit exactly. Together with the case of one byte more
    // in the earlier test, this pins both sides of the boundary.
    ASSERT_EQ(fs::file_size(root_ / "m" / "exact.toml"), kMaxProfileBytes);
    auto exact = s.load("m", "exact");
    ASSERT_TRUE(exact.ok()) << exact.error().message();
    EXPECT_EQ(*exact, DeviceConfig(WheelHubConfig::make_default()));

    // Ten times the limit: one full read would already add 10 MiB to the process's counter.
    constexpr size_t kHuge = 10 * 1024 * 1024;
    write(root_ / "m" / "huge.toml", padded_profile(kHuge));
    const std::uint64_t before = bytes_read_by_this_process();
    for (int i = 0; i < 5; ++i) {
        auto huge = s.load("m", "huge");
        ASSERT_FALSE(huge.ok());
        EXPECT_EQ(huge.error().message(),
                  "the profile file is larger than 1 MiB (" + std::to_string(kHuge) + " bytes)");
    }
    // Five full reads would add 50 MiB. The 64 KiB allowed here leave room for the small reads
    // around the loads, such as that of the counter itself.
    EXPECT_LT(bytes_read_by_this_process() - before, 64u * 1024) << "the oversized file was read";
    EXPECT_THAT(s.list("m"), ElementsAre("exact", "huge")) << "listing names it as before";
    // The padded file matches although a save would have written a shorter text, because parsed
    // configurations are compared and not bytes.
    EXPECT_EQ(s.find_active(ConfigKind::wheel_hub, "m", WheelHubConfig::make_default(), std::nullopt), "exact");
    // Drops the lines logged for the huge file, so the last check sees only the one for the device
    // file.
    take_logged();

    // Something whose size the system does not give is read only to just past the limit.
    fs::create_symlink("/dev/zero", root_ / "m" / "zero.toml");
    const std::uint64_t before_zero = bytes_read_by_this_process();
    auto zero = s.load("m", "zero");
    ASSERT_FALSE(zero.ok());
    // A device file gives no useful size and never ends, so a check of the size beforehand cannot
    // stop it. The limit applies while reading, and the message names no byte count because none
    // is known.
    EXPECT_EQ(zero.error().message(), "the profile file is larger than 1 MiB");
    EXPECT_LT(bytes_read_by_this_process() - before_zero, kMaxProfileBytes + 64 * 1024);
    EXPECT_THAT(take_logged(),
                ElementsAre(line_for(root_ / "m" / "zero.toml", "the profile file is larger than 1 MiB")));
}

// A pipe in the folder answers at once instead of waiting for a writer.
TEST_F(StoreTest, APipeInPlaceOfAProfileDoesNotBlock) {
    fs::create_directories(root_ / "m");
    // The pipe has no writer. A plain blocking open for reading would wait until one came, so the
    // test's main result is that load returns at all.
    ASSERT_EQ(::mkfifo((root_ / "m" / "pipe.toml").c_str(), 0600), 0);
    EXPECT_FALSE(logging_store().load("m", "pipe").ok());
}

// Files a broken or hostile program may leave in a model folder: each is an unreadable profile
// (one line with its reason), none blocks, and the device's matching goes on past them.
TEST_F(StoreTest, HostileFilesAreUnreadableProfilesAndMatchingGoesOn) {
    const std::string tag = "group = \"pedals\"\n";
    auto repeat = [](std::string_view piece, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += piece;
        return s;
    };
    const fs::path dir = root_ / "pedals_basic";
    struct Case {
        const char* name;
        std::string content;
        std::string reason; // empty: the TOML reader's message, whatever it is
    };
    // The nesting is far beyond the limit of 64, deep enough to exhaust the stack of a reader that
    // calls itself once per level. The largest files have about 600,000 bytes, below 1 MiB, so the
    // size check does not refuse them first.
    const std::vector<Case> files = {
        {"deep header", tag + "[a" + repeat(".a", 199999) + "]\n", "a key has more than 64 parts (line 2)"},
        {"deep key", tag + "a" + repeat(".a", 299999) + " = 1\n", "a key has more than 64 parts (line 2)"},
        {"deep arrays", tag + "x = " + repeat("[", 300000) + "\n", "values nest more than 64 levels deep (line 2)"},
        {"deep inline tables", tag + "x = " + repeat("{a=", 200000) + "\n",
         "values nest more than 64 levels deep (line 2)"},
        {"duplicate keys", tag + repeat("k = 1\n", 2), ""},
        {"huge integer", tag + "k = 99999999999999999999999999\n", ""},
    };
    for (const Case& c : files) write(dir / (std::string(c.name) + ".toml"), c.content);
    fs::create_symlink("/dev/zero", dir / "zero.toml");
    // The two links point at each other, so opening either ends in ELOOP.
    fs::create_symlink("loop b.toml", dir / "loop a.toml");
    fs::create_symlink("loop a.toml", dir / "loop b.toml");
    ASSERT_EQ(::mkfifo((dir / "pipe.toml").c_str(), 0600), 0);
    // A pipe with a writer that never writes answers at once too.
    ASSERT_EQ(::mkfifo((dir / "silent pipe.toml").c_str(), 0600), 0);
    // The read end has to be opened first, because opening a pipe for writing with O_NONBLOCK
    // fails while nobody has it open for reading.
    const int reader = ::open((dir / "silent pipe.toml").c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = ::open((dir / "silent pipe.toml").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    const PedalsConfig tuned = [] {
        PedalsConfig p = PedalsConfig::make_default();
        p.brake.max_force = 80u;
        return p;
    }();
    ProfileStore s = logging_store();
    // "zz good" sorts after the other names in the folder, so matching in name order has to get
    // past each bad file to reach it.
    ASSERT_TRUE(s.save("pedals_basic", "zz good", tuned).ok());

    for (const Case& c : files) {
        SCOPED_TRACE(c.name);
        auto loaded = s.load("pedals_basic", c.name);
        ASSERT_FALSE(loaded.ok());
        if (!c.reason.empty()) {
            EXPECT_EQ(loaded.error().message(), c.reason);
        }
        EXPECT_THAT(take_logged(), ElementsAre(line_for(dir / (std::string(c.name) + ".toml"),
                                                        loaded.error().message())));
    }
    // The two pipes differ: without a writer a read gives end of file, so the text is empty and
    // the group field is missing; with a silent writer there is neither data nor an end, which
    // gives EAGAIN.
    const std::pair<const char*, std::string> specials[] = {
        {"zero", "the profile file is larger than 1 MiB"},
        {"loop a", std::generic_category().message(ELOOP)},
        {"pipe", "missing field `group`"},
        {"silent pipe", std::generic_category().message(EAGAIN)},
    };
    for (const auto& [name, reason] : specials) {
        SCOPED_TRACE(name);
        auto loaded = s.load("pedals_basic", name);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().message(), reason);
        EXPECT_THAT(take_logged(), ElementsAre(line_for(dir / (std::string(name) + ".toml"), reason)));
    }

    // The supervisor's matching reads every one of them, and finds the one good profile.
    EXPECT_EQ(s.find_active(ConfigKind::pedals, "pedals_basic", tuned, std::nullopt), "zz good");
    // Six generated files, four special ones and the second link make 11 lines, one for each bad
    // profile. The good profile adds none.
    EXPECT_EQ(take_logged().size(), files.size() + std::size(specials) + 1) << "\"loop b\" is one too";
    ::close(writer);
    ::close(reader);
}

// ---------------------------------------------------------------------------------------------
// Temporary files of saves

// A process that has ended and been reaped: its id names nobody now.
pid_t ended_process() {
    pid_t pid = ::fork();
    // _exit ends the child without running the exit handlers or flushing the buffers it inherited
    // from the test program.
    if (pid == 0) ::_exit(0);
    // Reaping matters: until it is waited for, an ended child stays in the process table and its
    // id still counts as existing.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// A child that runs until the object goes.
class RunningProcess {
public:
    // The child blocks in a read on the pipe and ends when the write end is closed. It closes its
    // own copy of that end first, since otherwise its read would never see the end of file.
    RunningProcess() {
        int fds[2];
        if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            char c;
            // Only a read interrupted by a signal is repeated. End of file gives 0, which leaves
            // the loop.
            while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(fds[0]);
        hold_ = fds[1];
    }
    // The write end must be closed before the wait: the child ends only on that end of file, so
    // the other order would block for ever.
    ~RunningProcess() {
        ::close(hold_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

// temp_of(12, 3) gives ".profile-12-3.tmp". The process id in the name is what lets a sweep tell a
// dead save's file from that of a running one.
std::string temp_of(long pid, int n) { return ".profile-" + std::to_string(pid) + "-" + std::to_string(n) + ".tmp"; }

// Surrounds stale files with near misses, so that a sweep is tested for what it leaves as much as
// for what it takes. The child process lives as long as the fixture, so its id stays in use during
// the whole test.
class Temporaries : public StoreTest {
protected:
    // In `dir`: temporary files of an ended process, of a running one and of this one, and
    // files that only look like them. Gives the names that must go.
    std::vector<std::string> litter(const fs::path& dir) {
        const long gone = ended_process();
        write(dir / temp_of(gone, 0), "half a profi");
        // An empty file counts as well: a save killed before its first write leaves one.
        write(dir / temp_of(gone, 17), "");
        for (const std::string& n : keep_names(dir)) write(dir / n, "keep");
        fs::create_directories(dir / temp_of(gone, 3)); // a folder is not a save's file
        // The ended process is a new one on each call, so the folder's name is kept here for the
        // test to look up later.
        kept_folder_[dir] = temp_of(gone, 3);
        return {temp_of(gone, 0), temp_of(gone, 17)};
    }
    // The first two names carry ids of living processes. The others break the pattern: an id that
    // is not a number, a missing id or counter, text after .tmp, no leading dot, or a different
    // name altogether.
    std::vector<std::string> keep_names(const fs::path&) {
        return {temp_of(running_.pid(), 0), temp_of(::getpid(), 99), ".profile-x-1.tmp", ".profile-12.tmp",
                ".profile--1.tmp", ".profile-1-.tmp", ".profile-12-3.tmp.bak", "profile-12-3.tmp", "notes.tmp",
                "keep.toml"};
    }
    bool exists(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

    RunningProcess running_;
    std::map<fs::path, std::string> kept_folder_;
};

TEST_F(Temporaries, ASaveOrDeleteRemovesThoseOfEndedProcessesInItsFolder) {
    ProfileStore s = store();
    struct Case {
        const char* what;
        std::function<Status(ProfileStore&)> act;
    };
    // The third case deletes a profile that never existed. That succeeds and has to sweep the
    // folder all the same.
    const std::vector<Case> cases = {
        {"save", [](ProfileStore& st) { return st.save("saved", "p", WheelHubConfig::make_default()); }},
        {"delete", [](ProfileStore& st) { return st.remove("deleted", "p"); }},
        {"delete of nothing", [](ProfileStore& st) { return st.remove("deleted_nothing", "never"); }},
    };
    // In the same order as the cases: entry i is the folder in which action i works.
    const std::vector<std::string> folders = {"saved", "deleted", "deleted_nothing"};
    std::map<std::string, std::vector<std::string>> stale;
    for (const auto& f : folders) stale[f] = litter(root_ / f);
    // Gives the delete case a real profile to remove, so it differs from the delete of nothing.
    write(root_ / "deleted" / "p.toml", config_to_toml(WheelHubConfig::make_default()));
    const auto other = litter(root_ / "untouched");

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const fs::path dir = root_ / folders[i];
        ASSERT_TRUE(cases[i].act(s).ok());
        for (const auto& n : stale[folders[i]]) EXPECT_FALSE(exists(dir / n)) << n;
        for (const auto& n : keep_names(dir)) EXPECT_TRUE(exists(dir / n)) << n;
        EXPECT_TRUE(fs::is_directory(dir / kept_folder_[dir]));
    }
    for (const auto& n : other)
        EXPECT_TRUE(exists(root_ / "untouched" / n)) << "another model's folder waits for its own write";
}

TEST_F(Temporaries, StartUpRemovesThoseOfEndedProcessesEverywhere) {
    const auto a = litter(root_ / "a");
    const auto b = litter(root_ / "b");
    write(root_ / temp_of(ended_process(), 1), "in the root: not a model folder");
    // Taken after all files are in place, so the comparison below shows that the sweep removed
    // nothing from the root itself.
    const auto before_root = entries(root_);

    // One call covers both model folders, unlike a save or a delete, which sweeps only its own.
    store().remove_stale_temporaries();
    for (const auto& [dir, stale] : {std::pair{"a", a}, std::pair{"b", b}}) {
        for (const auto& n : stale) EXPECT_FALSE(exists(root_ / dir / n)) << n;
        for (const auto& n : keep_names(root_ / dir)) EXPECT_TRUE(exists(root_ / dir / n)) << n;
    }
    EXPECT_EQ(entries(root_), before_root);

    ProfileStore(base_ / "no such root").remove_stale_temporaries(); // nothing to do, no failure
}

// A save of this process that is still writing keeps its temporary file, whatever else runs in
// the folder meanwhile: start-up's sweep, a save and a delete of other profiles, another store.
TEST_F(Temporaries, ARunningSaveKeepsItsOwnFile) {
    const DeviceConfig old_config = WheelHubConfig::make_default();
    const DeviceConfig new_config = WheelHubConfig{7, false, 3};
    ASSERT_TRUE(store().save("m", "held", old_config).ok());
    const auto stale = litter(root_ / "m");

    // Holds the save in its sync, after the temporary file is written and before the rename. Later
    // saves through the same store pass the seam too and are not held, or the save of "other"
    // below would not return.
    testing::HeldSync held(1);
    ProfileStore s = logging_store(held.seam());
    std::optional<Status> saved;
    // The save needs its own thread because it blocks in the sync. Its result is read only after
    // the join.
    std::thread saver([&] { saved.emplace(s.save("m", "held", new_config)); });
    ASSERT_TRUE(held.wait_entered());
    // The held save has swept the folder already and written its own file.
    for (const auto& n : stale) EXPECT_FALSE(exists(root_ / "m" / n)) << n;
    // Looks for files with this process's id. The one numbered 99 is a decoy from litter, so
    // leaving it out leaves just the file of the held save.
    std::vector<std::string> own;
    for (const auto& n : entries(root_ / "m"))
        if (n.starts_with(".profile-" + std::to_string(::getpid()) + "-") && n != temp_of(::getpid(), 99))
            own.push_back(n);
    ASSERT_EQ(own.size(), 1u) << "the running save's temporary file";

    s.remove_stale_temporaries();
    EXPECT_TRUE(s.save("m", "other", old_config).ok());
    EXPECT_TRUE(s.remove("m", "other").ok());
    // A separate store object, so sparing the file cannot depend on what s alone knows about its
    // running saves.
    EXPECT_TRUE(store().save("m", "another store", old_config).ok());
    EXPECT_TRUE(exists(root_ / "m" / own[0]));
    EXPECT_EQ(*s.load("m", "held"), old_config) << "not renamed before its sync";

    held.release();
    saver.join();
    // The optional is tested before it is read, since it is empty if the thread never stored a
    // result.
    ASSERT_TRUE(saved && saved->ok());
    EXPECT_FALSE(exists(root_ / "m" / own[0])) << "renamed into place";
    EXPECT_EQ(*s.load("m", "held"), new_config);
    for (const auto& n : keep_names(root_ / "m")) EXPECT_TRUE(exists(root_ / "m" / n)) << n;
}

// ---------------------------------------------------------------------------------------------
// Durability of a save

// The new file is synced before the rename and its folder after it; a failed sync fails the
// save. A file system that cannot sync a folder (EINVAL) still saves.
TEST_F(StoreTest, ASaveSyncsTheFileThenTheFolder) {
    const DeviceConfig old_config = WheelHubConfig::make_default();
    const DeviceConfig new_config = WheelHubConfig{7, false, 3};
    struct Case {
        const char* what;
        int fail_call;   // which sync call fails (0 none)
        int error;       // with this errno
        bool ok;
        bool replaced;   // the profile holds the new configuration afterwards
    };
    // In the third row the rename has already happened when the folder's sync fails. The save
    // reports an error although the new profile is in place, so an error does not mean that the
    // old value still stands.
    const Case cases[] = {
        {"both succeed", 0, 0, true, true},
        {"the file's sync fails", 1, EIO, false, false},
        {"the folder's sync fails", 2, EIO, false, true},
        {"the folder cannot be synced", 2, EINVAL, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the old value back through an ordinary store, so each case starts alike and only
        // the save under test reaches the counting sync.
        ASSERT_TRUE(store().save("m", "p", old_config).ok());
        struct Call {
            bool regular;
            bool folder;
            std::string text;
        };
        std::vector<Call> calls;
        const fs::path dir = root_ / "m";
        // Takes the place of the real sync: it records what the descriptor refers to, then either
        // fails the chosen call with errno set, which is where the store gets its reason, or runs
        // fsync.
        auto sync = [&](int fd) {
            struct stat st {}, dir_st {};
            ::fstat(fd, &st);
            ::stat(dir.c_str(), &dir_st);
            // The file is open for writing only: read it through its descriptor's path.
            const std::string text = S_ISREG(st.st_mode) ? read("/proc/self/fd/" + std::to_string(fd)) : "";
            // Comparing inode numbers shows that the synced folder is the model's own and not the
            // root or some other folder.
            calls.push_back({S_ISREG(st.st_mode), S_ISDIR(st.st_mode) && st.st_ino == dir_st.st_ino, text});
            // The call has just been added, so the size is its number counted from 1. With
            // fail_call 0 nothing ever matches and both syncs run.
            if (static_cast<int>(calls.size()) == c.fail_call) {
                errno = c.error;
                return -1;
            }
            return ::fsync(fd);
        };
        Status st = logging_store(sync).save("m", "p", new_config);
        EXPECT_EQ(st.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(st.error().message(), std::generic_category().message(c.error));
        }
        // At least one call must be recorded before the lines below read calls[0].
        ASSERT_GE(calls.size(), 1u);
        EXPECT_TRUE(calls[0].regular);
        EXPECT_EQ(calls[0].text, config_to_toml(new_config)) << "the whole new text before its sync";
        if (c.fail_call != 1) {
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_TRUE(calls[1].folder) << "the second sync is the model folder's";
        } else {
            EXPECT_EQ(calls.size(), 1u) << "no rename after a failed sync";
        }
        EXPECT_EQ(*store().load("m", "p"), c.replaced ? new_config : old_config);
        EXPECT_THAT(entries(dir), ElementsAre("p.toml")) << "no temporary file left";
    }
}
#endif

// ---------------------------------------------------------------------------------------------
// find_active

ButtonBoxConfig box_in_slot(std::uint8_t slot) {
    ButtonBoxConfig b = ButtonBoxConfig::make_default();
    b.slot_index = slot;
    return b;
}

class FindActive : public StoreTest {
protected:
    // Button-box names are matched without reading the files: they hold garbage here.
    void box_profiles(std::initializer_list<const char*> names) {
        for (const char* n : names) write(root_ / "bb" / (std::string(n) + ".toml"), "not toml at all [");
    }
    // Asks with a configuration that can differ from the default only in its slot, so the slot and
    // the file names decide the answer.
    std::optional<std::string> box_active(std::uint8_t slot) {
        return store().find_active(ConfigKind::button_box, "bb", box_in_slot(slot), ButtonBoxConfig::make_default());
    }
};

TEST_F(FindActive, ButtonBoxBySlotNumberPrefix) {
    box_profiles({"03-old", "3-Race", "30-x"});
    // Both 03 and 3 read as 3, and "03-old" wins because it sorts first. "30-x" is no match for
    // slot 3, as the whole number before the dash counts.
    EXPECT_EQ(box_active(3), "03-old");
    EXPECT_EQ(box_active(30), "30-x");
}

TEST_F(FindActive, ButtonBoxPlusSignSortsFirst) {
    // One plus sign is accepted as part of the number, and its byte (0x2B) sorts before the
    // digits.
    box_profiles({"+3-a", "3-b"});
    EXPECT_EQ(box_active(3), "+3-a");
}

TEST_F(FindActive, ButtonBoxNamesThatNeverMatch) {
    // The number must be followed directly by a dash, with no minus, no second plus and no spaces,
    // and must fit a slot: 256 is too large, with or without leading zeros.
    box_profiles({"-3-x", "3x-y", "3", "256-z", "+-3", "++3-x", " 3-x", "3 -x", "00000000000000000000256-x"});
    // The slots are picked to catch near misses: 256 cut to eight bits would be 0, and matching
    // only its first digits would give 25.
    for (unsigned slot : {0u, 3u, 25u, 254u}) EXPECT_EQ(box_active(static_cast<std::uint8_t>(slot)), "Default Profile");
}

TEST_F(FindActive, ButtonBoxLeadingZerosAndSlotZero) {
    // The value counts and not the number of digits, so a long run of zeros before the 7 still
    // means slot 7.
    box_profiles({"0-zero", "000000000000000000007-seven", "255-max"});
    EXPECT_EQ(box_active(0), "0-zero");
    EXPECT_EQ(box_active(7), "000000000000000000007-seven");
    EXPECT_EQ(box_active(255), "Default Profile") << "slot 255 means no slot, whatever is stored";
    EXPECT_EQ(box_active(9), "Default Profile");
}

TEST_F(FindActive, ButtonBoxWithoutProfilesOrOfAnotherFamily) {
    EXPECT_EQ(box_active(7), "Default Profile");
    // The kind asks for a button box but the configuration is a wheel hub's. There is no slot to
    // compare, so the answer is nothing at all and not the default's name.
    EXPECT_EQ(store().find_active(ConfigKind::button_box, "bb", WheelHubConfig::make_default(), std::nullopt),
              std::nullopt);
}

TEST_F(FindActive, WheelHubAgainstStoredAndDefault) {
    ProfileStore s = store();
    const DeviceConfig def = WheelHubConfig::make_default();
    ASSERT_TRUE(s.save("hub", "Other", WheelHubConfig{4, false, 2}).ok());
    // No stored profile equals the current configuration but the default does, so the answer is
    // the default's reserved name. Below, a configuration equal to neither gets no name.
    EXPECT_EQ(s.find_active(ConfigKind::wheel_hub, "hub", def, def), "Default Profile");
    EXPECT_EQ(s.find_active(ConfigKind::wheel_hub, "hub", WheelHubConfig{4, false, 2}, def), "Other");
    EXPECT_EQ(s.find_active(ConfigKind::wheel_hub, "hub", WheelHubConfig{9, false, 2}, def), std::nullopt);

    ASSERT_TRUE(s.save("hub", "Evening", def).ok());
    // "Evening" holds the same values as the default. Its own name is given, so stored profiles
    // come before the default.
    EXPECT_EQ(s.find_active(ConfigKind::wheel_hub, "hub", def, def), "Evening");
    ASSERT_TRUE(s.save("hub", "Dawn", def).ok());
    EXPECT_EQ(s.find_active(ConfigKind::wheel_hub, "hub", def, def), "Dawn") << "first in name order";
}

TEST_F(FindActive, UnreadableProfilesNeverMatch) {
    ProfileStore s = store();
    const DeviceConfig cur = HapticsConfig::make_default();
    // Four ways not to match: a field of the wrong type, broken syntax, a folder, and in "D" a
    // readable profile of another family. "E" sorts after them, so finding it later means getting
    // past all four.
    write(root_ / "hx" / "A.toml", "group = \"haptics\"\nchannels = 5\n");
    write(root_ / "hx" / "B.toml", "garbage [");
    fs::create_directories(root_ / "hx" / "C.toml");
    ASSERT_TRUE(s.save("hx", "D", LedControllerConfig::make_default()).ok());
    EXPECT_EQ(s.find_active(ConfigKind::haptics, "hx", cur, std::nullopt), std::nullopt);
    ASSERT_TRUE(s.save("hx", "E", cur).ok());
    EXPECT_EQ(s.find_active(ConfigKind::haptics, "hx", cur, std::nullopt), "E");
}

TEST_F(FindActive, HapticsChannelOrderCounts) {
    ProfileStore s = store();
    HapticsConfig swapped = HapticsConfig::make_default();
    // The swap keeps the same set of channels, so only a comparison by position tells the two
    // configurations apart.
    std::swap(swapped.channels[0], swapped.channels[5]);
    ASSERT_TRUE(s.save("hx", "Swapped", swapped).ok());
    EXPECT_EQ(s.find_active(ConfigKind::haptics, "hx", HapticsConfig::make_default(), std::nullopt), std::nullopt);
}

TEST_F(FindActive, Pedals) {
    ProfileStore s = store();
    const DeviceConfig def = PedalsConfig::make_default();
    PedalsConfig tuned = PedalsConfig::make_default();
    tuned.brake.max_force = 80u;
    // A handbrake profile that sorts first, in the pedals' folder, is skipped.
    ASSERT_TRUE(s.save("ped", "A", HandbrakeConfig::make_default()).ok());
    // The group is right but the other fields are missing, so this file fails to load. "Tuned"
    // sorts after it and must still be found.
    write(root_ / "ped" / "B.toml", "group = \"pedals\"\n");
    ASSERT_TRUE(s.save("ped", "Tuned", tuned).ok());

    EXPECT_EQ(s.find_active(ConfigKind::pedals, "ped", tuned, def), "Tuned");
    EXPECT_EQ(s.find_active(ConfigKind::pedals, "ped", def, def), "Default Profile");
    // The same configuration as in the check above, but with no default to compare it with, so it
    // has no name.
    EXPECT_EQ(s.find_active(ConfigKind::pedals, "ped", def, std::nullopt), std::nullopt);
    EXPECT_EQ(s.find_active(ConfigKind::pedals, "ped", def, DeviceConfig(HandbrakeConfig::make_default())),
              std::nullopt);

    PedalsConfig empty_dac = PedalsConfig::make_default();
    // emplace() makes the optional list present but empty, while in the default it is absent, and
    // the two do not compare equal.
    empty_dac.dac.emplace();
    EXPECT_EQ(s.find_active(ConfigKind::pedals, "ped", empty_dac, def), std::nullopt)
        << "an empty analogue-output list is not an absent one";
}

TEST_F(FindActive, PedalsKindWithAnotherFamilyReadsNothing) {
    ProfileStore s = store();
    // The stored profile, the current configuration and the default are all equal here, so only
    // the mismatch between kind and family can lead to an empty answer.
    ASSERT_TRUE(s.save("ped", "Hb", HandbrakeConfig::make_default()).ok());
    EXPECT_EQ(s.find_active(ConfigKind::pedals, "ped", HandbrakeConfig::make_default(),
                            DeviceConfig(HandbrakeConfig::make_default())),
              std::nullopt);
}

TEST_F(FindActive, ShifterHasNone) {
    ProfileStore s = store();
    // The current configuration equals the default, which gives "Default Profile" for the
    // wheel-hub kind above; with kind none there is no answer.
    EXPECT_EQ(s.find_active(ConfigKind::none, "shifter", WheelHubConfig::make_default(),
                            DeviceConfig(WheelHubConfig::make_default())),
              std::nullopt);
}

TEST_F(FindActive, AStoredDefaultProfileFileCountsByName) {
    ProfileStore s = store();
    const DeviceConfig cur = LedControllerConfig::make_default();
    ASSERT_TRUE(s.save("led", "Default Profile", cur).ok());
    // No default is passed, so the name can come only from the stored file.
    EXPECT_EQ(s.find_active(ConfigKind::led_controller, "led", cur, std::nullopt), "Default Profile");
    // This name has no slot number in front, so it cannot match slot 4; the same text comes back
    // as the fallback.
    box_profiles({"Default Profile"});
    EXPECT_EQ(box_active(4), "Default Profile");
}

// ---------------------------------------------------------------------------------------------

TEST(WithoutDefaultProfile, AppendsAllButTheReservedName) {
    // The target already holds the reserved name and keeps it: only the incoming names are
    // filtered, and they go after what is there.
    std::vector<std::string> target{"Default Profile"};
    // The comparison is exact, so the lower-case form and the one with a trailing space pass as
    // ordinary names.
    without_default_profile(target, {"A", "Default Profile", "B", "default profile", "Default Profile "});
    EXPECT_THAT(target, ElementsAre("Default Profile", "A", "B", "default profile", "Default Profile "));

    std::vector<std::string> empty;
    without_default_profile(empty, {});
    EXPECT_THAT(empty, IsEmpty());
}

} // namespace
} // namespace tessard::device
