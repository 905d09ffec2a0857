// Writes zip archives for tests: every method, any name or attribute, and deliberately wrong
// sizes, CRCs and flags.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessard::ota::testing {

struct TestEntry {
    std::string name;
    std::string data;                     // uncompressed
    std::uint16_t method = 0;
    std::uint16_t version_made_by = 0x031E; // Unix
    std::uint32_t external_attributes = 0100644u << 16;
    std::uint16_t flags = 0;
    std::optional<std::string> compressed;  // used as the stored bytes instead of compressing data
    std::optional<std::uint32_t> crc;       // instead of the data's CRC-32
    std::optional<std::uint64_t> declared_size; // instead of data.size()
};

TestEntry file_entry(std::string name, std::string data, std::uint16_t method = 0);
TestEntry dir_entry(std::string name);

// The data compressed with a zip method (stored, deflate, bzip2, lzma, zstd, xz).
std::string compress_for(std::uint16_t method, const std::string& data);

// A whole archive. With zip64 every size and offset goes through the ZIP64 fields.
std::string build_zip(const std::vector<TestEntry>& entries, bool zip64 = false);

void write_bytes(const std::filesystem::path& path, const std::string& bytes);
std::string read_bytes(const std::filesystem::path& path);

// Deterministic text-like content of n bytes.
std::string sample_text(std::size_t n, std::uint32_t seed = 1);

// Content whose repeats lie 35000 and 50000 bytes back, beyond the 32 KiB window of deflate:
// block A, filler, A, filler, A.
std::string long_range_content();

} // namespace tessard::ota::testing
