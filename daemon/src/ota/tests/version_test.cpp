/*
 * Pins down the helpers behind update checks by exact expected values: version comparison, hex
 * parsing and printing, trimming, manifest addresses, staging and cache paths, and the wrappers
 * that add context to errors. Most tests run a table of inputs through one function and name the
 * failing row. The tests for addresses and the cache folder change environment variables, which
 * the whole process shares, so they clean up after themselves: the ManifestUrls fixture after each
 * test, the cache test by hand at its end.
 */
#include "daemon/src/ota/version.h"

#include "daemon/src/ota/locations.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tessard::ota {
namespace {

TEST(IsNewerVersion, AgainstAppVersion) {
    struct Case {
        const char* published;
        bool newer;
    } cases[] = {
        {"3.1.5", true},        {"3.1.4", false},      {"3.1.3", false},       {"3.2.0-beta.1", true},
        {"3.1.4-rc.1", false},  {"3.1.4+1", true},     {"v3.1.4", true},       {"3.1", true},
        {" 3.1.4", true},       {"3.1.4 ", true},      {"4.0.0", true},        {"3.0.99", false},
        {"03.1.4", true},       {"3.1.04", true},      {"", true},             {"3.1.4-", true},
        {"3.1.4+", true},       {"3.1.4-01", true},    {"2.99.99+build", false},
        // Numbers up to 64 bits are versions; one past is not, and falls back to the text rule.
        {"18446744073709551615.0.0", true}, {"18446744073709551616.0.0", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.published), c.newer) << '"' << c.published << '"';
}

// Build metadata takes part in the order, unlike in plain semantic versioning precedence. Numeric
// parts compare by value (2 before 10), a leading zero breaks a tie upwards (1 before 01), and
// numbers come before words.
TEST(IsNewerVersion, PrecedenceAndBuildMetadataOrder) {
    // Each text orders strictly after the one before it.
    const char* ordered[] = {
        "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",   "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.0.0+1",      "1.0.0+01",
        "1.0.0+2",      "1.0.0+10",      "1.0.0+10.a",       "1.0.0+a",      "1.0.0+b",
        "1.0.1",        "1.1.0",         "2.0.0",            "10.0.0",
    };
    // The 19 texts give 18 neighbouring pairs, each checked in both directions, so a comparison
    // that calls both sides newer fails too.
    for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_TRUE(is_newer_version_than(ordered[i + 1], ordered[i])) << ordered[i + 1] << " > " << ordered[i];
        EXPECT_FALSE(is_newer_version_than(ordered[i], ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
    }
    EXPECT_FALSE(is_newer_version_than("1.0.0+abc", "1.0.0+abc"));
    // Invalid current version: any different text is newer.
    EXPECT_TRUE(is_newer_version_than("1.0.0", "bogus"));
    // Equal text is not newer even when neither side parses; otherwise the same broken version
    // would be offered again and again.
    EXPECT_FALSE(is_newer_version_than("bogus", "bogus"));
}

// White space is trimmed first, then any number of lower-case "0x" prefixes, then at most one "+";
// at least one hex digit must remain. The limit is on the value, not the digit count: "000000FFFF"
// gives 0xFFFF while "10000" is refused.
TEST(ParseHexU16, Table) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> value;
    } cases[] = {
        {"0105", 0x0105},      {" \t0x0105\n ", 0x0105}, {"0x0x0105", 0x0105}, {"+1a", 0x001A},
        {"000000FFFF", 0xFFFF}, {"ffff", 0xFFFF},          {"10000", std::nullopt}, {"", std::nullopt},
        {"0x", std::nullopt},  {"0x0x", std::nullopt},    {"-1", std::nullopt},  {"0X12", std::nullopt},
        {"1 2", std::nullopt}, {"+", std::nullopt},       {"-", std::nullopt},   {"++1", std::nullopt},
        {"0x+", std::nullopt}, {"g", std::nullopt},       {"0", 0},              {"\u00a00x10\u3000", 0x10},
        {"0x-1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_hex_u16(c.text), c.value) << '"' << c.text << '"';
}

TEST(HexLower, BytesAndEmpty) {
    // 0x00 and 0x0F show that leading zeros are kept, two digits per byte.
    const unsigned char bytes[] = {0x00, 0xAB, 0x0F};
    EXPECT_EQ(hex_lower(std::span<const unsigned char>(bytes)), "00ab0f");
    EXPECT_EQ(hex_lower(std::string_view()), "");
}

TEST(TrimUnicodeSpace, EndsOnly) {
    EXPECT_EQ(trim_unicode_space(" \t\r\n a b \n"), "a b");
    // Both spaces are three bytes long in UTF-8, so trimming has to remove whole code points
    // rather than single bytes.
    EXPECT_EQ(trim_unicode_space("\u2003x\u2029"), "x");
    EXPECT_EQ(trim_unicode_space("\xc3\xa9"), "\xc3\xa9"); // é is not white space
    EXPECT_EQ(trim_unicode_space("x\xe2\x80"), "x\xe2\x80"); // broken tail stays
    EXPECT_EQ(trim_unicode_space("   "), "");
}

class ManifestUrls : public ::testing::Test {
protected:
    // Unsets the variables instead of restoring them, so a value set by the caller is gone for
    // later tests in the same process.
    void TearDown() override {
        unsetenv(kUpdateUrlEnv);
        unsetenv(kFirmwareUrlEnv);
    }
};

TEST_F(ManifestUrls, DefaultsEnvironmentAndEmptyValue) {
    // The caller's environment may already hold these, which would hide the defaults.
    unsetenv(kUpdateUrlEnv);
    unsetenv(kFirmwareUrlEnv);
    EXPECT_EQ(update_manifest_url(), default_update_manifest_url());
    EXPECT_EQ(firmware_manifest_url(), default_firmware_manifest_url());
    EXPECT_TRUE(update_manifest_url().starts_with("https://"));
    EXPECT_TRUE(update_manifest_url().ends_with("/v3/update.json"));
    EXPECT_TRUE(firmware_manifest_url().ends_with("/firmware/update.json"));

    setenv(kUpdateUrlEnv, "http://127.0.0.1:9/u.json", 1);
    setenv(kFirmwareUrlEnv, "", 1);
    EXPECT_EQ(update_manifest_url(), "http://127.0.0.1:9/u.json");
    EXPECT_EQ(firmware_manifest_url(), ""); // set but empty: used as it is

    setenv(kUpdateUrlEnv, "http://h/\xff", 1); // not UTF-8: the default
    EXPECT_EQ(update_manifest_url(), default_update_manifest_url());
}

TEST(StagingZipPath, InstallLayout) {
    // The install root is the parent of the folder holding the program: /opt/tessard/app gives
    // /opt/tessard.
    auto ok = staging_zip_path_for("/opt/tessard/app/tessardd");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, std::filesystem::path("/opt/tessard/.quendral-update/download.zip"));

    auto root = staging_zip_path_for("/tessardd");
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message(), "no install root");

