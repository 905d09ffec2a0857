/*
 * Reads ZIP archives with bounds-checked offsets and unpacks them without leaving the target
 * folder. ZipArchive::open_fd finds the end record, follows ZIP64 records if present, and turns
 * the central directory into ZipEntry values. read_entry then locates an entry's data through its
 * local header and runs one decoder between an EntrySource, which limits the compressed bytes, and
 * an EntrySink, which limits and checksums the decoded ones. extract_all vets the whole entry list
 * before it writes, then creates folders and files relative to open directory descriptors. Decoded
 * bytes reach the caller before the CRC-32 is known, so they count only once read_entry succeeds.
 */
#include "daemon/src/ota/zip_reader.h"

#include "daemon/src/ota/deflate64.h"
#include "platform/process.h"
#include "platform/write_all.h"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tessard::ota {

namespace {

// Size of the decoders' input and output buffers. They live on the heap because two of them would
// take 512 KiB of stack.
constexpr std::size_t kChunk = 256 * 1024;
// Record signatures as le32 reads them: the bytes 50 4B 03 04 in the file give 0x04034b50.
constexpr std::uint32_t kSigLocal = 0x04034b50;
constexpr std::uint32_t kSigCentral = 0x02014b50;
constexpr std::uint32_t kSigEnd = 0x06054b50;
constexpr std::uint32_t kSigEnd64 = 0x06064b50;
constexpr std::uint32_t kSigEnd64Locator = 0x07064b50;
// Method number that marks AES-encrypted data. The real compression method is then stored
// elsewhere, so is_encrypted tests for it before the method could be reported as unsupported.
constexpr std::uint16_t kMethodAes = 99;
// 1 GiB memory ceiling handed to the xz decoder. A stream whose header asks for more fails with an
// error instead of a huge allocation.
constexpr std::uint64_t kXzMemLimit = std::uint64_t{1} << 30;
constexpr std::uint32_t kLzmaMaxDict = 1u << 30;

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters. The bytes 14 00 give 0x0014, which is 20. The caller must have checked that the bytes
// exist.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) {
    // Each byte is widened before the shift, because a byte promoted to int and shifted left by 24
    // could reach the sign bit.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

// Reads exactly n bytes at off; false at the end of the file.
Result<bool> pread_exact(int fd, std::uint64_t off, unsigned char* buf, std::size_t n) {
    // pread may return fewer bytes than asked, so the loop advances buffer, count and offset
    // together until n is used up. A request for zero bytes succeeds without a system call.
    while (n) {
        ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
        if (r < 0) {
            if (errno == EINTR) continue;
            return platform::last_os_error();
        }
        if (r == 0) return false;
        buf += r;
        n -= static_cast<std::size_t>(r);
        off += static_cast<std::uint64_t>(r);
    }
    return true;
}

// Folds the two ways pread_exact can fall short into one Status: a system error passes through,
// and an early end of file becomes "truncated" plus `what`.
Status read_at(int fd, std::uint64_t off, unsigned char* buf, std::size_t n, const char* what) {
    auto r = pread_exact(fd, off, buf, n);
    if (!r) return std::move(r).error();
    if (!*r) return Error(std::string("truncated ") + what);
    return {};
}

// The compressed bytes of one entry, read in order.
class EntrySource {
public:
    // The range start..start+size must already have been checked against the archive size, as
    // read_entry does. The descriptor is borrowed and never closed here.
    EntrySource(int fd, std::uint64_t start, std::uint64_t size) : fd_(fd), pos_(start), left_(size) {}

    // Returns between 1 and n bytes, or 0 once the entry's compressed bytes are used up. Clamping
    // to left_ keeps a decoder from running on into the next entry: with 100 bytes left, a 256 KiB
    // request reads at most 100. Short reads are normal, so callers must use the returned count.
    Result<std::size_t> read(unsigned char* buf, std::size_t n) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        if (n == 0) return std::size_t{0};
        for (;;) {
            ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(pos_));
            if (r < 0) {
                if (errno == EINTR) continue;
                return platform::last_os_error();
            }
            // n is above zero and within the entry here, so a zero result means that the file ends
            // before the range that was checked earlier.
            if (r == 0) return Error("unexpected end of archive");
            pos_ += static_cast<std::uint64_t>(r);
            left_ -= static_cast<std::uint64_t>(r);
            return static_cast<std::size_t>(r);
        }
    }

    // Reads exactly n bytes or fails.
    Status read_exact(unsigned char* buf, std::size_t n) {
        while (n) {
            auto r = read(buf, n);
            if (!r) return std::move(r).error();
            // Since n is above zero, a zero count can only mean that the entry's compressed bytes
            // ran out in the middle of a fixed-size header.
            if (*r == 0) return Error("unexpected end of compressed data");
            buf += *r;
            n -= *r;
        }
        return {};
    }

    std::uint64_t left() const { return left_; }

