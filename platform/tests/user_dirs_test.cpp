/*
 * Checks the per-user folder lookups in two ways. A table feeds made-up environments to the pure
 * overloads, with the rule set passed explicitly, so Windows and macOS results are checked on any
 * host. On hosts other than Windows, a fixture changes the real variables of the process, calls
 * the overloads that read them, and puts the old values back afterwards.
 */
#include "platform/user_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tessard::platform {
namespace {

namespace fs = std::filesystem;
using std::nullopt;

const ProjectName kProject{"com", "quendral", "quendral-tessard"};

// One row: a made-up environment, the rule set to apply and both expected folders, where none
// means the lookup must give no folder.
struct DirsCase {
    const char* what;
    // Rows fill this by position: XDG config, XDG cache, home, roaming, local.
    UserDirsEnv env;
    UserDirsRules rules;
    std::optional<fs::path> config;
    std::optional<fs::path> cache;
};

// gtest finds this by argument-dependent lookup and prints the row's label instead of its raw
// bytes.
void PrintTo(const DirsCase& c, std::ostream* os) { *os << c.what; }

class UserDirsTable : public ::testing::TestWithParam<DirsCase> {};

TEST_P(UserDirsTable, ConfigAndCacheFolders) {
    const DirsCase& c = GetParam();
    EXPECT_EQ(project_config_dir(c.env, kProject, c.rules), c.config) << c.what;
    EXPECT_EQ(project_cache_dir(c.env, kProject, c.rules), c.cache) << c.what;
}

// Each folder is resolved on its own: in the mixed row /cfg serves the config folder, while the
// unset cache variable sends the cache to /home/u/.cache. The Windows rows fill in XDG values too,
// to prove that those rules do not read them.
INSTANTIATE_TEST_SUITE_P(
    Rules, UserDirsTable,
    ::testing::Values(
        DirsCase{"xdg variables win over HOME",
                 {"/cfg", "/cch", "/home/u", nullopt, nullopt}, UserDirsRules::xdg,
                 fs::path("/cfg/quendral-tessard"), fs::path("/cch/quendral-tessard")},
        DirsCase{"HOME alone",
                 {nullopt, nullopt, "/home/u", nullopt, nullopt}, UserDirsRules::xdg,
                 fs::path("/home/u/.config/quendral-tessard"), fs::path("/home/u/.cache/quendral-tessard")},
        DirsCase{"relative xdg values are ignored",
                 {"cfg", "rel/cache", "/home/u", nullopt, nullopt}, UserDirsRules::xdg,
                 fs::path("/home/u/.config/quendral-tessard"), fs::path("/home/u/.cache/quendral-tessard")},
        DirsCase{"empty values count as unset",
                 {"", "", "/home/u", nullopt, nullopt}, UserDirsRules::xdg,
                 fs::path("/home/u/.config/quendral-tessard"), fs::path("/home/u/.cache/quendral-tessard")},
        DirsCase{"one xdg variable, HOME for the other",
                 {"/cfg", nullopt, "/home/u", nullopt, nullopt}, UserDirsRules::xdg,
                 fs::path("/cfg/quendral-tessard"), fs::path("/home/u/.cache/quendral-tessard")},
        DirsCase{"absolute xdg without HOME",
                 {"/cfg", nullopt, nullopt, nullopt, nullopt}, UserDirsRules::xdg,
                 fs::path("/cfg/quendral-tessard"), nullopt},
        DirsCase{"nothing usable", {"rel", "", "", nullopt, nullopt}, UserDirsRules::xdg, nullopt, nullopt},
        DirsCase{"windows known folders",
                 {"/cfg", "/cch", "/home/u", fs::path("/Roaming"), fs::path("/Local")}, UserDirsRules::windows,
                 fs::path("/Roaming/quendral/quendral-tessard/config"),
                 fs::path("/Local/quendral/quendral-tessard/cache")},
        DirsCase{"windows without known folders ignores the xdg values",
                 {"/cfg", "/cch", "/home/u", nullopt, nullopt}, UserDirsRules::windows, nullopt, nullopt},
        DirsCase{"macos",
                 {"/cfg", "/cch", "/Users/u", nullopt, nullopt}, UserDirsRules::macos,
                 fs::path("/Users/u/Library/Application Support/com.quendral.quendral-tessard"),
                 fs::path("/Users/u/Library/Caches/com.quendral.quendral-tessard")}),
    // Case numbers as names: the default prints the case's bytes, pointers included.
    [](const auto& info) { return std::to_string(info.index); });

#if !defined(_WIN32)
// The real environment is read through the same rules.
class HostEnv : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to list every variable the tests below change; one left out would leak into later
        // tests.
        for (const char* n : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME"}) {
            const char* v = std::getenv(n);
            // Copies the text, as the pointer from getenv may not survive a later setenv; none
            // remembers that the variable was unset.
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : nullopt);
        }
    }
    void TearDown() override {
        for (auto& [n, v] : saved_) {
            // A variable that was unset is removed again, not left behind as an empty one.
            if (v)
                setenv(n, v->c_str(), 1);
            else
                unsetenv(n);
        }
    }
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(HostEnv, ReadsTheVariables) {
    setenv("XDG_CONFIG_HOME", "/x/config", 1);
    unsetenv("XDG_CACHE_HOME");
    setenv("HOME", "/x/home", 1);
    EXPECT_EQ(project_config_dir(kProject), fs::path("/x/config/quendral-tessard"));
    EXPECT_EQ(project_cache_dir(kProject), fs::path("/x/home/.cache/quendral-tessard"));
}

TEST_F(HostEnv, WithoutHomeFallsBackToTheAccountEntry) {
    // An absolute XDG value would win before home is looked at, so both variables have to go.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    UserDirsEnv env = host_user_dirs_env();
    // Every account entry has a home folder; what it is depends on the machine.
    ASSERT_TRUE(env.home.has_value());
    EXPECT_FALSE(env.home->empty());
    EXPECT_EQ(project_config_dir(kProject), fs::path(*env.home) / ".config" / "quendral-tessard");
}
#endif

} // namespace
} // namespace tessard::platform