    auto bare = staging_zip_path_for("tessardd");
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().message(), "no app dir");

    auto own = staging_zip_path();
    ASSERT_TRUE(own) << own.error().full();
    EXPECT_EQ(own->filename(), "download.zip");
    EXPECT_EQ(own->parent_path().filename(), ".quendral-update");
}

TEST(FirmwareCache, NamesAndFolders) {
    const char* saved_xdg = std::getenv("XDG_CACHE_HOME");
    // Copied before setenv, which may invalidate the pointer from getenv. Afterwards saved_xdg
    // only tells whether the variable was set at all.
    std::string saved = saved_xdg ? saved_xdg : "";
    setenv("XDG_CACHE_HOME", "/var/cache-test", 1);
    EXPECT_EQ(firmware_cache_dir(), std::filesystem::path("/var/cache-test/quendral-tessard/firmware"));
    EXPECT_EQ(firmware_cache_path("pedals-v3", "0x0105", true),
              std::filesystem::path("/var/cache-test/quendral-tessard/firmware/pedals-v3-0x0105.bin.enc"));
    EXPECT_EQ(firmware_cache_path("pedals-v3", "0x0105", false).filename(), "pedals-v3-0x0105.bin");
    EXPECT_EQ(firmware_temp_fallback_dir().filename(), "quendral-firmware");
    if (saved_xdg) setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    else unsetenv("XDG_CACHE_HOME");
}

TEST(Contexts, WrapFailuresOnly) {
    Result<int> fail = Error("boom");
    // message() is the outermost context, root_cause() the error that was wrapped.
    auto d = download_context(std::move(fail), "http://x/a.zip");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "download http://x/a.zip");
    EXPECT_EQ(d.error().root_cause(), "boom");
    EXPECT_EQ(fetch_manifest_context(Result<int>(Error("e")), "u").error().message(), "fetch manifest u");
    EXPECT_EQ(fetch_firmware_manifest_context(Result<int>(Error("e")), "u").error().message(),
              "fetch firmware manifest u");
    auto ok = fetch_manifest_context(Result<int>(7), "u");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
}

} // namespace
} // namespace tessard::ota