private:
    int fd_;
    std::uint64_t pos_;
    std::uint64_t left_;
};

// The decoded bytes of one entry: never more than declared, and their CRC-32.
class EntrySink {
public:
    using Downstream = std::function<Status(const unsigned char*, std::size_t)>;
    // Keeps a reference to the callback, not a copy, so `down` must outlive the sink.
    EntrySink(std::uint64_t declared, const Downstream& down) : declared_(declared), down_(down) {}

    // Checks the length, then updates the checksum, then forwards the bytes. Decoders call it
    // after each step even when nothing was produced, and such empty pieces never reach the
    // callback.
    Status operator()(const unsigned char* p, std::size_t n) {
        if (n == 0) return {};
        // written_ never exceeds declared_, so the subtraction cannot wrap, whereas written_ + n
        // could. With 1000 declared and 900 written, a piece of 101 bytes is refused whole. This
        // also stops a small input from expanding beyond its declared size.
        if (n > declared_ - written_) return Error("entry data longer than its declared size");
        crc_ = static_cast<std::uint32_t>(::crc32_z(crc_, p, n));
        written_ += n;
        return down_(p, n);
    }

    std::uint64_t written() const { return written_; }
    std::uint32_t crc() const { return crc_; }
    // The sink itself only catches too much data. read_entry asks this after decoding to catch too
    // little.
    bool full() const { return written_ == declared_; }

private:
    std::uint64_t declared_;
    const Downstream& down_;
    std::uint64_t written_ = 0;
    std::uint32_t crc_ = 0;
};

// Copies until the source is empty. read_entry has already required equal compressed and
// uncompressed sizes for this method.
Status decode_stored(EntrySource& in, EntrySink& out) {
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
    for (;;) {
        auto r = in.read(buf.get(), kChunk);
        if (!r) return std::move(r).error();
        if (*r == 0) return {};
        if (auto s = out(buf.get(), *r); !s) return s;
    }
}

Status decode_deflate(EntrySource& in, EntrySink& out) {
    z_stream z{};
    // Negative window bits select raw deflate with a 32 KiB window. ZIP stores no zlib header or
    // trailer, so a positive value would reject the data.
    if (inflateInit2(&z, -15) != Z_OK) return Error("cannot start deflate decoder");
    // Declared after the successful init, so inflateEnd runs on each later return, early errors
    // included.
    std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&z, [](z_stream* p) { inflateEnd(p); });
    std::unique_ptr<unsigned char[]> ibuf(new unsigned char[kChunk]);
    std::unique_ptr<unsigned char[]> obuf(new unsigned char[kChunk]);
    for (;;) {
        if (z.avail_in == 0) {
            auto r = in.read(ibuf.get(), kChunk);
            if (!r) return std::move(r).error();
            if (*r == 0) return Error("unexpected end of compressed data");
            z.next_in = ibuf.get();
            z.avail_in = static_cast<uInt>(*r);
        }
        z.next_out = obuf.get();
        z.avail_out = static_cast<uInt>(kChunk);
        int rc = inflate(&z, Z_NO_FLUSH);
        std::size_t produced = kChunk - z.avail_out;
        // Output is delivered before rc is examined, because the call that reports Z_STREAM_END
        // can also have produced the last bytes.
        if (auto s = out(obuf.get(), produced); !s) return s;
        if (rc == Z_STREAM_END) return {};
        // Z_BUF_ERROR only says that this call could make no progress. With the input empty, the
        // next turn refills it. With input still present, it falls through and is an error.
        if (rc == Z_BUF_ERROR && z.avail_in == 0) continue;
        if (rc != Z_OK) return Error(std::string("invalid deflate data: ") + (z.msg ? z.msg : "error"));
    }
}

