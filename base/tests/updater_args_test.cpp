/*
 * Checks how the updater's arguments are read, built and shown as text. The scan keeps whatever it
 * recognises and leaves the rest unset, while the parse yields a result only when all four paths
 * are there. The last test joins both directions: a command line built from a set of arguments
 * must parse back to the same values.
 */
#include "base/updater_args.h"

#include <gtest/gtest.h>

#include <climits>

namespace tessard::updater {
namespace {

using Strings = std::vector<std::string>;
using Ids = std::vector<std::int32_t>;

// One row of the scan table. An unset optional means the scan must leave that path unset, and {}
// in such a column says the same as std::nullopt.
struct ScanCase {
    const char* name;
    Strings args;
    std::optional<std::string> target, source, relaunch, state;
    Ids pids;
};

// Compares paths as their exact native strings and keeps an unset path distinct from an empty one.
std::optional<std::string> text(const std::optional<std::filesystem::path>& p) {
    if (!p) return std::nullopt;
    return p->native();
}

TEST(UpdaterArgs, ScanTable) {
    // A path option takes the next argument whatever it looks like, and a repeat with nothing
    // after it clears the earlier value. In the id list a bad entry is skipped, but anything
    // starting with -- ends the list: after --bogus the 2 is lost, and 3 counts again thanks to
    // the second --wait-pid. Ids must fit 32 signed bits, so 2147483647 is kept and 2147483648
    // skipped.
    const ScanCase cases[] = {
        {"all four and two ids",
         {"--target", "/i/app", "--source", "/i/.quendral-update/app-new", "--relaunch",
          "/i/app/run", "--state", "/i/.quendral-update/update.state", "--wait-pid", "4120",
          "8840"},
         "/i/app", "/i/.quendral-update/app-new", "/i/app/run", "/i/.quendral-update/update.state",
         {4120, 8840}},
        {"option last has no value", {"--target", "A", "--target"}, std::nullopt, {}, {}, {}, {}},
        {"value may begin with --", {"--target", "--source"}, "--source", std::nullopt, {}, {}, {}},
        {"later occurrence wins", {"--state", "a", "--state", "b"}, {}, {}, {}, "b", {}},
        {"ids stop at --option, bad ids skipped",
         {"--wait-pid", "12", "x", "-5", "+7", "--state", "s"}, {}, {}, {}, "s", {12, -5, 7}},
        {"wait-pid with nothing after it", {"--wait-pid"}, {}, {}, {}, {}, {}},
        {"unknown --arg ends the list and is ignored",
         {"--wait-pid", "1", "--bogus", "2", "--wait-pid", "3"}, {}, {}, {}, {}, {1, 3}},
        {"single dash or bare -- ", {"--wait-pid", "-", "--", "9"}, {}, {}, {}, {}, {}},
        {"second wait-pid adds to the list", {"--wait-pid", "1", "--target", "t", "--wait-pid", "2"},
         "t", {}, {}, {}, {1, 2}},
        {"options match exactly", {"--Target", "x", "--target=y", "-target", "z"}, {}, {}, {}, {}, {}},
        {"ids with odd forms",
         {"--wait-pid", "", "+", "007", "-0", "2147483647", "2147483648", "-2147483648",
          "-2147483649", " 1", "1 ", "0x10", "1e3"},
         {}, {}, {}, {}, {7, 0, INT32_MAX, INT32_MIN}},
        {"a path option inside the id list takes the scan back",
         {"--wait-pid", "5", "--relaunch", "--wait-pid", "6"}, {}, {}, "--wait-pid", {}, {5}},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since every row fails on the same lines.
        SCOPED_TRACE(c.name);
        ScannedArgs s = scan_updater_args(c.args);
        EXPECT_EQ(text(s.target), c.target);
        EXPECT_EQ(text(s.source), c.source);
        EXPECT_EQ(text(s.relaunch), c.relaunch);
        EXPECT_EQ(text(s.state), c.state);
        EXPECT_EQ(s.wait_pids, c.pids);
    }
}

TEST(UpdaterArgs, ParseNeedsAllFourPaths) {
    const Strings full{"--target", "t", "--source", "s", "--relaunch", "r", "--state", "st"};
    auto ok = parse_updater_args(full);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->target, "t");
    EXPECT_EQ(ok->state, "st");
    // Process ids are optional; only the paths decide whether parsing succeeds.
    EXPECT_TRUE(ok->wait_pids.empty());

