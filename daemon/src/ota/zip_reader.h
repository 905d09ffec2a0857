// Reading release packages: a zip archive on an open descriptor, extracted into one folder.
//
// Methods: stored (0), deflate (8), deflate64 (9), bzip2 (12), LZMA (14), zstd (93), xz (95).
// ZIP64 sizes and offsets are read. Every entry's CRC-32 is checked; an entry never yields more
// than its declared size, and yielding less fails it. Encrypted entries fail (no password is
// ever given).
//
// Entry names: "/" and "\" both separate; "." and empty parts are dropped and ".." removes the
// part before it, purely lexically (the file system is never asked). A name that is empty,
// absolute ("/x", "\\x"), has a drive ("C:x"), holds a NUL byte, or climbs above the target
// with ".." is refused. Entries marked as symbolic links are refused; files get their Unix
// permission bits without set-uid, set-gid and sticky bits. Files are created below the target
// folder through descriptors opened without following links, so nothing lands outside it
// whatever the archive holds or the folder already contains.
//
// extract_all checks every entry (name, link, encryption, method) before it writes anything;
// a data failure (CRC, size, corrupt stream) leaves the files extracted before it in place.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessard::ota {

namespace zip_method {
inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflate = 8;
inline constexpr std::uint16_t kDeflate64 = 9;
inline constexpr std::uint16_t kBzip2 = 12;
inline constexpr std::uint16_t kLzma = 14;
inline constexpr std::uint16_t kZstd = 93;
inline constexpr std::uint16_t kXz = 95;
} // namespace zip_method

struct ZipEntry {
    std::string name;            // as stored in the central directory
    std::uint16_t version_made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
    std::uint32_t external_attributes = 0;

    bool is_directory() const;    // name ends in "/" or "\", or the DOS directory attribute
    bool is_symlink() const;      // Unix host with a link file type
    bool is_encrypted() const;    // traditional or strong encryption flag, or the AES method
    // Unix permission bits (without set-uid, set-gid, sticky) when the archive records them.
    std::optional<std::uint32_t> unix_permissions() const;
};

// The relative path an entry name stands for, parts joined with "/", or the refusal
// ("entry name climbs above the target: ../x"). An empty result means the target itself
// (only a directory entry may name it).
Result<std::string> normalize_entry_name(std::string_view name);

class ZipArchive {
public:
    // Reads the central directory from `fd`, which stays owned by the caller and must stay open
    // while the archive is used; it is only read with pread. Errors name what is wrong
    // ("no end of central directory record", "truncated central directory", ...).
    static Result<ZipArchive> open_fd(int fd);

    const std::vector<ZipEntry>& entries() const { return entries_; }

    // Every entry into `target`, which must exist.
    Status extract_all(const std::filesystem::path& target) const;

    // One file entry's data, checked like an extraction, handed out in chunks.
    Status read_entry(const ZipEntry& entry,
                      const std::function<Status(const unsigned char*, std::size_t)>& sink) const;
    // The same, gathered into memory (tests and small entries).
    Result<std::string> read_entry(const ZipEntry& entry) const;

private:
    ZipArchive(int fd, std::uint64_t size, std::vector<ZipEntry> entries)
        : fd_(fd), size_(size), entries_(std::move(entries)) {}

    int fd_;
    std::uint64_t size_;
    std::vector<ZipEntry> entries_;
};

} // namespace tessard::ota