// Adapts the source and sink to the pull and push callbacks of inflate_raw. The lambdas capture by
// reference, which works because inflate_raw is called while both objects are in scope.
Status decode_deflate64(EntrySource& in, EntrySink& out) {
    InflateInput input = [&](unsigned char* buf, std::size_t n) { return in.read(buf, n); };
    InflateOutput output = [&](const unsigned char* p, std::size_t n) { return out(p, n); };
    if (auto s = inflate_raw(InflateFormat::deflate64, input, output); !s)
        return std::move(s).context("invalid deflate64 data");
    return {};
}

// Follows the same refill, decode, deliver, check order as decode_deflate. It returns at the first
// BZ_STREAM_END, so one bzip2 stream makes up the entry.
Status decode_bzip2(EntrySource& in, EntrySink& out) {
    bz_stream b{};
    if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) return Error("cannot start bzip2 decoder");
    std::unique_ptr<bz_stream, void (*)(bz_stream*)> guard(&b, [](bz_stream* p) { BZ2_bzDecompressEnd(p); });
    std::unique_ptr<char[]> ibuf(new char[kChunk]);
    std::unique_ptr<char[]> obuf(new char[kChunk]);
    for (;;) {
        if (b.avail_in == 0) {
            auto r = in.read(reinterpret_cast<unsigned char*>(ibuf.get()), kChunk);
            if (!r) return std::move(r).error();
            if (*r == 0) return Error("unexpected end of compressed data");
            b.next_in = ibuf.get();
            b.avail_in = static_cast<unsigned>(*r);
        }
        b.next_out = obuf.get();
        b.avail_out = static_cast<unsigned>(kChunk);
        int rc = BZ2_bzDecompress(&b);
        std::size_t produced = kChunk - b.avail_out;
        if (auto s = out(reinterpret_cast<unsigned char*>(obuf.get()), produced); !s) return s;
        if (rc == BZ_STREAM_END) return {};
        if (rc != BZ_OK) return Error("invalid bzip2 data (error " + std::to_string(rc) + ")");
    }
}

// Drives an lzma_stream that the caller has initialised and will also end. decode_lzma and
// decode_xz share it, and `what` only names the format in error texts.
Status run_lzma(lzma_stream& s, EntrySource& in, EntrySink& out, const char* what) {
    std::unique_ptr<unsigned char[]> ibuf(new unsigned char[kChunk]);
    std::unique_ptr<unsigned char[]> obuf(new unsigned char[kChunk]);
    bool eof = false;
    for (;;) {
        if (s.avail_in == 0 && !eof) {
            auto r = in.read(ibuf.get(), kChunk);
            if (!r) return std::move(r).error();
            // Once the source is empty, the action becomes LZMA_FINISH and no further refill is
            // tried. The decoder can then still hand out buffered output, or report LZMA_BUF_ERROR
            // when the stream is cut short.
            eof = *r == 0;
            s.next_in = ibuf.get();
            s.avail_in = *r;
        }
        s.next_out = obuf.get();
        s.avail_out = kChunk;
        lzma_ret rc = lzma_code(&s, eof ? LZMA_FINISH : LZMA_RUN);
        std::size_t produced = kChunk - s.avail_out;
        if (auto st = out(obuf.get(), produced); !st) return st;
        if (rc == LZMA_STREAM_END) return {};
        // liblzma returns LZMA_OK for a first call without progress and LZMA_BUF_ERROR only when
        // that repeats, so this loop cannot spin forever on a truncated stream.
        if (rc == LZMA_OK) continue;
        if (rc == LZMA_BUF_ERROR) return Error("unexpected end of compressed data");
        return Error(std::string("invalid ") + what + " data (error " + std::to_string(static_cast<int>(rc)) + ")");
    }
}

