// What a hostile or damaged archive can do: nothing outside the target folder, no links, no
// set-uid bits, no unverified data left behind, and a clear error.
#include "daemon/src/ota/tests/zip_test_writer.h"
#include "daemon/src/ota/zip_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using namespace tessard::ota;
using namespace tessard::ota::testing;

namespace {

// root/ holds target/ (extraction) and outside/ (must stay as it is).
class ZipSafetyTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zip_safety_XXXXXX";
        root_ = ::mkdtemp(tmpl);
        // The target lies two levels below root_, so "../x" would land in work/ and
        // "../../outside/keep.txt" in outside/. Both stay within what all_paths() lists, and an
        // escape shows up.
        fs::create_directories(target());
        fs::create_directories(outside());
        write_bytes(outside() / "keep.txt", "untouched");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path target() const { return root_ / "work" / "target"; }
    fs::path outside() const { return root_ / "outside"; }

    // Builds, opens and extracts in one step. Opening and extraction errors come back the same
    // way, so only the message tells them apart. The target is not cleared between calls; files
    // from an earlier call are still there in the next.
    tessard::Status extract(const std::vector<TestEntry>& entries, bool zip64 = false) {
        write_bytes(root_ / "a.zip", build_zip(entries, zip64));
        int fd = ::open((root_ / "a.zip").c_str(), O_RDONLY | O_CLOEXEC);
        auto zip = ZipArchive::open_fd(fd);
        if (!zip) {
            ::close(fd);
            return zip.error();
        }
        // The descriptor must stay open until this returns, as entry data is read through it.
        auto s = zip->extract_all(target());
        ::close(fd);
        return s;
    }

    // Every path below root apart from the archive, relative.
    std::set<std::string> all_paths() const {
        std::set<std::string> out;
        // The iterator does not follow directory links, so a link is listed as itself.
        for (auto& e : fs::recursive_directory_iterator(root_))
            if (e.path().filename() != "a.zip") out.insert(fs::relative(e.path(), root_).generic_string());
        return out;
    }
    // The listing right after SetUp; equality with all_paths() means nothing was added or removed.
    std::set<std::string> untouched() const {
        return {"work", "work/target", "outside", "outside/keep.txt"};
    }

    fs::path root_;
};

// Names are resolved as text, without looking at the disk. Backslashes count as slashes, ".."
// takes off one part, and a name is refused as soon as it climbs above its start. "a/.." is
// accepted and gives an empty result, while an empty name is refused; "..x" is an ordinary name.
TEST(ZipNameTest, LexicalNormalisation) {
    struct Case {
        const char* name;
        const char* want; // nullptr: refused
    } cases[] = {
        {"a/../b", "b"},
        {"a\\b\\c.txt", "a/b/c.txt"},
        {"./x", "x"},
        {"a/./b//c", "a/b/c"},
        {"a/b/../../c", "c"},
        {"dir/", "dir"},
        {"a/..", ""},
        {"..x/y..", "..x/y.."},
        {"../x", nullptr},
        {"a/../../x", nullptr},
        {"a\\..\\..\\x", nullptr},
        {"..", nullptr},
        {"/abs", nullptr},
        {"\\abs", nullptr},
        {"\\\\server\\share\\x", nullptr},
        {"C:x", nullptr},
        {"c:\\x", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto r = normalize_entry_name(c.name);
        if (c.want) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().full();
            EXPECT_EQ(*r, c.want) << c.name;
        } else {
            EXPECT_FALSE(r) << c.name << " -> " << *r;
        }
    }
    // The explicit length keeps the zero byte. As a plain C string this would end after "a" and be
    // a valid name.
    EXPECT_FALSE(normalize_entry_name(std::string_view("a\0b", 3)));
}

TEST_F(ZipSafetyTest, HostileNamesWriteNothingAnywhere) {
    const char* names[] = {"../x", "/abs", "C:x", "a\\..\\..\\x", "a/../../outside/keep.txt",
                           "../../outside/keep.txt", "\\\\host\\share\\x"};
    for (const char* name : names) {
        // A good entry first: the whole archive is checked before anything is written.
        auto s = extract({file_entry("first.txt", "1"), file_entry(name, "evil")});
        ASSERT_FALSE(s) << name;
        // Also proves that first.txt was not written, although it comes before the bad entry.
        EXPECT_EQ(all_paths(), untouched()) << name;
        EXPECT_EQ(read_bytes(outside() / "keep.txt"), "untouched");
    }
    auto s = extract({file_entry("../x", "evil")});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "entry name climbs above the target: ../x");
}

// The second name resolves to c/e.txt.
TEST_F(ZipSafetyTest, ClimbingThatStaysInsideIsExtracted) {
    auto s = extract({file_entry("a/../b", "bee"), file_entry("c\\d\\..\\e.txt", "e")});
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(read_bytes(target() / "b"), "bee");
    EXPECT_EQ(read_bytes(target() / "c" / "e.txt"), "e");
    EXPECT_FALSE(fs::exists(target() / "a")); // lexical: "a" is never made
}

