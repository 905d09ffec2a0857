// Every compression method extracts byte-exact: archives of our own test writer, archives made by
// another producer (committed fixtures), ZIP64, and hand-made Deflate64 streams that use what
// plain deflate lacks.
#include "daemon/src/ota/deflate64.h"
#include "daemon/src/ota/tests/zip_test_writer.h"
#include "daemon/src/ota/zip_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;
using namespace tessard::ota;
using namespace tessard::ota::testing;

namespace {

// Removes its folder in the destructor, so the files also go when an ASSERT leaves the test early.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/zip_methods_XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Either zip is filled, or it is empty and error holds the reason, so tests check zip first. The
// descriptor stays open for the life of the object because entries are read from it after opening.
// Do not copy an OpenZip: both copies would close the same descriptor.
struct OpenZip {
    int fd = -1;
    std::optional<ZipArchive> zip;
    tessard::Error error{""};
    explicit OpenZip(const fs::path& p) {
        fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        auto r = ZipArchive::open_fd(fd);
        if (r) zip.emplace(std::move(r).value());
        else error = r.error();
    }
    ~OpenZip() {
        if (fd >= 0) ::close(fd);
    }
};

// Maps relative paths to file contents, with "<dir>" standing for a folder. Comparing the whole
// map catches extra files as well as missing or altered ones, whatever order the iterator returns
// them in.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).generic_string();
        out[rel] = e.is_directory() ? "<dir>" : read_bytes(e.path());
    }
    return out;
}

struct MethodCase {
    const char* label;
    std::uint16_t method;
};

class ZipMethodTest : public ::testing::TestWithParam<std::tuple<MethodCase, bool>> {};

// Runs for six methods, each with and without ZIP64, twelve cases in all. Five entries become
// seven paths, since "deep" and "deep/er" have to be created from the file name alone.
TEST_P(ZipMethodTest, ExtractsEveryEntryByteExact) {
    const auto [mc, zip64] = GetParam();
    TempDir tmp;
    const std::string text = sample_text(200000, 5);
    const std::string binary = long_range_content();
    std::vector<TestEntry> entries = {
        dir_entry("bin/"),
        file_entry("bin/text.txt", text, mc.method),
        file_entry("bin/long.txt", binary, mc.method),
        file_entry("empty.txt", "", mc.method),
        file_entry("deep/er/one.txt", "1", mc.method), // folders without their own entries
    };
    write_bytes(tmp.path() / "a.zip", build_zip(entries, zip64));
    fs::create_directory(tmp.path() / "out");

    OpenZip z(tmp.path() / "a.zip");
    ASSERT_TRUE(z.zip) << z.error.full();
    ASSERT_EQ(z.zip->entries().size(), entries.size());
    // Index 1 is the first file, after the folder entry. Checking its method makes sure the
    // archive really exercises the decoder under test.
    EXPECT_EQ(z.zip->entries()[1].method, mc.method);
    auto s = z.zip->extract_all(tmp.path() / "out");
    ASSERT_TRUE(s) << s.error().full();

    std::map<std::string, std::string> want = {
        {"bin", "<dir>"}, {"bin/text.txt", text}, {"bin/long.txt", binary}, {"empty.txt", ""},
        {"deep", "<dir>"}, {"deep/er", "<dir>"}, {"deep/er/one.txt", "1"}};
    EXPECT_EQ(tree(tmp.path() / "out"), want);
}