Status decode_lzma(EntrySource& in, EntrySink& out, std::uint64_t declared) {
    // A 4-byte header (encoder version, properties size) and the 5 LZMA1 properties, then the raw
    // stream, with or without an end marker; the declared size says where it ends.
    unsigned char head[4];
    if (auto s = in.read_exact(head, 4); !s) return std::move(s).context("invalid LZMA data");
    // The size is the second 16-bit field of the header. The bytes 09 14 05 00 give 5 and pass.
    // Any other size would shift where the raw stream begins.
    if (le16(head + 2) != 5) return Error("invalid LZMA data: properties size " + std::to_string(le16(head + 2)));
    unsigned char props[5];
    if (auto s = in.read_exact(props, 5); !s) return std::move(s).context("invalid LZMA data");
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, props, 5) != LZMA_OK)
        return Error("invalid LZMA data: properties");
    // liblzma allocated the options with malloc, since no custom allocator was passed, so plain
    // free releases them on each return from here on.
    std::unique_ptr<void, void (*)(void*)> props_guard(filters[0].options, std::free);
    auto* opt = static_cast<lzma_options_lzma*>(filters[0].options);
    // A copy never reaches before the start of the output, so a dictionary larger than the entry
    // is never used: do not let the header make the decoder allocate it.
    const std::uint64_t needed = std::max<std::uint64_t>(declared, 4096);
    // A 10,000-byte entry whose header asks for a 64 MiB dictionary gets 10,000 bytes. The floor
    // of 4096 keeps tiny or empty entries at a dictionary size that the decoder accepts.
    if (opt->dict_size > needed) opt->dict_size = static_cast<std::uint32_t>(needed);
    // Runs after the reduction, so it only affects entries that are themselves larger than 1 GiB:
    // a 2 GiB entry with a 1.5 GiB dictionary is refused.
    if (opt->dict_size > kLzmaMaxDict) return Error("invalid LZMA data: dictionary too large");
    // The extended filter takes the uncompressed size, split into two 32-bit halves, and so can
    // stop without an end marker. ALLOW_EOPM also accepts streams that do carry one.
    filters[0].id = LZMA_FILTER_LZMA1EXT;
    opt->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    opt->ext_size_low = static_cast<std::uint32_t>(declared);
    opt->ext_size_high = static_cast<std::uint32_t>(declared >> 32);
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, filters) != LZMA_OK) return Error("cannot start LZMA decoder");
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
    return run_lzma(s, in, out, "LZMA");
}

Status decode_xz(EntrySource& in, EntrySink& out) {
    lzma_stream s = LZMA_STREAM_INIT;
    // Flags of 0 leave out LZMA_CONCATENATED, so decoding finishes at the end of the first xz
    // stream.
    if (lzma_stream_decoder(&s, kXzMemLimit, 0) != LZMA_OK) return Error("cannot start xz decoder");
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
    return run_lzma(s, in, out, "xz");
}

// Unlike the other decoders, this one reads on until the source is empty, so several zstd frames
// in a row decode as one entry. The end of input counts as success only if the last frame was
// complete.
Status decode_zstd(EntrySource& in, EntrySink& out) {
    std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> d(ZSTD_createDStream(), ZSTD_freeDStream);
    if (!d) return Error("cannot start zstd decoder");
    std::unique_ptr<unsigned char[]> ibuf(new unsigned char[kChunk]);
    std::unique_ptr<unsigned char[]> obuf(new unsigned char[kChunk]);
    bool frame_done = false; // the last frame ended and nothing of it is left inside
    bool any = false;
    for (;;) {
        auto r = in.read(ibuf.get(), kChunk);
        if (!r) return std::move(r).error();
        if (*r == 0) {
            if (!any || !frame_done) return Error("unexpected end of compressed data");
            return {};
        }
        any = true;
        ZSTD_inBuffer ib{ibuf.get(), *r, 0};
        // Until the input is used up and the decoder holds no more output for us.
        for (;;) {
            ZSTD_outBuffer ob{obuf.get(), kChunk, 0};
            std::size_t before = ib.pos;
            std::size_t rc = ZSTD_decompressStream(d.get(), &ob, &ib);
            if (ZSTD_isError(rc)) return Error(std::string("invalid zstd data: ") + ZSTD_getErrorName(rc));
            if (rc == 0) frame_done = true;
            else if (ib.pos > before || ob.pos > 0) frame_done = false;
            if (auto s = out(obuf.get(), ob.pos); !s) return s;
            // A completely filled output buffer may mean that more is waiting inside the decoder,
            // so used-up input alone does not end the inner loop.
            if (ib.pos == ib.size && ob.pos < ob.size) break;
        }
    }
}

