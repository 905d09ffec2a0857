/*
 * Hands a downloaded update package over to the separate updater program. It derives the install
 * layout from the daemon's own path, optionally checks the package digest, unpacks the package
 * into a fresh folder beside it and starts the updater as a detached process. Digest and
 * extraction read through one open descriptor, so both see the same file even if another is
 * renamed over the path meanwhile. The updater is started only after every earlier step has
 * succeeded.
 */
#include "daemon/src/ota/handoff.h"

#include "base/updater_args.h"
#include "daemon/src/ota/zip_reader.h"
#include "platform/process.h"
#include "platform/spawn_detached.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

namespace tessard::ota {

namespace fs = std::filesystem;

namespace {

Result<fs::path> own_executable() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return platform::os_error(ec.value());
    return p;
}

// Brings a supplied digest to the form sha256_hex_of_fd produces, so that a plain string
// comparison works: " AB12\n" becomes "ab12".
std::string normalized_digest(std::string s) {
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && blank(static_cast<unsigned char>(s[i]))) ++i;
    s.erase(0, i);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Declared inside the extraction block, it closes the package on each early return and, on
// success, before the updater is started.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

Result<std::string> sha256_hex_of_fd(int fd) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error("cannot start SHA-256");
    std::unique_ptr<unsigned char[]> buf(new unsigned char[256 * 1024]);
    off_t off = 0;
    for (;;) {
        // Reading at an explicit offset starts at byte 0 wherever the descriptor stands and leaves
        // its position unmoved for the archive reader that uses it next.
        ssize_t n = ::pread(fd, buf.get(), 256 * 1024, off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return platform::last_os_error();
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
        off += n;
    }
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: byte 0xA7 becomes "a7", so 32 bytes give 64 lower-case characters.
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

Status spawn_updater_from(const fs::path& exe, const fs::path& package,
                          const std::optional<std::string>& verified_sha256, HandoffIds ids) {
    if (!exe.has_parent_path() || exe.parent_path() == exe) return Error("no app dir for daemon exe");
    const fs::path app_dir = exe.parent_path();
    // For /opt/x/app/daemon the app folder is /opt/x/app and the root /opt/x. /daemon is refused
    // because its folder is the filesystem root, and app/daemon because "app" has no parent.
    if (!app_dir.has_relative_path() || !app_dir.has_parent_path() || app_dir.parent_path() == app_dir)
        return Error("no install root");
    const fs::path root = app_dir.parent_path();

    const fs::path updater = root / kUpdaterProgram;
    std::error_code ec;
    (void)fs::status(updater, ec);
    // Checked before the staging folder is touched, so a missing updater leaves an earlier app-new
    // in place.
    if (ec) return Error("updater not found at " + updater.string());

    const fs::path relaunch = app_dir / kRelaunchProgram;
    if (!package.has_parent_path()) return Error("no staging dir");
    const fs::path staging = package.parent_path();

    const fs::path app_new = staging / "app-new";
    // Files left by an earlier attempt would otherwise mix with the new ones. symlink_status does
    // not follow links, so a dangling link is found too, and remove_all deletes the link rather
    // than its target.
    if (fs::symlink_status(app_new, ec).type() != fs::file_type::not_found) fs::remove_all(app_new, ec);

    {
        int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return platform::last_os_error().context("open zip").context("extract update zip");
        FdGuard guard{fd};
        // Without a digest the comparison is skipped; with one, a mismatch returns before anything
        // is extracted.
        if (verified_sha256) {
            auto got = sha256_hex_of_fd(fd);
            if (!got) return std::move(got).error().context("read zip").context("extract update zip");
            const std::string want = normalized_digest(*verified_sha256);
            if (*got != want) return Error("sha256 mismatch: expected " + want + ", got " + *got);
        }
        auto zip = ZipArchive::open_fd(fd);
        if (!zip) return std::move(zip).error().context("read zip").context("extract update zip");
        fs::create_directories(app_new, ec); // a failure shows in the extraction
        if (auto s = zip->extract_all(app_new); !s)
            return std::move(s).context("extract zip").context("extract update zip");
    }

    const fs::path state = staging / "update.state";
    updater::UpdaterArgs args{app_dir, app_new, relaunch, state, {ids.parent, ids.self}};
    std::vector<std::string> line = updater::updater_command_line(updater, args);

    fs::path tmp = fs::temp_directory_path(ec);
    // temp_directory_path fails when, for example, TMPDIR names something that is not a directory.
    if (ec || tmp.empty()) tmp = "/tmp";
    // The first element of `line` is left out because the program is passed separately.
    platform::DetachedSpec desc{updater, std::vector<std::string>(line.begin() + 1, line.end()), tmp,
                                staging / "updater.log"};
    auto pid = platform::spawn_detached(desc);
    if (!pid) return std::move(pid).error().context("spawn updater");
    // Success means the updater was started; its outcome is not waited for.
    return {};
}

Status spawn_updater(const fs::path& package, const std::optional<std::string>& verified_sha256) {
    auto exe = own_executable();
    if (!exe) return std::move(exe).error();
    return spawn_updater_from(*exe, package, verified_sha256,
                              {platform::startup_parent_pid(), static_cast<std::int32_t>(::getpid())});
}

} // namespace tessard::ota
