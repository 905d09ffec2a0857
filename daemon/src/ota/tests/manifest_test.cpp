/*
 * Checks which JSON texts the two manifest parsers accept and what they make of them, with no
 * network involved. Texts go straight into the parse functions, and the results are read through
 * fields and lookup methods. Together the cases fix the rules of the format: unknown keys are
 * skipped, a repeated field is an error, a repeated map key takes its later value, and a record
 * may also be written as an array in field order.
 */
#include "daemon/src/ota/manifest.h"

#include <gtest/gtest.h>

namespace tessard::ota {
namespace {

const char* kArt = R"({"url":"https://h/p.zip","sha256":"ab","signature":"c2ln"})";

// Pastes the key in without escaping, so it must not contain quotes or backslashes. For the key
// "k" the result is {"version":"3.2.0","artifacts":{"k":{...}}} with the shared artifact as the
// value.
std::string with_art(const std::string& key) {
    return std::string(R"({"version":"3.2.0","artifacts":{")") + key + "\":" + kArt + "}}";
}

TEST(ParseManifest, AcceptedDocuments) {
    auto m = parse_manifest(R"({"version":"3.2.0"})");
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_EQ(m->version, "3.2.0");
    EXPECT_TRUE(m->changelog.empty());
    EXPECT_TRUE(m->artifacts.empty());
    EXPECT_EQ(m->platform_artifact(), nullptr);

    // Unknown keys appear at the top level and inside an artifact, nested values included, and
    // white space surrounds the document. None of it may disturb the known fields.
    auto full = parse_manifest(R"( {"version":"3.2.0","changelog":["a","b"],"extra":{"x":[1,{"y":null}]},
        "artifacts":{"windows-x86_64":{"url":"https://h/w.zip","sha256":"01","signature":"s","more":5},
                     "linux-x86_64":{"url":"https://h/l.zip","sha256":"02","signature":"t"}}} )"
                               "\r\n\t");
    ASSERT_TRUE(full) << full.error().full();
    EXPECT_EQ(full->changelog, (std::vector<std::string>{"a", "b"}));
    ASSERT_NE(full->artifact_for("windows-x86_64"), nullptr);
    EXPECT_EQ(full->artifact_for("windows-x86_64")->url, "https://h/w.zip");
    ASSERT_NE(full->platform_artifact(), nullptr);
    // The text carries packages for two platforms. On a build with any other key the check before
    // this one already fails, so a new platform needs an entry here.
    EXPECT_EQ(full->platform_artifact()->url, kPlatformKey == "windows-x86_64" ? "https://h/w.zip" : "https://h/l.zip");
}

TEST(ParseManifest, PlatformKeyIsExactAndOwn) {
    // Only the running build's own key counts; letter case matters.
    std::string upper(kPlatformKey);
    // The cast to unsigned char matters because toupper is undefined for negative char values. A
    // key such as linux-x86_64 becomes LINUX-X86_64, which must not match.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto m = parse_manifest(with_art(upper));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->platform_artifact(), nullptr);
    // On a Windows build this key is the program's own, so the check for a foreign key would not
    // apply.
    if (kPlatformKey != "windows-x86_64") {
        auto w = parse_manifest(with_art("windows-x86_64"));
        ASSERT_TRUE(w);
        EXPECT_EQ(w->platform_artifact(), nullptr);
    }
    auto own = parse_manifest(with_art(std::string(kPlatformKey)));
    ASSERT_TRUE(own);
    EXPECT_NE(own->platform_artifact(), nullptr);
}

TEST(ParseManifest, ArrayForm) {
    // Position replaces the names: version, changelog, artifacts, and within an artifact url,
    // sha256, signature. Fields that may be absent can be cut from the end, as the shorter array
    // below shows.
    auto m = parse_manifest(R"(["3.2.0",["n"],{"k":["u","s","g"]}])");
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_EQ(m->version, "3.2.0");
    EXPECT_EQ(m->changelog, std::vector<std::string>{"n"});
    EXPECT_EQ(m->artifacts.at("k"), (Artifact{"u", "s", "g"}));
    auto shortened = parse_manifest(R"(["3.2.0"])");
    ASSERT_TRUE(shortened);
    EXPECT_TRUE(shortened->artifacts.empty());
}

TEST(ParseManifest, RepeatedMapKeyLaterWins) {
    // Keys of a map are data, so a repeat overwrites. The names of a record's own fields are not,
    // and a repeat of those is rejected in the test below.
    auto m = parse_manifest(R"({"version":"1","artifacts":{"k":["u1","s","g"],"k":["u2","s","g"]}})");
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_EQ(m->artifacts.at("k").url, "u2");
}

