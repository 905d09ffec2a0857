#include "daemon/src/device/profile_store.h"

#include "base/log_line.h"
#include "daemon/src/device/profile_toml.h"
#include "platform/process.h"
#include "platform/write_all.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>

#include <fstream>
#include <iterator>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tessard::device {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtension = ".toml";

const platform::ProjectName kProject{"com", "quendral", "quendral-tessard"};

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

bool has_forbidden_char(std::string_view s) {
    // NUL is refused with the separators: it would cut the path short at the system call.
    return s.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
}

bool valid_model_id(std::string_view id) {
    // An empty id would make the root itself the model folder.
    return !id.empty() && id != "." && id != ".." && !has_forbidden_char(id);
}

bool valid_profile_name(std::string_view name) { return !has_forbidden_char(name); }

Error invalid_model_id() {
    return Error("invalid model id: it must be one folder name, without '/', '\\', ':' or NUL, and not '.' or '..'");
}
Error invalid_profile_name() {
    return Error("invalid profile name: it must not contain '/', '\\', ':' or NUL");
}

fs::path utf8_path(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

Error errno_error(int err) { return Error(std::generic_category().message(err)); }
Error code_error(const std::error_code& ec) { return Error(ec.message()); }

Error too_large(std::optional<std::uintmax_t> size) {
    std::string text = "the profile file is larger than 1 MiB";
    if (size) text += " (" + std::to_string(*size) + " bytes)";
    return Error(std::move(text));
}

// A file read: its text, or why not; `missing` when there is no file at all.
struct ReadOutcome {
    Result<std::string> text;
    bool missing = false;
};

// Temporary files of a save: ".profile-<pid>-<n>.tmp".
constexpr std::string_view kTempPrefix = ".profile-";
constexpr std::string_view kTempSuffix = ".tmp";

std::string temp_name(std::int64_t pid, unsigned n) {
    return std::string(kTempPrefix) + std::to_string(pid) + "-" + std::to_string(n) + std::string(kTempSuffix);
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process id in a save's temporary file name; none for any other name.
std::optional<std::int64_t> temp_owner(std::string_view name) {
    if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return std::nullopt;
    name.remove_prefix(kTempPrefix.size());
    name.remove_suffix(kTempSuffix.size());
    const size_t dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view pid = name.substr(0, dash), n = name.substr(dash + 1);
    if (!all_digits(pid) || !all_digits(n) || pid.size() > 10) return std::nullopt;
    std::int64_t value = 0;
    std::from_chars(pid.data(), pid.data() + pid.size(), value);
    return value;
}

// At most this much of a reason goes into a log line (a TOML error may quote a long value).
constexpr size_t kMaxLoggedReason = 256;

std::string logged_reason(std::string_view reason) {
    if (reason.size() <= kMaxLoggedReason) return escape_for_log(reason);
    size_t cut = kMaxLoggedReason;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut; // whole characters
    return escape_for_log(reason.substr(0, cut)) + "\xE2\x80\xA6";
}

// The slot number before the first hyphen of a button-box profile name ("3-Race", "+03-x").
std::optional<unsigned> slot_prefix(std::string_view name) {
    size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    std::string_view digits = name.substr(0, dash);
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 255) return std::nullopt;
    }
    return v;
}

#if !defined(_WIN32)

// A file above kMaxProfileBytes is refused from its size, unread; of anything whose size the
// system does not tell (a device, a pipe) at most one byte past the limit is read. Opened
// without blocking, so that a pipe in the folder answers at once instead of waiting for a writer.
ReadOutcome read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        return {errno_error(err), err == ENOENT || err == ENOTDIR};
    }
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (static_cast<std::uintmax_t>(st.st_size) > kMaxProfileBytes) {
            ::close(fd);
            return {too_large(static_cast<std::uintmax_t>(st.st_size))};
        }
        out.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            if (out.size() > kMaxProfileBytes) {
                ::close(fd);
                return {too_large(std::nullopt)};
            }
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            int err = errno;
            ::close(fd);
            return {errno_error(err)};
        }
    }
    ::close(fd);
    return {std::move(out)};
}

// A process that still runs may be saving into its temporary file. A zombie has ended; one we
// may not signal still runs.
bool may_still_write(std::int64_t pid) {
    if (pid <= 0 || pid > INT32_MAX) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM;
    return platform::process_alive(static_cast<std::int32_t>(pid));
}

std::int64_t own_pid() { return ::getpid(); }

void remove_temp(const fs::path& path) { (void)::unlink(path.c_str()); }

int sync_fd(const ProfileStoreSeams& seams, int fd) { return seams.sync ? seams.sync(fd) : ::fsync(fd); }