INSTANTIATE_TEST_SUITE_P(Methods, ZipMethodTest,
                         ::testing::Combine(::testing::Values(MethodCase{"stored", zip_method::kStored},
                                                              MethodCase{"deflate", zip_method::kDeflate},
                                                              MethodCase{"bzip2", zip_method::kBzip2},
                                                              MethodCase{"lzma", zip_method::kLzma},
                                                              MethodCase{"zstd", zip_method::kZstd},
                                                              MethodCase{"xz", zip_method::kXz}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             // gtest allows only letters, digits and underscores here, giving
                             // names such as "deflate_zip64".
                             return std::string(std::get<0>(info.param).label) +
                                    (std::get<1>(info.param) ? "_zip64" : "");
                         });

// Fixtures made by another producer; deflate64 is the only way to get that method here.
class ZipFixtureTest : public ::testing::TestWithParam<std::pair<const char*, std::uint16_t>> {};

TEST_P(ZipFixtureTest, ExtractsByteExact) {
    const auto [file, method] = GetParam();
    TempDir tmp;
    OpenZip z(fs::path(TESSARD_TEST_DATA_DIR) / "zip" / file);
    ASSERT_TRUE(z.zip) << z.error.full();
    // One entry with the method is enough, as the others may be packed differently. Without this
    // check a fixture that lacks the method would still pass and prove nothing about its decoder.
    bool saw_method = false;
    for (const auto& e : z.zip->entries()) saw_method |= e.method == method;
    EXPECT_TRUE(saw_method) << "fixture does not use method " << method;
    auto s = z.zip->extract_all(tmp.path());
    ASSERT_TRUE(s) << s.error().full();
    std::map<std::string, std::string> want = {{"long.txt", long_range_content()},
                                               {"text.txt", sample_text(30000)},
                                               {"sub", "<dir>"},
                                               {"sub/empty.txt", ""},
                                               {"sub/hello.txt", "hello\n"}};
    EXPECT_EQ(tree(tmp.path()), want);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ZipFixtureTest,
                         ::testing::Values(std::pair{"deflate64.zip", zip_method::kDeflate64},
                                           std::pair{"lzma.zip", zip_method::kLzma},
                                           std::pair{"xz.zip", zip_method::kXz}),
                         [](const auto& info) { return std::to_string(info.param.second); });

// Hand-made fixed-Huffman streams --------------------------------------------------------

class BitWriter {
public:
    // Deflate uses two bit orders: header fields and extra bits go in lowest bit first, Huffman
    // codes highest bit first. bits(1, 2) therefore writes 1 then 0, while code(1, 5) writes four
    // zeros and then 1.
    void bits(std::uint32_t v, int n) { // least significant bit first
        for (int i = 0; i < n; ++i) put((v >> i) & 1);
    }
    void code(std::uint32_t c, int n) { // Huffman codes: most significant bit first
        for (int i = n - 1; i >= 0; --i) put((c >> i) & 1);
    }
    // The fixed literal/length table of deflate, with code lengths of 8, 9, 7 and 8 bits for its
    // four ranges. For example 'x' (120) becomes 0x30 + 120 = 0xA8 in 8 bits, end of block (256)
    // becomes seven zero bits, and 285 becomes 0xC5 in 8 bits.
    void literal(int sym) {
        if (sym < 144) code(0x30 + sym, 8);
        else if (sym < 256) code(0x190 + sym - 144, 9);
        else if (sym < 280) code(sym - 256, 7);
        else code(0xC0 + sym - 280, 8);
    }
    // Pads the last byte with zero bits. Call it once, at the end: the partial byte is not
    // cleared, so a second call would append it again.
    std::string finish() {
        if (n_) out_ += static_cast<char>(cur_);
        return out_;
    }

private:
    // Fills each byte from its lowest bit; between calls n_ stays in 0..7 and cur_ holds only
    // those bits.
    void put(std::uint32_t b) {
        cur_ |= b << n_;
        if (++n_ == 8) {
            out_ += static_cast<char>(cur_);
            cur_ = 0;
            n_ = 0;
        }
    }
    std::string out_;
    std::uint32_t cur_ = 0;
    int n_ = 0;
};

// Feeds the decoder from memory through its two callbacks. On failure only the error is returned
// and output produced so far is dropped.
tessard::Result<std::string> inflate_string(InflateFormat f, const std::string& in) {
    std::size_t pos = 0;
    std::string out;
    InflateInput input = [&](unsigned char* buf, std::size_t n) -> tessard::Result<std::size_t> {
        // pos never passes in.size(), so the subtraction cannot wrap. Once the input is used up
        // this yields 0, which tells the decoder that there is no more.
        n = std::min(n, in.size() - pos);
        std::memcpy(buf, in.data() + pos, n);
        pos += n;
        return n;
    };
    InflateOutput output = [&](const unsigned char* p, std::size_t n) -> tessard::Status {
        out.append(reinterpret_cast<const char*>(p), n);
        return {};
    };
    auto s = inflate_raw(f, input, output);
    if (!s) return std::move(s).error();
    return out;
}

// "x", then a length of 1003 (code 285 with 16 extra bits) at distance 1; 50000 more bytes;
// a copy from 50000 back (distance code 31) and one from 35000 back (distance code 30).
struct Deflate64Stream {
    std::string stream, expected;
};

// Writes the compressed bits and the plain bytes side by side, so each copy written to the stream
// must be matched by the same change to expected.
Deflate64Stream deflate64_stream() {
    Deflate64Stream r;
    BitWriter w;
    w.bits(1, 1); // final
    w.bits(1, 2); // fixed codes
    w.literal('x');
    r.expected += 'x';
    w.literal(285);
    // Deflate64 gives code 285 a base of 3 and 16 extra bits: 3 + 1000 = 1003.
    w.bits(1000, 16);
    // Distance code 0 means one byte back, so the copy overlaps its own output and repeats the
    // 'x'.
    w.code(0, 5);
    r.expected += std::string(1003, 'x');
    // A fixed seed gives the same bytes on each run. Bits 16 to 23 are used because the low bits
    // of such a generator repeat quickly, and a repeating filler could hide a copy from the wrong
    // place.
    std::uint32_t x = 7;
    for (int i = 0; i < 50000; ++i) {
        x = x * 1103515245u + 12345u;
        int b = static_cast<int>((x >> 16) & 0xFF);
        w.literal(b);
        r.expected += static_cast<char>(b);
    }
    // Appends byte by byte, as a decoder does, so it also holds when len is greater than dist. The
    // start is fixed before the string grows.
    auto copy = [&](std::uint32_t dist, std::uint32_t len) {
        std::size_t from = r.expected.size() - dist;
        for (std::uint32_t i = 0; i < len; ++i) r.expected += r.expected[from + i];
    };
    // length 300: code 284 covers 227..257 in deflate64 too, so use 285 again
    w.literal(285);
    // 3 + 297 = 300.
    w.bits(297, 16);
    w.code(31, 5);
    // Code 31 starts at 49153, so the extra bits hold 847. With 51004 bytes written so far, the
    // copy begins at offset 1004, the first of the generated bytes.
    w.bits(50000 - 49153, 14);
    copy(50000, 300);
    w.literal(270); // lengths 23..26, 2 extra bits
    // 23 + 1 = 24.
    w.bits(1, 2);
    w.code(30, 5);
    // Code 30 starts at 32769, so the extra bits hold 2231.
    w.bits(35000 - 32769, 14);
    copy(35000, 24);
    // End of block; the decoder needs it even though the block is marked final.
    w.literal(256);
    r.stream = w.finish();
    return r;
}

TEST(Deflate64Test, LongLengthsAndFarDistances) {
    auto s = deflate64_stream();
    auto out = inflate_string(InflateFormat::deflate64, s.stream);
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_EQ(*out, s.expected);

    // The same bits are not plain deflate: there 285 means 258 and codes 30, 31 do not exist.
    auto plain = inflate_string(InflateFormat::deflate, s.stream);
    // Only the failure is checked, not its text, since the two formats read different fields after
    // the first 285.
    EXPECT_FALSE(plain);
}

TEST(Deflate64Test, ReadsPlainDeflateLikeZlib) {
    const std::string data = sample_text(300000, 9) + long_range_content();
    auto out = inflate_string(InflateFormat::deflate, compress_for(zip_method::kDeflate, data));
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_EQ(*out, data);
    // Works only while the compressor picks no match of 258 bytes: plain deflate writes that as
    // code 285, which Deflate64 would read with 16 extra bits.
    auto out64 = inflate_string(InflateFormat::deflate64, compress_for(zip_method::kDeflate, sample_text(1000)));
    ASSERT_TRUE(out64); // a deflate stream without far copies reads the same
    EXPECT_EQ(*out64, sample_text(1000));
}

TEST(Deflate64Test, MalformedStreamsFail) {
    auto good = deflate64_stream().stream;
    // 0x07 is the final bit followed by block type 3. In the stored case the length is 5, so its
    // complement would have to be 0xFFFA, not 0; the explicit size of 5 keeps the zero bytes in
    // the string.
    struct Case {
        const char* label;
        std::string stream;
        const char* error;
    } cases[] = {
        {"truncated", good.substr(0, good.size() / 2), "unexpected end of compressed data"},
        {"empty", "", "unexpected end of compressed data"},
        {"block type 3", std::string(1, '\x07'), "invalid block type"},
        {"stored length check", std::string("\x01\x05\x00\x00\x00", 5), "invalid stored block lengths"},
    };
    for (const auto& c : cases) {
        auto r = inflate_string(InflateFormat::deflate64, c.stream);
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().message(), c.error) << c.label;
    }
    // A copy from before the start of the output.
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    w.literal('a');
    // Length 3. Only one byte has been written, so a distance of 2 points before the start of the
    // output.
    w.literal(257);
    w.code(1, 5); // distance 2
    w.literal(256);
    auto r = inflate_string(InflateFormat::deflate64, w.finish());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid distance too far back");
}