TEST(ParseManifest, RejectedDocuments) {
    const char* bad[] = {
        "{}",                                                      // missing version
        "",                                                        // no value
        R"({"version":"1","version":"2"})",                        // known key twice
        R"({"version":"1","changelog":[],"changelog":[]})",
        R"({"version":null})",
        R"({"version":1})",
        R"({"version":"1","changelog":null})",
        R"({"version":"1","artifacts":null})",
        R"({"version":"1","changelog":["a",2]})",
        R"({"version":"1","changelog":"a"})",
        R"({"version":"1","artifacts":[]})",                       // a map is an object only
        R"({"version":"1","artifacts":{"k":{"url":"u","sha256":"s"}}})",
        R"({"version":"1","artifacts":{"k":{"url":"u","url":"u","sha256":"s","signature":"g"}}})",
        R"({"version":"1","artifacts":{"k":["u","s"]}})",          // array ends before a required value
        R"(["1",[],{},"extra"])",                                 // more values than fields
        R"([])",
        R"({"version":"1"} {"version":"2"})",                      // second value
        R"({"version":"1"}x)",                                     // stray text
        "\xEF\xBB\xBF{\"version\":\"1\"}",                         // byte-order mark
        R"({"version":"1",})",                                     // malformed
        "{\"version\":\"\xff\"}",                                  // not UTF-8
        R"("3.1.4")",
        R"({"Version":"1"})",                                      // keys are case-sensitive
    };
    // EXPECT lets the loop go on, so one run names each text that was wrongly accepted.
    for (const char* b : bad) EXPECT_FALSE(parse_manifest(b)) << b;
}

TEST(ParseManifest, DeepUnknownValuesAreSkipped) {
    // At 100000 levels, a parser that called itself once per bracket could exhaust the stack.
    // Skipping an unknown value must therefore not depend on its depth.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    auto m = parse_manifest(R"({"x":)" + deep + R"(,"version":"1"})");
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_EQ(m->version, "1");
    // Dropping the first character leaves 99999 opening and 100000 closing brackets. Skipped
    // values still have to be well formed.
    EXPECT_FALSE(parse_manifest(R"({"x":)" + deep.substr(1) + R"(,"version":"1"})")); // unbalanced
}

TEST(ParseFirmwareManifest, Documents) {
    auto empty = parse_firmware_manifest("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->firmware.empty());

    // One document covers several rules: the version is kept as text even when it is not hex, a
    // missing encrypted flag means false, the array form takes the flag as an optional fifth
    // value, and the later "twice" wins in both version and flag.
    auto m = parse_firmware_manifest(R"({"firmware":{
        "pedals":{"version":"0x0105","url":"u","sha256":"s","signature":"g","encrypted":true},
        "hub":{"version":"not hex","url":"u","sha256":"s","signature":"g"},
        "box":["0102","u","s","g"],
        "twice":["0001","u","s","g",false], "twice":["0002","u","s","g",true]}})");
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_TRUE(m->release_for("pedals")->encrypted);
    EXPECT_FALSE(m->release_for("hub")->encrypted);
    EXPECT_EQ(m->release_for("hub")->version, "not hex");
    EXPECT_EQ(m->release_for("box")->version, "0102");
    EXPECT_EQ(m->release_for("twice")->version, "0002");
    EXPECT_TRUE(m->release_for("twice")->encrypted);
    EXPECT_EQ(m->release_for("Pedals"), nullptr);

    // The encrypted flag may be absent, but once present it must be a boolean: null and the string
    // "true" are refused. The array with six values has one more than a release has fields.
    const char* bad[] = {
        R"({"firmware":{"p":{"version":"1","url":"u","sha256":"s","signature":"g","encrypted":null}}})",
        R"({"firmware":{"p":{"version":"1","url":"u","sha256":"s","signature":"g","encrypted":"true"}}})",
        R"({"firmware":{"p":{"version":1,"url":"u","sha256":"s","signature":"g"}}})",
        R"({"firmware":null})",
        R"({"firmware":{},"firmware":{}})",
        R"({"firmware":{"p":["1","u","s","g",false,1]}})",
        R"([{},1])",
        "[] []",
    };
    for (const char* b : bad) EXPECT_FALSE(parse_firmware_manifest(b)) << b;
    // Accepted because the only field is optional. The update manifest refuses the same text, as
    // its version is required.
    EXPECT_TRUE(parse_firmware_manifest("[]"));
}

} // namespace
} // namespace tessard::ota