// Must list the same methods as the switch in read_entry, which has no default case and relies on
// this check.
bool method_supported(std::uint16_t m) {
    using namespace zip_method;
    return m == kStored || m == kDeflate || m == kDeflate64 || m == kBzip2 || m == kLzma || m == kZstd || m == kXz;
}

// The high byte names the system that made the entry: 0x031E gives 3.
std::uint8_t host_of(const ZipEntry& e) { return static_cast<std::uint8_t>(e.version_made_by >> 8); }
// Decides how external_attributes is read. For these hosts, the upper 16 bits hold a Unix file
// mode.
bool unix_host(const ZipEntry& e) { return host_of(e) == 3 || host_of(e) == 19; }

// Sole owner of a file descriptor, with -1 meaning none. It can be moved but not copied, so a
// descriptor is closed once.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    // Hands the descriptor to the caller, who must close it. The destructor then does nothing.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Opens (creating when missing) each folder of `parts` below `root`, never following a link.
Result<Fd> open_folders(int root, const std::vector<std::string>& parts, std::size_t count) {
    Fd cur;
    int at = root;
    for (std::size_t i = 0; i < count; ++i) {
        // EEXIST is accepted because entries share folders. If the existing name is a file or a
        // link, the openat below fails on it through O_DIRECTORY and O_NOFOLLOW.
        if (::mkdirat(at, parts[i].c_str(), 0755) != 0 && errno != EEXIST) return platform::last_os_error();
        int fd = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return platform::last_os_error();
        // Closes the parent, which is no longer needed now that its child is open.
        cur = Fd(fd);
        at = fd;
    }
    if (count == 0) {
        // The returned Fd closes what it holds, so entries directly in the root get a duplicate.
        // Returning root itself would close it after the first such file.
        int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return platform::last_os_error();
        cur = Fd(fd);
    }
    return cur;
}

// Drops empty pieces: "a/b" gives two parts, and an empty text gives none, which stands for the
// target folder itself.
std::vector<std::string> split_parts(const std::string& rel) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t slash = rel.find('/', start);
        if (slash == std::string::npos) slash = rel.size();
        if (slash > start) parts.push_back(rel.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

} // namespace

// Entries ------------------------------------------------------------------------------------

bool ZipEntry::is_directory() const {
    // A trailing separator marks a folder whatever the host. Otherwise a Unix mode decides, as
    // with 0x41ED (octal 040755), and for other hosts the DOS directory bit 0x10.
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) return true;
    if (unix_host(*this)) {
        std::uint32_t mode = external_attributes >> 16;
        if (mode && (mode & S_IFMT) == S_IFDIR) return true;
    }
    return (external_attributes & 0x10) != 0 && !unix_host(*this);
}

bool ZipEntry::is_symlink() const {
    return unix_host(*this) && ((external_attributes >> 16) & S_IFMT) == S_IFLNK;
}

// Bit 0 marks an encrypted entry and bit 6 strong encryption.
bool ZipEntry::is_encrypted() const { return (flags & 0x0001) || (flags & 0x0040) || method == kMethodAes; }

// Keeps only the nine permission bits, so octal 104755 gives 0755 and set-user-ID or sticky bits
// are lost. A mode without permission bits counts as absent, which lets the caller pick a default.
std::optional<std::uint32_t> ZipEntry::unix_permissions() const {
    if (!unix_host(*this)) return std::nullopt;
    std::uint32_t mode = external_attributes >> 16;
    if (!(mode & 0777)) return std::nullopt;
    return mode & 0777;
}

// Resolves the name as text, treating both slashes as separators: "a/./b//../c" becomes "a/c",
// while "a/../../b" fails because nothing is left to remove. A name such as "./" succeeds with an
// empty result, meaning the target itself, so callers must decide whether that is acceptable.
Result<std::string> normalize_entry_name(std::string_view name) {
    if (name.empty()) return Error("empty entry name");
    const std::string shown(name);
    if (name.find('\0') != std::string_view::npos) return Error("entry name holds a NUL byte");
    if (name[0] == '/' || name[0] == '\\') return Error("absolute entry name: " + shown);
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return Error("entry name with a drive: " + shown);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) return Error("entry name climbs above the target: " + shown);
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