TEST_F(ZipSafetyTest, SymbolicLinkEntriesAreRefused) {
    TestEntry link = file_entry("link", "/etc/passwd");
    // The upper 16 bits hold the Unix mode: 0120000 marks a symbolic link, 0777 its permissions.
    // The entry's data would be the link target.
    link.external_attributes = 0120777u << 16;
    auto s = extract({file_entry("a.txt", "a"), link});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "symbolic link entry refused: link");
    EXPECT_EQ(all_paths(), untouched());
}

// Covers a link as a folder on the way and a link as the final file. Both lead to outside/, so
// following either would create new.txt or overwrite keep.txt.
TEST_F(ZipSafetyTest, ExistingLinksInTheTargetAreNotFollowed) {
    fs::create_directory_symlink(outside(), target() / "dirlink");
    fs::create_symlink(outside() / "keep.txt", target() / "filelink");
    for (const char* name : {"dirlink/new.txt", "filelink"}) {
        auto s = extract({file_entry(name, "evil")});
        EXPECT_FALSE(s) << name;
    }
    EXPECT_EQ(read_bytes(outside() / "keep.txt"), "untouched");
    EXPECT_FALSE(fs::exists(outside() / "new.txt"));
}

TEST_F(ZipSafetyTest, SetIdBitsAreDropped) {
    TestEntry suid = file_entry("tool", "#!/bin/sh\n");
    suid.external_attributes = 0106755u << 16; // regular, set-uid, set-gid, 0755
    TestEntry dos = file_entry("plain.txt", "p");
    dos.version_made_by = 0x0014; // DOS host: no Unix mode
    dos.external_attributes = 0x20;
    auto s = extract({suid, dos});
    ASSERT_TRUE(s) << s.error().full();
    struct stat st {};
    ASSERT_EQ(::stat((target() / "tool").c_str(), &st), 0);
    // 07000 covers set-uid, set-gid and the sticky bit.
    EXPECT_EQ(st.st_mode & 07000, 0u);
    // Only the owner's bit is checked, since a umask commonly clears permissions for group and
    // others.
    EXPECT_EQ(st.st_mode & 0100, 0100u); // still executable by its owner
    ASSERT_EQ(::stat((target() / "plain.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ZipSafetyTest, SpecialFilesAreRefused) {
    TestEntry fifo = file_entry("pipe", "");
    // 0010000 is the file type of a named pipe, 0644 its permissions.
    fifo.external_attributes = 0010644u << 16;
    auto s = extract({fifo});
    ASSERT_FALSE(s);
    EXPECT_EQ(all_paths(), untouched());
}

// Encryption can be announced in two ways, by bit 0 of the flags or by method 99, and both must
// give the same message. The data never gets decoded, so its content does not matter.
TEST_F(ZipSafetyTest, EncryptedEntriesFailBeforeAnythingIsWritten) {
    TestEntry enc = file_entry("secret.txt", "data");
    enc.flags = 0x0001;
    TestEntry aes = file_entry("aes.txt", "data");
    aes.method = 99;
    aes.compressed = "xxxx";
    for (const auto& e : {enc, aes}) {
        auto s = extract({file_entry("first.txt", "1"), e});
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "encrypted entry: " + e.name);
        EXPECT_EQ(all_paths(), untouched());
    }
}

// The method is checked for the whole archive up front, so first.txt is not written either.
TEST_F(ZipSafetyTest, UnsupportedMethodFailsBeforeAnythingIsWritten) {
    TestEntry ppmd = file_entry("x.txt", "data");
    ppmd.method = 98;
    ppmd.compressed = "????";
    auto s = extract({file_entry("first.txt", "1"), ppmd});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "unsupported compression method 98: x.txt");
    EXPECT_EQ(all_paths(), untouched());
}

// Unlike a bad name or method, these faults appear only while an entry's data is being read.
// Entries finished earlier therefore stay, and only the failing file is removed.
TEST_F(ZipSafetyTest, DataFailuresRemoveTheBadFileAndKeepEarlierOnes) {
    struct Case {
        const char* label;
        TestEntry bad;
        // Compared in full with the outermost message. Where that is "read entry bad.txt", the
        // actual cause sits deeper in the error chain.
        const char* error_start;
    };
    TestEntry crc = file_entry("bad.txt", sample_text(5000), zip_method::kDeflate);
    crc.crc = 0x12345678;
    TestEntry longer = file_entry("bad.txt", sample_text(5000), zip_method::kDeflate);
    longer.declared_size = 100;
    TestEntry shorter = file_entry("bad.txt", sample_text(5000), zip_method::kZstd);
    shorter.declared_size = 6000;
    TestEntry corrupt = file_entry("bad.txt", sample_text(5000), zip_method::kBzip2);
    // Cutting the packed data leaves the declared size and checksum alone, so the failure has to
    // come from the decoder.
    corrupt.compressed = compress_for(zip_method::kBzip2, sample_text(5000)).substr(0, 400);
    TestEntry stored_crc = file_entry("bad.txt", "abc");
    stored_crc.crc = 1;
    Case cases[] = {
        {"crc", crc, "CRC-32 mismatch: bad.txt"},
        {"stored crc", stored_crc, "CRC-32 mismatch: bad.txt"},
        {"longer than declared", longer, "read entry bad.txt"},
        {"shorter than declared", shorter, "entry data shorter than its declared size: bad.txt"},
        {"cut-off stream", corrupt, "read entry bad.txt"},
    };
    for (const auto& c : cases) {
        // Without a fresh folder, good.txt left by the previous case would satisfy the check below
        // even if this run wrote nothing.
        fs::remove_all(target());
        fs::create_directories(target());
        auto s = extract({file_entry("good.txt", "fine"), c.bad});
        ASSERT_FALSE(s) << c.label;
        EXPECT_EQ(s.error().message(), c.error_start) << c.label << ": " << s.error().full();
        EXPECT_EQ(read_bytes(target() / "good.txt"), "fine") << c.label;
        EXPECT_FALSE(fs::exists(target() / "bad.txt")) << c.label;
    }
}

TEST_F(ZipSafetyTest, OutputIsCappedAtTheDeclaredSize) {
    // 64 MiB of zeros claiming to be 10 bytes: stopped long before it is written out.
    const std::string zeros(64u << 20, '\0');
    TestEntry bomb = file_entry("bomb", zeros, zip_method::kDeflate);
    bomb.declared_size = 10;
    auto s = extract({bomb});
    ASSERT_FALSE(s);
    // The innermost cause is checked because the outer message only names the entry.
    EXPECT_EQ(s.error().chain().back(), "entry data longer than its declared size");
    EXPECT_FALSE(fs::exists(target() / "bomb"));
}

// The dictionary size is only a claim in the header, and the stream needs no more history than its
// own output. Extraction must therefore succeed with the exact data instead of failing over a 4
// GiB request.
TEST_F(ZipSafetyTest, LzmaHeaderCannotAskForAHugeDictionary) {
    const std::string data = sample_text(20000);
    TestEntry e = file_entry("x.txt", data, zip_method::kLzma);
    // Bytes 0 to 3 are the header and byte 4 packs lc/lp/pb, so the dictionary size fills bytes 5
    // to 8.
    std::string packed = compress_for(zip_method::kLzma, data);
    // 4-byte header, then lc/lp/pb and the dictionary size: claim 4 GiB - 1.
    for (int i = 5; i < 9; ++i) packed[i] = '\xFF';
    e.compressed = packed;
    auto s = extract({e});
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(read_bytes(target() / "x.txt"), data);
}

TEST_F(ZipSafetyTest, DamagedArchivesFailToOpen) {
    const std::string good = build_zip({file_entry("a.txt", "hello", zip_method::kDeflate)});
    // The end record is 22 bytes long when it has no comment. Losing 5 bytes makes it incomplete,
    // so it is not found. The last case keeps the record intact but drops the middle of the
    // archive, so the directory position it gives no longer fits the shorter file.
    struct Case {
        const char* label;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"not a zip", "this is not an archive at all, just some text", "no end of central directory record"},
        {"empty", "", "no end of central directory record"},
        {"cut at the end", good.substr(0, good.size() - 5), "no end of central directory record"},
        {"central directory cut", good.substr(0, 30) + good.substr(good.size() - 22),
         "central directory outside the archive"},
    };
    for (const auto& c : cases) {
        write_bytes(root_ / "a.zip", c.bytes);
        int fd = ::open((root_ / "a.zip").c_str(), O_RDONLY | O_CLOEXEC);
        // Opened directly instead of through extract(), so the failure is known to come from
        // opening.
        auto zip = ZipArchive::open_fd(fd);
        ::close(fd);
        ASSERT_FALSE(zip) << c.label;
        EXPECT_EQ(zip.error().message(), c.error) << c.label;
    }
}

TEST_F(ZipSafetyTest, DuplicateEntriesAndDirectoriesStayInside) {
    // "./" resolves to the target itself and must be accepted. "d/x" and "d\\x" resolve to the
    // same path, where the later entry replaces the earlier one.
    auto s = extract({dir_entry("d/"), dir_entry("./"), file_entry("d/x", "one"), file_entry("d\\x", "two")});
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(read_bytes(target() / "d" / "x"), "two");
    // A file where a folder is needed fails without writing elsewhere.
    auto s2 = extract({file_entry("f", "file"), file_entry("f/g", "under a file")});
    EXPECT_FALSE(s2);
}

} // namespace
