#include "daemon/src/ota/download.h"

#include "daemon/src/ota/locations.h"
#include "daemon/src/ota/signature.h"
#include "daemon/src/ota/version.h"
#include "platform/write_all.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

namespace tessard::ota {

namespace {

Error os_error(int err) { return Error(std::system_category().message(err)); }

bool in_temp_fallback(const std::filesystem::path& dest) {
    return dest.parent_path().lexically_normal() == firmware_temp_fallback_dir().lexically_normal();
}

// The temporary folder is shared with other users: the fallback folder must be a real folder of
// ours that nobody else can enter, or a planted link or folder could redirect the image.
Status check_private_dir(const std::filesystem::path& dir) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return os_error(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return Error("firmware cache folder " + dir.string() + " is not a private folder of this user");
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return os_error(errno);
    return {};
}

void create_parent(const std::filesystem::path& dest, bool private_dir) {
    std::filesystem::path parent = dest.parent_path();
    if (parent.empty()) return;
    std::error_code ec;
    if (private_dir) {
        std::filesystem::create_directories(parent.parent_path(), ec);
        mkdir(parent.c_str(), 0700); // an existing folder is checked before the file is opened
        return;
    }
    std::filesystem::create_directories(parent, ec);
}

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data) { ok_ = ok_ && EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1; }
    Result<std::string> finish_hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_, md, &len) != 1 || len != 32) return Error("SHA-256 failed");
        return hex_lower(std::span<const unsigned char>(md, len));
    }

private:
    EVP_MD_CTX* ctx_;
    bool ok_ = false;
};