TEST(Deflate64Test, StoredBlocksPassThrough) {
    const std::string data = sample_text(70000, 3); // more than one 64 KiB window
    std::string stream;
    // A stored block holds at most 65535 bytes, so the data splits into 65535 + 4465.
    for (std::size_t off = 0; off < data.size(); off += 65535) {
        std::size_t n = std::min<std::size_t>(65535, data.size() - off);
        // Final bit plus block type 0 and padding, which fit one whole byte because each stored
        // block ends on a byte boundary.
        stream += static_cast<char>(off + n == data.size() ? 1 : 0);
        // Length, then its complement, both low byte first. The second block's 4465 is 0x1171,
        // written as 71 11 8E EE.
        stream += static_cast<char>(n & 0xFF);
        stream += static_cast<char>(n >> 8);
        stream += static_cast<char>(~n & 0xFF);
        stream += static_cast<char>((~n >> 8) & 0xFF);
        stream += data.substr(off, n);
    }
    auto out = inflate_string(InflateFormat::deflate64, stream);
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_EQ(*out, data);
}

TEST(ZipDeflate64Test, HandMadeStreamInsideAnArchive) {
    TempDir tmp;
    auto s = deflate64_stream();
    TestEntry e = file_entry("far.bin", s.expected, zip_method::kDeflate64);
    // Supplies the ready-made stream as the packed data, while the entry itself was built from the
    // plain bytes it must decode to.
    e.compressed = s.stream;
    write_bytes(tmp.path() / "a.zip", build_zip({e}));
    OpenZip z(tmp.path() / "a.zip");
    ASSERT_TRUE(z.zip) << z.error.full();
    auto data = z.zip->read_entry(z.zip->entries()[0]);
    ASSERT_TRUE(data) << data.error().full();
    EXPECT_EQ(*data, s.expected);
}

} // namespace
