/*
 * Checks two helpers: the drawing of session tokens, first from a scripted word source and then
 * from the default one, and the syncing of the version in an uninstall entry held in a memory
 * registry. The registry tests build a fresh fixture, run the sync once, then compare the key's
 * write count or the logged lines.
 */
#include "daemon/src/service/token.h"
#include "daemon/src/service/uninstall_entry.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace tessard::service;
using namespace tessard::platform;

TEST(SessionToken, TopSixBitsPickTheCharacterAndHighIndexesAreDrawnAgain) {
    // Indexes 0, 25, 26, 51, 52, 61, then 62 and 63 (discarded), then 1.
    std::vector<uint32_t> words = {0u << 26, 25u << 26, 26u << 26, 51u << 26, 52u << 26,
                                   (61u << 26) | 0x3FFFFFF, 62u << 26, 0xFFFFFFFFu, 1u << 26};
    size_t i = 0;
    // Nine scripted words yield seven characters, because 62 and 63 (0xFFFFFFFF >> 26) are
    // skipped. After that the source gives 0, so the remaining 25 places are all 'A'.
    std::string t = draw_session_token([&] { return i < words.size() ? words[i++] : 0u; });
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.substr(0, 7), "AZaz09B");
    EXPECT_EQ(t.substr(7), std::string(25, 'A'));
}

TEST(SessionToken, DrawnTokensUseTheAlphabetAndDiffer) {
    std::set<std::string> seen;
    const std::string alphabet = kTokenAlphabet;
    for (int n = 0; n < 20; ++n) {
        std::string t = draw_session_token();
        ASSERT_EQ(t.size(), 32u);
        for (char c : t) EXPECT_NE(alphabet.find(c), std::string::npos);
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 20u);
}

namespace {
// The key is held apart from the registry, so a test decides whether the entry exists by putting
// it into reg.keys, and can still read the write count when it does not.
struct Fixture {
    MemoryRegistry reg;
    std::shared_ptr<MemoryRegistry::Key> key = std::make_shared<MemoryRegistry::Key>();
    std::vector<std::string> lines;
    void run() {
        sync_uninstall_version(reg, "3.1.4", [&](const std::string& l) { lines.push_back(l); });
    }
};
} // namespace

TEST(UninstallEntry, Cases) {
    using T = RegistryValue::Type;
    struct Case {
        const char* name;
        bool exists;
        bool writable;
        // With nullopt the key exists but has no DisplayVersion, which the sync treats as an empty
        // old version.
        std::optional<RegistryValue> value;
        int want_writes;
        // Empty means that nothing may be logged.
        std::string want_line;
    } cases[] = {
        {"no entry", false, true, std::nullopt, 0, ""},
        {"same version", true, true, RegistryValue{T::String, u"3.1.4"}, 0, ""},
        {"older version", true, true, RegistryValue{T::String, u"3.1.3"}, 1, "[tessardd] uninstall entry version 3.1.3 -> 3.1.4"},
        {"missing value", true, true, std::nullopt, 1, "[tessardd] uninstall entry version  -> 3.1.4"},
        {"numeric value", true, true, RegistryValue{T::Dword, u""}, 1, "[tessardd] uninstall entry version  -> 3.1.4"},
        {"trailing blank", true, true, RegistryValue{T::String, u"3.1.4 "}, 1, "[tessardd] uninstall entry version 3.1.4  -> 3.1.4"},
        {"expandable with NUL", true, true, RegistryValue{T::ExpandString, std::u16string(u"3.1.4\0", 6)}, 0, ""},
        {"read-only entry", true, false, RegistryValue{T::String, u"3.1.3"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.exists) {
            f.reg.keys[kUninstallKey] = f.key;
            f.key->writable = c.writable;
            if (c.value) f.key->values["DisplayVersion"] = *c.value;
        }
        f.run();
        EXPECT_EQ(f.key->writes, c.want_writes);
        if (c.want_line.empty()) EXPECT_TRUE(f.lines.empty());
        else EXPECT_EQ(f.lines, std::vector<std::string>{c.want_line});
        // The sync must not create an entry that was absent: the count stays 0 in the "no entry"
        // case.
        EXPECT_TRUE(f.reg.keys.count(kUninstallKey) == (c.exists ? 1u : 0u));
    }
}

// The log line reports a completed change, so a write that fails must leave no line behind.
TEST(UninstallEntry, FailedWriteLogsNothing) {
    Fixture f;
    f.reg.keys[kUninstallKey] = f.key;
    f.key->fail_writes = true;
    f.run();
    EXPECT_TRUE(f.lines.empty());
}