    // Options sit at even indexes with their values right after, so drop = 2 leaves out both
    // --source and s.
    for (size_t drop = 0; drop < full.size(); drop += 2) {
        Strings missing;
        for (size_t i = 0; i < full.size(); ++i)
            if (i != drop && i != drop + 1) missing.push_back(full[i]);
        EXPECT_FALSE(parse_updater_args(missing)) << "without " << full[drop];
    }
    // An earlier value is dropped by a trailing repeat of its option.
    Strings trailing = full;
    // With no value after it, the repeated option unsets the earlier r, which leaves only three
    // paths.
    trailing.push_back("--relaunch");
    EXPECT_FALSE(parse_updater_args(trailing));
}

TEST(UpdaterArgs, PidListText) {
    EXPECT_EQ(format_pid_list({}), "[]");
    EXPECT_EQ(format_pid_list({4120, 8840}), "[4120, 8840]");
    EXPECT_EQ(format_pid_list({12, -5, 7}), "[12, -5, 7]");
}

TEST(UpdaterArgs, DisplayTextReplacesInvalidUtf8) {
    // U+FFFD in UTF-8. In the table, "\xFF" and "b" are separate literals because b is a hex digit
    // and would otherwise join the escape.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/plain/path", "/plain/path"},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8F\x81", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8F\x81"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xC0\xAF", fffd + fffd},                  // overlong: both bytes bad
        {"\xED\xA0\x80", fffd + fffd + fffd},        // surrogate
        {"x\xE2\x80", "x" + fffd},                   // cut short at the end: one replacement
        {"\xE2\x80" "y", fffd + "y"},
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
    };
    // A sequence that starts well but is cut short gives one replacement, as in E2 80. Bytes that
    // can never form a character give one each, so the surrogate ED A0 80 gives three.
    for (const auto& c : cases) EXPECT_EQ(display_text(c.in), c.out);
}

TEST(UpdaterArgs, CallerCommandLineReadsBack) {
    // The second id has its top bit set: 0x80000001 is 2147483649, which becomes -2147483647 as a
    // signed 32-bit value and must survive the round trip as that text.
    UpdaterArgs a{"/opt/my install/app", "/opt/my install/.quendral-update/app-new",
                  "/opt/my install/app/quendral_tessard",
                  "/opt/my install/.quendral-update/update.state",
                  {0, static_cast<std::int32_t>(0x80000001u)}};
    Strings line = updater_command_line("/opt/my install/tessard-updater", a);
    // The program, four option and value pairs, --wait-pid and two ids: 1 + 8 + 1 + 2 = 12.
    ASSERT_EQ(line.size(), 12u);
    EXPECT_EQ(line[0], "/opt/my install/tessard-updater");
    EXPECT_EQ(line[1], "--target");
    EXPECT_EQ(line[9], "--wait-pid");
    EXPECT_EQ(line[11], "-2147483647");

    // The parser expects arguments without the program name, so the first entry is left off. Paths
    // with spaces need no quoting because each is a string of its own.
    auto back = parse_updater_args(Strings(line.begin() + 1, line.end()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->target, a.target);
    EXPECT_EQ(back->source, a.source);
    EXPECT_EQ(back->relaunch, a.relaunch);
    EXPECT_EQ(back->state, a.state);
    EXPECT_EQ(back->wait_pids, a.wait_pids);
}

} // namespace
} // namespace tessard::updater
