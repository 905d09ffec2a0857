// Fuzz target: any bytes as an archive (every entry read, nothing written), and the inflater
// against zlib on the same raw deflate stream.
#include "daemon/src/ota/deflate64.h"
#include "daemon/src/ota/zip_reader.h"

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace tessard;
using namespace tessard::ota;

namespace {

// zlib's answer for a raw deflate stream, or none when it refuses it.
bool zlib_inflate(const uint8_t* data, size_t size, std::string& out) {
    z_stream z{};
    // Negative window bits select raw deflate, with no zlib header or checksum; 15 allows the full
    // 32 KiB window.
    if (inflateInit2(&z, -15) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    unsigned char buf[65536];
    int rc;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
        // Leaving here with Z_OK makes the answer false, but a stream that ends in this same round
        // still counts as accepted, so `out` can be past 16 MiB on success. Truncated input ends
        // the loop by itself with Z_BUF_ERROR.
        if (out.size() > (16u << 20)) break;
    } while (rc == Z_OK);
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = ::memfd_create("zip_fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    if (auto zip = ZipArchive::open_fd(fd)) {
        for (const ZipEntry& e : zip->entries()) {
            (void)normalize_entry_name(e.name);
            if (e.uncompressed_size > (16u << 20)) continue;
            (void)zip->read_entry(e, [](const unsigned char*, std::size_t) -> Status { return {}; });
        }
    }
    ::close(fd);

    std::size_t pos = 0;
    std::string ours;
    InflateInput input = [&](unsigned char* buf, std::size_t n) -> Result<std::size_t> {
        // Clamping makes a read at the end return 0: with 10 bytes, pos 8 and requests for 4, the
        // answers are 2, then 0.
        n = std::min(n, size - pos);
        if (n) std::memcpy(buf, data + pos, n);
        pos += n;
        return n;
    };
    InflateOutput output = [&](const unsigned char* p, std::size_t n) -> Status {
        if (ours.size() + n > (16u << 20)) return Error("too much");
        ours.append(reinterpret_cast<const char*>(p), n);
        return {};
    };
    bool ok = static_cast<bool>(inflate_raw(InflateFormat::deflate, input, output));
    std::string theirs;
    bool zok = zlib_inflate(data, size, theirs);
    // Contents are compared only when both accept; a stream that only inflate_raw accepts is not a
    // failure.
    if (ok && zok && ours != theirs) std::abort();
    // The size test excuses streams zlib finished past 16 MiB, which the output callback refuses.
    if (zok && theirs.size() <= (16u << 20) && !ok) std::abort();
    return 0;
}