// Central directory -----------------------------------------------------------------------

Result<ZipArchive> ZipArchive::open_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return platform::last_os_error();
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (size < 22) return Error("no end of central directory record");

    // The end record sits in the last 22 bytes plus up to 65535 bytes of comment.
    const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535));
    std::vector<unsigned char> tail(tail_len);
    if (auto s = read_at(fd, size - tail_len, tail.data(), tail_len, "archive"); !s) return std::move(s).error();
    std::optional<std::size_t> found;
    // Scans backwards from the last place where a 22-byte record fits. For a 22-byte file, the
    // only candidate is index 0. The decrement inside the condition lets the unsigned index reach
    // 0 without wrapping.
    for (std::size_t i = tail_len - 22 + 1; i-- > 0;) {
        if (le32(&tail[i]) != kSigEnd) continue;
        // The comment length must fit in what follows the record, which rejects signature bytes
        // that turn up by chance with an impossible length. Extra bytes after the comment are
        // tolerated.
        if (i + 22 + le16(&tail[i + 20]) <= tail_len) {
            found = i;
            break;
        }
    }
    if (!found) return Error("no end of central directory record");
    const unsigned char* end = &tail[*found];
    const std::uint64_t end_pos = size - tail_len + *found;
    std::uint64_t disk = le16(end + 4), cd_disk = le16(end + 6);
    std::uint64_t count = le16(end + 10);
    std::uint64_t cd_size = le32(end + 12), cd_offset = le32(end + 16);
    std::uint64_t cd_limit = end_pos;

    // A ZIP64 locator, if there is one, occupies the 20 bytes directly before the end record.
    // Without its signature, the 16-bit and 32-bit values read above stand.
    if (end_pos >= 20) {
        unsigned char loc[20];
        if (auto s = read_at(fd, end_pos - 20, loc, 20, "archive"); !s) return std::move(s).error();
        if (le32(loc) == kSigEnd64Locator) {
            std::uint64_t rec_pos = le64(loc + 8);
            unsigned char rec[56];
            if (rec_pos + 56 > end_pos - 20) return Error("invalid ZIP64 end of central directory locator");
            if (auto s = read_at(fd, rec_pos, rec, 56, "ZIP64 end of central directory"); !s)
                return std::move(s).error();
            if (le32(rec) != kSigEnd64) return Error("invalid ZIP64 end of central directory record");
            disk = le32(rec + 16);
            cd_disk = le32(rec + 20);
            count = le64(rec + 32);
            cd_size = le64(rec + 40);
            cd_offset = le64(rec + 48);
            // The directory must now end before the ZIP64 record, not merely before the classic
            // end record.
            cd_limit = rec_pos;
        }
    }
    if (disk != 0 || cd_disk != 0) return Error("multi-part archives are not supported");
    // The first test guarantees that the subtraction in the second cannot wrap, so no sum of two
    // file-supplied 64-bit numbers is needed.
    if (cd_offset > cd_limit || cd_size > cd_limit - cd_offset) return Error("central directory outside the archive");
    // An entry takes at least 46 bytes, so a 100-byte directory can hold at most 2. This bounds
    // the reserve below by data that really exists in the file.
    if (count > cd_size / 46) return Error("truncated central directory");

    std::vector<unsigned char> cd(static_cast<std::size_t>(cd_size));
    if (auto s = read_at(fd, cd_offset, cd.data(), cd.size(), "central directory"); !s) return std::move(s).error();

    std::vector<ZipEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    std::size_t p = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (cd.size() - p < 46) return Error("truncated central directory");
        const unsigned char* h = &cd[p];
        if (le32(h) != kSigCentral) return Error("invalid central directory entry");
        ZipEntry e;
        e.version_made_by = le16(h + 4);
        e.flags = le16(h + 8);
        e.method = le16(h + 10);
        e.crc32 = le32(h + 16);
        e.compressed_size = le32(h + 20);
        e.uncompressed_size = le32(h + 24);
        std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
        std::uint32_t entry_disk = le16(h + 34);
        e.external_attributes = le32(h + 38);
        e.local_header_offset = le32(h + 42);
        // Covers the three variable parts at once and keeps p within cd.size(), which the
        // subtraction at the top of the loop depends on.
        if (cd.size() - p - 46 < name_len + extra_len + comment_len) return Error("truncated central directory");
        e.name.assign(reinterpret_cast<const char*>(h + 46), name_len);

        // ZIP64 values replace the fields that hold all ones, in this order.
        const unsigned char* x = h + 46 + name_len;
        std::size_t xp = 0;
        while (extra_len - xp >= 4) {
            std::uint16_t id = le16(x + xp), len = le16(x + xp + 2);
            // An extra field that claims more than the remaining bytes ends the scan without
            // failing the entry, since some tools leave padding there.
            if (extra_len - xp - 4 < len) break;
            const unsigned char* d = x + xp + 4;
            if (id == 0x0001) {
                std::size_t dp = 0;
                // Takes the next 8 bytes only for fields that need them. If the uncompressed size
                // and the offset are all ones but the compressed size is 1000, bytes 0 to 7 are
                // the size and bytes 8 to 15 the offset.
                auto take = [&](std::uint64_t& field) -> bool {
                    if (len - dp < 8) return false;
                    field = le64(d + dp);
                    dp += 8;
                    return true;
                };
                if (e.uncompressed_size == 0xFFFFFFFF && !take(e.uncompressed_size))
                    return Error("invalid ZIP64 extra field");
                if (e.compressed_size == 0xFFFFFFFF && !take(e.compressed_size))
                    return Error("invalid ZIP64 extra field");
                if (e.local_header_offset == 0xFFFFFFFF && !take(e.local_header_offset))
                    return Error("invalid ZIP64 extra field");
                if (entry_disk == 0xFFFF && len - dp >= 4) entry_disk = le32(d + dp);
            } else if (id == 0x7075 && len >= 5 && d[0] == 1) {
                // A UTF-8 name, valid while it was made for the name that is stored.
                std::uint32_t crc = le32(d + 1);
                if (crc == static_cast<std::uint32_t>(::crc32_z(0, h + 46, name_len)))
                    e.name.assign(reinterpret_cast<const char*>(d + 5), len - 5);
            }
            xp += 4 + len;
        }
        if (entry_disk != 0) return Error("multi-part archives are not supported");
        entries.push_back(std::move(e));
        p += 46 + name_len + extra_len + comment_len;
    }
    return ZipArchive(fd, size, std::move(entries));
}

