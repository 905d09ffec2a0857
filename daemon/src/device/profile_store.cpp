#include "daemon/src/device/profile_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "daemon/src/device/profile_toml.h"
#include "platform/write_all.h"

#if defined(_WIN32)
#include <windows.h>

#include <fstream>
#include <iterator>
#else
#include <fcntl.h>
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

Result<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_error(errno);
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            int err = errno;
            ::close(fd);
            return errno_error(err);
        }
    }
    ::close(fd);
    return out;
}

// Writes `text` to a fresh temporary file in `dir` and renames it over `target`. The temporary
// name never ends in ".toml", so listing never shows it; on any failure it is removed again.
Status replace_file(const fs::path& dir, const fs::path& target, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir / (".profile-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp");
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
    if (::fsync(fd) != 0) return fail(errno);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return fail(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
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

Result<std::string> read_file(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return code_error(std::make_error_code(std::errc::is_a_directory));
    std::ifstream in(path, std::ios::binary);
    if (!in) return code_error(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return code_error(std::make_error_code(std::errc::io_error));
    return out;
}

Status replace_file(const fs::path& dir, const fs::path& target, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    fs::path tmp = dir / (".profile-" + std::to_string(::GetCurrentProcessId()) + "-" +
                          std::to_string(counter++) + ".tmp");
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

ProfileStore::ProfileStore(fs::path root) : root_(std::move(root)) {}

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
    auto text = read_file(root_ / utf8_path(model_id) / utf8_path(std::string(name) + std::string(kExtension)));
    if (!text) return std::move(text).error();
    if (!valid_utf8(*text)) return Error("the profile file is not valid UTF-8 text");
    return config_from_toml(*text);
}

Status ProfileStore::save(std::string_view model_id, std::string_view name, const DeviceConfig& config) const {
    if (!valid_model_id(model_id)) return invalid_model_id();
    if (!valid_profile_name(name)) return invalid_profile_name();
    const fs::path dir = root_ / utf8_path(model_id);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return code_error(ec);
    const std::string text = config_to_toml(config);
    return replace_file(dir, dir / utf8_path(std::string(name) + std::string(kExtension)), text);
}

Status ProfileStore::remove(std::string_view model_id, std::string_view name) const {
    if (!valid_model_id(model_id)) return invalid_model_id();
    if (!valid_profile_name(name)) return invalid_profile_name();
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
