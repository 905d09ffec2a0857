// File-system steps of the run: paths beside the target, removal, renames, staging cleanup.
#include "updater/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace tessard::updater {

std::filesystem::path append_suffix(const std::filesystem::path& path, std::string_view suffix) {
    std::string text = path.native();
    text.append(suffix);
    return std::filesystem::path(std::move(text));
}

namespace {

// Empties the folder open at dir_fd and closes it. Every entry is looked at without following
// links and through the folder's descriptor, so a link swapped in meanwhile cannot lead the
// removal outside.
int remove_contents(int dir_fd) {
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        int e = errno;
        ::close(dir_fd);
        return e;
    }
    int first_error = 0;
    while (true) {
        errno = 0;
        struct dirent* ent = ::readdir(dir);
        if (!ent) {
            if (errno != 0 && first_error == 0) first_error = errno;
            break;
        }
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT && first_error == 0) first_error = errno;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(dir_fd, ent->d_name,
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                if (errno != ENOENT && first_error == 0) first_error = errno;
                continue;
            }
            int e = remove_contents(sub);
            if (e != 0 && first_error == 0) first_error = e;
            if (::unlinkat(dir_fd, ent->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT &&
                first_error == 0)
                first_error = errno;
        } else if (::unlinkat(dir_fd, ent->d_name, 0) != 0 && errno != ENOENT &&
                   first_error == 0) {
            first_error = errno;
        }
    }
    ::closedir(dir);
    return first_error;
}

} // namespace

Status remove_path(const std::filesystem::path& path) {
    const char* p = path.c_str();
    struct stat st;
    if (::lstat(p, &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return platform::last_os_error();
    }
    if (!S_ISDIR(st.st_mode)) {
        // A file, or a link (to a folder too): the link goes, its target stays.
        if (::unlink(p) != 0 && errno != ENOENT) return platform::last_os_error();
        return {};
    }
    int fd = ::open(p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        return platform::last_os_error();
    }
    int e = remove_contents(fd);
    if (::rmdir(p) != 0 && errno != ENOENT) return platform::last_os_error();
    if (e != 0) return platform::os_error(e);
    return {};
}

Status rename_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                    UpdaterContext& ctx) {
    int tries = ctx.limits.rename_tries < 1 ? 1 : ctx.limits.rename_tries;
    int last = 0;
    for (int i = 0; i < tries; ++i) {
        if (i > 0) ctx.clock->sleep(ctx.limits.rename_pause);
        if (::rename(from.c_str(), to.c_str()) == 0) return {};
        last = errno;
    }
    return platform::os_error(last);
}

namespace {

// The path's text read lexically: trailing separators and "." names do not count.
std::string normalized(std::string s) {
    while (true) {
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        if (s.size() >= 2 && s.ends_with("/.")) {
            s.resize(s.size() - 2);
            continue;
        }
        return s;
    }
}

std::string last_name(const std::string& path) {
    std::string s = normalized(path);
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

// The folder that holds the path's last name, or nothing when the path names no such folder.
std::optional<std::string> parent_of(const std::string& text) {
    std::string s = normalized(text);
    if (s.empty() || s == "/" || s == "." || s == "..") return std::nullopt;
    size_t slash = s.rfind('/');
    if (slash == std::string::npos) return std::nullopt; // a bare name: no folder above it here
    // "x/.." names x's parent, not the folder that holds the release.
    if (s.compare(slash + 1, std::string::npos, "..") == 0) return std::nullopt;
    if (slash == 0) return std::string(1, '/');
    return s.substr(0, slash);
}

} // namespace

Status cleanup_staging(const std::filesystem::path& source) {
    auto parent = parent_of(source.native());
    if (!parent) return {};
    if (last_name(*parent) != ".quendral-update") return {};
    return remove_path(*parent);
}

} // namespace tessard::updater