// The file one download writes: created under a fresh name beside the destination, so no other
// call (another download of the same path, a reader of the destination) ever writes or truncates
// it. It becomes the destination only by a rename, when the download ends in any way.
class TempFile {
public:
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    Status create_beside(const std::filesystem::path& dest, bool private_mode) {
        std::random_device rd;
        for (int attempt = 0; attempt < 100; ++attempt) {
            char tag[24];
            std::snprintf(tag, sizeof tag, ".%08x%08x.part", rd(), rd());
            std::filesystem::path path = dest.parent_path() / ("." + dest.filename().string() + tag);
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, private_mode ? 0600 : 0666);
            if (fd >= 0) {
                fd_ = fd;
                path_ = std::move(path);
                return {};
            }
            if (errno != EEXIST) return os_error(errno);
        }
        return os_error(EEXIST);
    }
    Status write_all(std::string_view data) {
        return platform::write_all(fd_, data, os_error, "failed to write whole buffer");
    }
    // Everything written, read back through this file's own descriptor in blocks and checked
    // against the signature as it comes; the bytes themselves only when `keep`.
    Result<std::string> check_back(std::string_view signature_text, bool keep) const {
        std::string data;
        struct stat st {};
        if (keep && fstat(fd_, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
        SignatureCheck check(signature_text);
        char buf[1 << 16];
        off_t off = 0;
        for (;;) {
            ssize_t n = ::pread(fd_, buf, sizeof buf, off);
            if (n < 0) {
                if (errno == EINTR) continue;
                return os_error(errno);
            }
            if (n == 0) break;
            check.update(std::string_view(buf, static_cast<size_t>(n)));
            if (keep) data.append(buf, static_cast<size_t>(n));
            off += n;
        }
        if (auto verdict = check.finish(); !verdict) return std::move(verdict).error().context("signature verification failed");
        return data;
    }
    Status close() {
        int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return os_error(errno);
        return {};
    }
    // Puts the file in place of `dest`. When that fails the file is removed: nothing else would
    // ever find it under its temporary name.
    Status rename_to(const std::filesystem::path& dest) {
        if (fd_ >= 0) (void)close();
        std::filesystem::path path = std::exchange(path_, {});
        if (::rename(path.c_str(), dest.c_str()) != 0) {
            int err = errno;
            ::unlink(path.c_str());
            return os_error(err);
        }
        return {};
    }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

Result<std::string> read_file(const std::filesystem::path& path, bool no_follow) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
    if (fd < 0) return os_error(errno);
    std::string data;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return os_error(err);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

// Hashes, writes, counts and reports each chunk on a second thread, in arrival order, while the
// next chunk is received: hashing then costs no transfer time. A few chunks wait at most.
class ChunkSink {
public:
    ChunkSink(TempFile& file, std::optional<std::uint64_t> announced, const ProgressSink& progress)
        : file_(file), announced_(announced), progress_(progress), worker_([this] { run(); }) {}
    ~ChunkSink() { (void)finish(); }

    // Queues a chunk (swapping in a spare buffer); false once writing has failed.
    bool push(std::string& chunk) {
        std::unique_lock lock(m_);
        room_.wait(lock, [&] { return queue_.size() < kDepth || error_; });
        if (error_) return false;
        queue_.push_back(std::move(chunk));
        chunk.clear();
        if (!spare_.empty()) {
            chunk = std::move(spare_.back());
            spare_.pop_back();
        }
        ready_.notify_one();
        return true;
    }

    // Waits for every queued chunk; the first write failure, if any.
    Status finish() {
        {
            std::lock_guard lock(m_);
            closed_ = true;
        }
        ready_.notify_one();
        if (worker_.joinable()) worker_.join();
        if (error_) return *error_;
        return {};
    }

    Result<std::string> digest_hex() { return digest_.finish_hex(); }

private:
    static constexpr size_t kDepth = 4;

    void run() {
        for (;;) {
            std::string chunk;
            {
                std::unique_lock lock(m_);
                ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
                if (queue_.empty()) return;
                chunk = std::move(queue_.front());
                queue_.pop_front();
            }
            digest_.update(chunk);
            Status st = file_.write_all(chunk);
            std::lock_guard lock(m_);
            if (!st) {
                error_ = std::move(st).error();
                queue_.clear();
                room_.notify_all();
                return;
            }
            received_ += chunk.size();
            if (announced_ && *announced_ != 0 && progress_)
                progress_(std::min(1.0, static_cast<double>(received_) / static_cast<double>(*announced_)));
            spare_.push_back(std::move(chunk));
            room_.notify_all();
        }
    }

    TempFile& file_;
    std::optional<std::uint64_t> announced_;
    const ProgressSink& progress_;
    Sha256 digest_;
    std::uint64_t received_ = 0;
    std::mutex m_;
    std::condition_variable ready_, room_;
    std::deque<std::string> queue_;
    std::vector<std::string> spare_;
    bool closed_ = false;
    std::optional<Error> error_;
    std::thread worker_;
};

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

Result<std::string> read_file_no_follow(const std::filesystem::path& path) { return read_file(path, true); }

namespace {

Error too_large(std::uint64_t max_bytes) { return Error("download larger than " + byte_size_text(max_bytes)); }

// The download proper, into `file`; the bytes the signature was checked over when `keep`. A body
// past `max_bytes` sets `oversize`: nothing past the bound was written.
Result<std::string> fetch_into(TempFile& file, HttpsResponse& response, const Artifact& artifact,
                               std::uint64_t max_bytes, bool keep, bool& oversize, const ProgressSink& progress,
                               const CancelToken& cancel) {
    ChunkSink sink(file, response.head().content_length, progress);
    std::string chunk;
    std::uint64_t received = 0;
    for (;;) {
        Status read = response.read_chunk(chunk);
        if (!read) {
            // A write of an earlier chunk that failed comes first, as it happened first.
            if (auto st = sink.finish(); !st) return std::move(st).error();
            if (cancel.cancelled()) return Error("download cancelled");
            return std::move(read).error().context("read download chunk");
        }
        if (chunk.empty()) break;
        if (chunk.size() > max_bytes - received) {
            oversize = true;
            (void)sink.finish();
            return too_large(max_bytes);
        }
        received += chunk.size();
        if (!sink.push(chunk)) break;
    }
    if (auto st = sink.finish(); !st) return std::move(st).error();

    auto computed = sink.digest_hex();
    if (!computed) return std::move(computed).error();
    std::string expected = ascii_lower(trim_unicode_space(artifact.sha256));
    if (expected != *computed) return Error("sha256 mismatch: expected " + expected + ", got " + *computed);

    auto bytes = file.check_back(artifact.signature, keep);
    if (!bytes) return bytes;
    if (auto st = file.close(); !st) return std::move(st).error();
    return bytes;
}

Result<std::string> download(const Artifact& artifact, const std::filesystem::path& dest, std::uint64_t max_bytes,
                             bool keep, const ProgressSink& progress, const CancelToken& cancel) {
    const bool shared_temp = in_temp_fallback(dest);
    create_parent(dest, shared_temp);

    auto response = download_context(HttpsClient().get(artifact.url, cancel), artifact.url);
    if (!response) {
        if (cancel.cancelled()) return Error("download cancelled");
        return std::move(response).error();
    }
    if (auto st = status_failure(response->head()); !st) return std::move(st).error();
    if (const auto& announced = response->head().content_length; announced && *announced > max_bytes)
        return too_large(max_bytes);

    if (shared_temp)
        if (auto st = check_private_dir(dest.parent_path()); !st) return std::move(st).error();
    TempFile file;
    if (auto st = file.create_beside(dest, shared_temp); !st) return std::move(st).error();

    bool oversize = false;
    auto bytes = fetch_into(file, *response, artifact, max_bytes, keep, oversize, progress, cancel);
    // Past the bound the file goes with the TempFile; what it held was never a release.
    if (oversize) return bytes;
    // A failed download leaves what it wrote under the destination's name, as a finished one does.
    Status placed = file.rename_to(dest);
    if (!bytes) return bytes;
    if (!placed) return std::move(placed).error();
    return bytes;
}

} // namespace

Result<std::string> download_verified_bytes(const Artifact& artifact, const std::filesystem::path& dest,
                                            std::uint64_t max_bytes, const ProgressSink& progress,
                                            const CancelToken& cancel) {
    return download(artifact, dest, max_bytes, true, progress, cancel);
}

Status download_verified(const Artifact& artifact, const std::filesystem::path& dest, std::uint64_t max_bytes,
                         const ProgressSink& progress, const CancelToken& cancel) {
    auto done = download(artifact, dest, max_bytes, false, progress, cancel);
    if (!done) return std::move(done).error();
    return {};
}

} // namespace tessard::ota
