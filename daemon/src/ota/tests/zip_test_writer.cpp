/*
 * Builds a zip image in one string, field by field, so a test can override single values without
 * disturbing the rest of the layout. build_zip takes the stored bytes from the entry or from
 * compress_for, writes a local record and a central directory record per entry, then closes with
 * the end records. The putNN helpers append the fields, and the compressors each produce their
 * whole output in a single library call. The content generators run on fixed arithmetic, so a test
 * sees the same bytes on each run.
 */
#include "daemon/src/ota/tests/zip_test_writer.h"

#include "daemon/src/ota/zip_reader.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tessard::ota::testing {

namespace {

// Appends the low 16 bits, low byte first, as zip fields require; higher bits are dropped. put32
// and put64 build on this order, so put32 of 0x04034b50 appends 50 4B 03 04.
void put16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
void put64(std::string& s, std::uint64_t v) {
    put32(s, static_cast<std::uint32_t>(v));
    put32(s, static_cast<std::uint32_t>(v >> 32));
}

// Negative window bits make zlib emit bare deflate data with a 32 KiB window and no zlib header or
// trailer, which is the form a zip entry holds.
std::string deflate_raw(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // The output is sized from deflateBound because the single Z_FINISH call below must consume
    // all input at once; any result but Z_STREAM_END counts as failure.
    std::string out(deflateBound(&z, data.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string bzip2(const std::string& data) {
    // bzip2 asks for room of the input size plus 1% plus 600 bytes, so 8000 bytes get 8680. len
    // carries this capacity in and the compressed size out.
    unsigned int len = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
    std::string out(len, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                 static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(len);
    return out;
}

// The raw encoder writes no container, so the header that zip puts before LZMA data is built by
// hand: two version bytes, the 16-bit size of the properties, then the properties themselves.
std::string lzma_zip(const std::string& data) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    // The LZMA_VLI_UNKNOWN entry ends the filter chain; liblzma reads the array up to it.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::uint32_t props_size = 0;
    lzma_properties_size(&props_size, &filters[0]);
    std::string props(props_size, '\0');
    lzma_properties_encode(&filters[0], reinterpret_cast<uint8_t*>(props.data()));
    std::string out(data.size() + data.size() / 2 + 1024, '\0');
    size_t pos = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                               reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
        throw std::runtime_error("lzma");
    out.resize(pos);
    std::string head;
    head += static_cast<char>(9);
    head += static_cast<char>(20);
    put16(head, props_size);
    return head + props + out;
}

std::string xz(const std::string& data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    size_t pos = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                data.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
        throw std::runtime_error("xz");
    out.resize(pos);
    return out;
}

std::string zstd(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    // ZSTD_compress returns either a size or an error code in the same size_t, so this check must
    // come before the resize.
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
    return out;
}

} // namespace

TestEntry file_entry(std::string name, std::string data, std::uint16_t method) {
    TestEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.method = method;
    return e;
}

// The name is stored as given, so the caller supplies the trailing slash that marks a directory in
// zip.
TestEntry dir_entry(std::string name) {
    TestEntry e;
    e.name = std::move(name);
    // The upper 16 bits hold the Unix mode, directory with 0755, and 0x10 is the DOS directory
    // attribute.
    e.external_attributes = (040755u << 16) | 0x10;
    return e;
}

std::string compress_for(std::uint16_t method, const std::string& data) {
    switch (method) {
    case zip_method::kStored: return data;
    case zip_method::kDeflate: return deflate_raw(data);
    case zip_method::kBzip2: return bzip2(data);
    case zip_method::kLzma: return lzma_zip(data);
    case zip_method::kZstd: return zstd(data);
    case zip_method::kXz: return xz(data);
    }
    // An entry that brings its own compressed bytes does not get here, so build_zip can still
    // write an archive with a method number unknown to this switch.
    throw std::runtime_error("no test compressor for method " + std::to_string(method));
}

std::string build_zip(const std::vector<TestEntry>& entries, bool zip64) {
    std::string body, cd;
    for (const TestEntry& e : entries) {
        std::string packed = e.compressed ? *e.compressed : compress_for(e.method, e.data);
        // The CRC covers the uncompressed data, even when the stored bytes were supplied by the
        // test.
        std::uint32_t crc = e.crc ? *e.crc
                                  : static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                                       static_cast<uInt>(e.data.size())));
        std::uint64_t usize = e.declared_size ? *e.declared_size : e.data.size();
        // Taken before the local record is appended, so it is the position where that record will
        // start.
        std::uint64_t offset = body.size();
        std::uint16_t flags = e.flags;
        // Set on the local copy, so both headers carry the same flags and the bits chosen by the
        // test are kept.
        if (e.method == zip_method::kLzma) flags |= 0x0002; // end marker present
        std::string x64;
        if (zip64) {
            put16(x64, 0x0001);
            // 24 is the payload after the tag and this length: three 8-byte values, in the order
            // the ZIP64 extra field prescribes.
            put16(x64, 24);
            put64(x64, usize);
            put64(x64, packed.size());
            put64(x64, offset);
        }
        std::string local;
        put32(local, 0x04034b50);
        put16(local, zip64 ? 45 : 20);
        put16(local, flags);
        put16(local, e.method);
        put16(local, 0);
        // DOS date with year 0 from 1980, month 1 shifted left by 5 and day 1: 32 + 1 = 0x21. A
        // constant date keeps the archive identical between runs.
        put16(local, 0x21);
        put32(local, crc);
        put32(local, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(packed.size()));
        put32(local, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(usize));
        put16(local, static_cast<std::uint32_t>(e.name.size()));
        put16(local, 0);
        local += e.name;
        body += local + packed;

        put32(cd, 0x02014b50);
        put16(cd, e.version_made_by);
        put16(cd, zip64 ? 45 : 20);
        put16(cd, flags);
        put16(cd, e.method);
        put16(cd, 0);
        put16(cd, 0x21);
        put32(cd, crc);
        put32(cd, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(packed.size()));
        put32(cd, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(usize));
        put16(cd, static_cast<std::uint32_t>(e.name.size()));
        put16(cd, static_cast<std::uint32_t>(x64.size()));
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put32(cd, e.external_attributes);
        put32(cd, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
        cd += e.name + x64;
    }
    std::string out = body + cd;
    const std::uint64_t cd_offset = body.size();
    if (zip64) {
        // The locator further down has to point at this record, so its position is noted before
        // anything is appended.
        std::uint64_t rec = out.size();
        put32(out, 0x06064b50);
        // The record size leaves out the signature and this field itself: 2 + 2 + 4 + 4 + 8 + 8 +
        // 8 + 8 = 44.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, entries.size());
        put64(out, entries.size());
        put64(out, cd.size());
        put64(out, cd_offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, rec);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // All-ones values tell a reader to take the counts, size and offset from the ZIP64 record
    // instead.
    put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put32(out, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd.size()));
    put32(out, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_offset));
    put16(out, 0);
    return out;
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state, so this one check covers both the open
    // and the write.
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string sample_text(std::size_t n, std::uint32_t seed) {
    static const char* words[] = {"wheel ", "pedal ", "hub ", "shifter ", "brake ", "clutch ", "gear ", "rpm\n"};
    std::string s;
    std::uint32_t x = seed * 2654435761u + 1;
    while (s.size() < n) {
        // Unsigned arithmetic wraps by definition, so the sequence is the same on each platform.
        // With seed 0, x goes from 1 to 1103527590; bits 16 to 18 give 6, which picks "gear ".
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) & 7];
        if (((x >> 8) & 0xFF) < 8) s += static_cast<char>(x >> 24); // a few binary bytes
    }
    // The loop may overshoot by part of a word, so the text is cut to exactly n bytes.
    s.resize(n);
    return s;
}

std::string long_range_content() {
    auto letters = [](std::size_t n, std::uint32_t x, char first, int kinds) {
        std::string s;
        while (s.size() < n) {
            x = x * 1103515245u + 12345u;
            s += static_cast<char>(first + static_cast<int>((x >> 16) % static_cast<std::uint32_t>(kinds)));
        }
        return s;
    };
    // The three blocks use separate alphabets, a to d, 0 to 3 and K to N, so a long match for A
    // can only come from an earlier copy of A.
    const std::string a = letters(8000, 11, 'a', 4);
    // The copies of A start at 0, 8000 + 42000 = 50000, and 50000 + 8000 + 27000 = 85000. Changing
    // a filler length moves these distances, and both must stay above 32768.
    return a + letters(42000, 22, '0', 4) + a + letters(27000, 33, 'K', 4) + a;
}

} // namespace tessard::ota::testing