// Writes `text` to a fresh temporary file in `dir` and renames it over `target`. The temporary
// name never ends in ".toml", so listing never shows it; on any failure it is removed again.
Status replace_file(const ProfileStoreSeams& seams, const fs::path& dir, const fs::path& target,
                    std::string_view text) {
    static std::atomic<unsigned> counter{0};
    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir / temp_name(::getpid(), counter++);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return errno_error(errno);
    }
    if (fd < 0) return errno_error(EEXIST);

    auto fail = [&](int err) -> Status {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return errno_error(err);
    };
    // A profile saved over keeps its permission bits (one the user made private stays private).
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 0777) != 0)
        return fail(errno);
    if (Status s = platform::write_all(fd, text, errno_error, nullptr); !s) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return s;
    }
    // On disk before the rename, so a crash leaves either the old or the new profile.
    if (sync_fd(seams, fd) != 0) return fail(errno);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return fail(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
    // The rename is in the folder: on disk too before the save counts as done. A file system that
    // cannot sync a folder (EINVAL) keeps its renames in order by itself.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return errno_error(errno);
    const int synced = sync_fd(seams, dfd);
    const int err = errno;
    ::close(dfd);
    if (synced != 0 && err != EINVAL) return errno_error(err);
    return {};
}

Status remove_file(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return {}; // nothing there: already deleted
    // unlink refuses folders, where a generic remove would delete an empty one. A file gone
    // since the check was deleted by someone else meanwhile: deleted all the same.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_error(errno);
    return {};
}

#else // _WIN32

ReadOutcome read_file(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec) return {code_error(ec), ec == std::errc::no_such_file_or_directory};
    if (!fs::exists(status)) return {code_error(std::make_error_code(std::errc::no_such_file_or_directory)), true};
    if (fs::is_directory(status)) return {code_error(std::make_error_code(std::errc::is_a_directory))};
    if (fs::is_regular_file(status)) {
        const auto size = fs::file_size(path, ec);
        if (!ec && size > kMaxProfileBytes) return {too_large(size)};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return {code_error(std::error_code(static_cast<int>(::GetLastError()), std::system_category()))};
    std::string out;
    char buf[16384];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        out.append(buf, static_cast<size_t>(in.gcount()));
        if (out.size() > kMaxProfileBytes) return {too_large(std::nullopt)};
    }
    if (in.bad()) return {code_error(std::make_error_code(std::errc::io_error))};
    return {std::move(out)};
}

bool may_still_write(std::int64_t pid) {
    if (pid <= 0 || pid > UINT32_MAX) return false;
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return running;
}

std::int64_t own_pid() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

void remove_temp(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

Status replace_file(const ProfileStoreSeams&, const fs::path& dir, const fs::path& target, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    fs::path tmp = dir / temp_name(::GetCurrentProcessId(), counter++);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return code_error(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) {
            out.close();
            std::error_code ignored;
            fs::remove(tmp, ignored);
            return code_error(std::make_error_code(std::errc::io_error));
        }
    }
    std::error_code ec;
    fs::rename(tmp, target, ec); // replaces an existing file
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return code_error(ec);
    }
    return {};
}

Status remove_file(const fs::path& path) {
    std::error_code ec;
    fs::symlink_status(path, ec);
    if (ec) return {};
    // DeleteFile refuses folders, where a generic remove would delete an empty one.
    if (!::DeleteFileW(path.c_str())) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return {}; // deleted by someone else meanwhile
        return code_error(std::error_code(static_cast<int>(err), std::system_category()));
    }
    return {};
}

#endif

} // namespace

ProfileStore::ProfileStore(fs::path root, ProfileStoreSeams seams) : root_(std::move(root)), seams_(std::move(seams)) {}

ProfileStore ProfileStore::open() { return open(platform::host_user_dirs_env()); }

ProfileStore ProfileStore::open(const platform::UserDirsEnv& env, platform::UserDirsRules rules) {
    auto dir = platform::project_config_dir(env, kProject, rules);
    return ProfileStore(dir ? *dir / "profiles" : fs::path("profiles"));
}

std::vector<std::string> ProfileStore::list(std::string_view model_id) const {
    std::vector<std::string> names;
    if (!valid_model_id(model_id)) return names;
    std::error_code ec;
    fs::directory_iterator it(root_ / utf8_path(model_id), ec);
    if (ec) return names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path file = it->path().filename();
#if defined(_WIN32)
        std::string name;
        try {
            std::u8string u = file.u8string();
            name.assign(u.begin(), u.end());
        } catch (...) {
            continue; // not valid Unicode
        }
#else
        std::string name = file.native();
        if (!valid_utf8(name)) continue;
#endif
        if (name.size() < kExtension.size() || !std::string_view(name).ends_with(kExtension)) continue;
        name.resize(name.size() - kExtension.size());
        names.push_back(std::move(name));
    }
    // std::string compares as unsigned bytes: UTF-8 byte order.
    std::sort(names.begin(), names.end());
    return names;
}