// Entry data -------------------------------------------------------------------------------

Status ZipArchive::read_entry(const ZipEntry& e,
                              const std::function<Status(const unsigned char*, std::size_t)>& sink) const {
    if (e.is_encrypted()) return Error("encrypted entry: " + e.name);
    if (!method_supported(e.method))
        return Error("unsupported compression method " + std::to_string(e.method) + ": " + e.name);
    unsigned char lh[30];
    if (e.local_header_offset > size_ || size_ - e.local_header_offset < 30)
        return Error("truncated local header: " + e.name);
    if (auto s = read_at(fd_, e.local_header_offset, lh, 30, "local header"); !s) return s;
    if (le32(lh) != kSigLocal) return Error("invalid local header: " + e.name);
    // Name and extra lengths are taken from the local header because its extra field may differ
    // from the central one. With offset 1000, a 9-byte name and 28 extra bytes, the data starts at
    // 1067.
    std::uint64_t start = e.local_header_offset + 30 + le16(lh + 26) + le16(lh + 28);
    if (start > size_ || e.compressed_size > size_ - start)
        return Error("entry data beyond the end of the archive: " + e.name);

    EntrySource in(fd_, start, e.compressed_size);
    EntrySink out(e.uncompressed_size, sink);
    Status s;
    switch (e.method) {
    case zip_method::kStored:
        if (e.compressed_size != e.uncompressed_size) {
            s = Error("stored entry with differing sizes");
            break;
        }
        s = decode_stored(in, out);
        break;
    case zip_method::kDeflate: s = decode_deflate(in, out); break;
    case zip_method::kDeflate64: s = decode_deflate64(in, out); break;
    case zip_method::kBzip2: s = decode_bzip2(in, out); break;
    case zip_method::kLzma: s = decode_lzma(in, out, e.uncompressed_size); break;
    case zip_method::kZstd: s = decode_zstd(in, out); break;
    case zip_method::kXz: s = decode_xz(in, out); break;
    }
    if (!s) return std::move(s).context("read entry " + e.name);
    // Some decoders stop at their own end marker, so a well-formed but short stream is only
    // noticed here.
    if (!out.full()) return Error("entry data shorter than its declared size: " + e.name);
    if (out.crc() != e.crc32) return Error("CRC-32 mismatch: " + e.name);
    return {};
}