Result<DeviceConfig> ProfileStore::load(std::string_view model_id, std::string_view name) const {
    if (!valid_model_id(model_id)) return invalid_model_id();
    if (!valid_profile_name(name)) return invalid_profile_name();
    const fs::path path = root_ / utf8_path(model_id) / utf8_path(std::string(name) + std::string(kExtension));
    ReadOutcome read = read_file(path);
    if (!read.text) {
        if (!read.missing) log_unreadable(path, read.text.error());
        return std::move(read.text).error();
    }
    Result<DeviceConfig> config = valid_utf8(*read.text)
                                      ? config_from_toml(*read.text)
                                      : Result<DeviceConfig>(Error("the profile file is not valid UTF-8 text"));
    if (!config) log_unreadable(path, config.error());
    return config;
}

void ProfileStore::log_unreadable(const fs::path& path, const Error& why) const {
    const std::string line = "[tessardd] unreadable profile " + escape_for_log(path.string()) + ": " +
                             logged_reason(why.message());
    if (seams_.log)
        seams_.log(line);
    else
        log_line(line);
}

void ProfileStore::remove_stale_temporaries() const {
    std::error_code ec;
    fs::directory_iterator it(root_, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (it->is_directory(type_ec)) remove_stale_temporaries_in(it->path());
    }
}

void ProfileStore::remove_stale_temporaries_in(const fs::path& dir) const {
    // Only files of ended processes: this process's own may belong to a save still running on
    // another thread, and another live process may be saving into its file right now.
    std::vector<fs::path> stale;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const auto owner = temp_owner(it->path().filename().string());
        if (!owner || *owner == own_pid() || may_still_write(*owner)) continue;
        std::error_code type_ec;
        if (it->is_regular_file(type_ec)) stale.push_back(it->path());
    }
    for (const fs::path& p : stale) remove_temp(p); // one gone meanwhile is gone all the same
}

Status ProfileStore::save(std::string_view model_id, std::string_view name, const DeviceConfig& config) const {
    if (!valid_model_id(model_id)) return invalid_model_id();
    if (!valid_profile_name(name)) return invalid_profile_name();
    const fs::path dir = root_ / utf8_path(model_id);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return code_error(ec);
    remove_stale_temporaries_in(dir);
    const std::string text = config_to_toml(config);
    return replace_file(seams_, dir, dir / utf8_path(std::string(name) + std::string(kExtension)), text);
}

Status ProfileStore::remove(std::string_view model_id, std::string_view name) const {
    if (!valid_model_id(model_id)) return invalid_model_id();
    if (!valid_profile_name(name)) return invalid_profile_name();
    remove_stale_temporaries_in(root_ / utf8_path(model_id));
    return remove_file(root_ / utf8_path(model_id) / utf8_path(std::string(name) + std::string(kExtension)));
}

std::optional<std::string> ProfileStore::find_active(ConfigKind kind, std::string_view model_id,
                                                     const DeviceConfig& current,
                                                     const std::optional<DeviceConfig>& model_default) const {
    switch (kind) {
    case ConfigKind::none:
        return std::nullopt;

    case ConfigKind::button_box: {
        auto box = current.as_button_box();
        if (!box) return std::nullopt;
        const unsigned slot = (*box)->slot_index;
        if (slot == kNoSlot) return std::string(kDefaultProfileName);
        for (std::string& name : list(model_id))
            if (slot_prefix(name) == slot) return std::move(name);
        return std::string(kDefaultProfileName);
    }

    case ConfigKind::pedals: {
        auto pedals = current.as_pedals();
        if (!pedals) return std::nullopt;
        for (std::string& name : list(model_id)) {
            auto stored = load(model_id, name);
            if (!stored) continue;
            const PedalsConfig* p = stored->get_if<PedalsConfig>();
            if (p && *p == **pedals) return std::move(name);
        }
        if (model_default) {
            const PedalsConfig* d = model_default->get_if<PedalsConfig>();
            if (d && *d == **pedals) return std::string(kDefaultProfileName);
        }
        return std::nullopt;
    }

    case ConfigKind::handbrake:
    case ConfigKind::wheel_hub:
    case ConfigKind::haptics:
    case ConfigKind::led_controller:
        break;
    }
    for (std::string& name : list(model_id)) {
        auto stored = load(model_id, name);
        if (stored && *stored == current) return std::move(name);
    }
    if (model_default && *model_default == current) return std::string(kDefaultProfileName);
    return std::nullopt;
}

void without_default_profile(std::vector<std::string>& target, std::vector<std::string> source) {
    for (std::string& name : source)
        if (name != kDefaultProfileName) target.push_back(std::move(name));
}

} // namespace tessard::device