// Collects the entry in memory. The string grows as data is decoded, not by the declared size up
// front, and partial data is dropped on failure.
Result<std::string> ZipArchive::read_entry(const ZipEntry& e) const {
    std::string data;
    auto s = read_entry(e, [&](const unsigned char* p, std::size_t n) -> Status {
        data.append(reinterpret_cast<const char*>(p), n);
        return {};
    });
    if (!s) return std::move(s).error();
    return data;
}

// Extraction -------------------------------------------------------------------------------

Status ZipArchive::extract_all(const std::filesystem::path& target) const {
    struct Planned {
        // Points into entries_, which this const method does not change while the plan is in use.
        const ZipEntry* entry;
        std::vector<std::string> parts;
        bool directory;
    };
    std::vector<Planned> plan;
    plan.reserve(entries_.size());
    for (const ZipEntry& e : entries_) {
        auto rel = normalize_entry_name(e.name);
        if (!rel) return std::move(rel).error();
        if (e.is_symlink()) return Error("symbolic link entry refused: " + e.name);
        bool dir = e.is_directory();
        if (unix_host(e)) {
            std::uint32_t type = (e.external_attributes >> 16) & S_IFMT;
            // Devices, pipes and sockets are refused. A type of 0 is accepted because some tools
            // store permissions without a file type.
            if (type != 0 && type != S_IFREG && type != S_IFDIR) return Error("special file entry refused: " + e.name);
        }
        if (!dir) {
            // A folder entry may resolve to the target itself, but a file needs a last part. The
            // size() - 1 and back() calls in the second pass rely on this.
            if (rel->empty()) return Error("empty entry name");
            if (e.is_encrypted()) return Error("encrypted entry: " + e.name);
            if (!method_supported(e.method))
                return Error("unsupported compression method " + std::to_string(e.method) + ": " + e.name);
        }
        plan.push_back({&e, split_parts(*rel), dir});
    }

    int root_fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return platform::last_os_error().context("open target folder");
    Fd root(root_fd);

    for (const Planned& p : plan) {
        const ZipEntry& e = *p.entry;
        // For the file "a/b/c.txt", 2 folders are opened and "c.txt" is left as the leaf. For a
        // folder entry, each part is a folder.
        std::size_t folders = p.directory ? p.parts.size() : p.parts.size() - 1;
        auto dir = open_folders(root.get(), p.parts, folders);
        if (!dir) return std::move(dir).error().context("create folder for " + e.name);
        if (p.directory) continue;

        const std::string& leaf = p.parts.back();
        mode_t mode = static_cast<mode_t>(e.unix_permissions().value_or(0644));
        // O_NOFOLLOW makes the open fail if the leaf is an existing link. The mode applies only to
        // a newly created file and is reduced by the process umask, while an existing file is
        // emptied and keeps its mode.
        int fd = ::openat(dir->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return platform::last_os_error().context("create " + e.name);
        Fd file(fd);
        Status s = read_entry(e, [&](const unsigned char* data, std::size_t n) {
            return platform::write_all(file.get(), {reinterpret_cast<const char*>(data), n}, platform::os_error,
                                       "write zero");
        });
        // close can report a write error that was delayed until then, so its result counts. The
        // descriptor is released first, so the destructor does not close the same number again.
        if (s && ::close(file.release()) != 0) s = platform::last_os_error().context("write " + e.name);
        if (!s) {
            file.reset();
            ::unlinkat(dir->get(), leaf.c_str(), 0); // no half-written or unverified file stays
            return s;
        }
    }
    return {};
}

} // namespace tessard::ota
