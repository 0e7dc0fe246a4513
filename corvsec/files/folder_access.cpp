// Opening beneath a folder without following links, and making folders that
// are the caller's alone.
#include "files/folder_access.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "core/failure.h"
#include "files/test_seams.h"

namespace corvsec::files {
namespace detail {
namespace {

namespace fs = std::filesystem;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// True when `name` in the folder `at` is a symbolic link; errno is kept.
bool is_link_at(int at, const std::string &name) {
    const int saved = errno;
    struct stat info {};
    const bool link = ::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
    errno = saved;
    return link;
}

// One component below `at`, never through a link.
Code open_component(int at, const std::string &name, int flags, Descriptor &out) {
    const int fd = ::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        out.reset(fd);
        return Code::ok;
    }
    if (errno == ELOOP || ((errno == ENOTDIR || errno == ENXIO) && is_link_at(at, name))) return Code::link_refused;
    return Code::file_error;
}

// Makes the folder `name` below `at`, 0700 whatever the umask, and opens it.
// A folder that appeared between the caller's look and the mkdirat was made
// by someone else in the meantime: it is taken only when it is private.
Code make_folder_at(int at, const std::string &name, Descriptor &out) {
    const bool made = ::mkdirat(at, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return Code::file_error;
    Descriptor folder;
    if (Code code = open_component(at, name, kFolderFlags, folder); code != Code::ok)
        return code == Code::link_refused && !made ? Code::folder_not_private : code;
    if (made && ::fchmod(folder.get(), 0700) != 0) return Code::file_error;
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) return Code::file_error;
    CORVSEC_TRY(require_private_folder(info));
    out = std::move(folder);
    return Code::ok;
}

Code walk_components(int anchor, const std::vector<std::string> &names, int flags, bool make_folders,
                     Descriptor &out) {
    if (names.empty()) return Code::file_error;
    Descriptor current;
    int at = anchor;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        Descriptor next;
        Code code = open_component(at, names[i], kFolderFlags, next);
        if (code == Code::file_error && errno == ENOENT && make_folders) code = make_folder_at(at, names[i], next);
        if (code != Code::ok) return code;
        current = std::move(next);
        at = current.get();
    }
    Code code = open_component(at, names.back(), flags, out);
    if (code == Code::file_error && errno == ENOENT && make_folders && (flags & O_DIRECTORY) != 0)
        code = make_folder_at(at, names.back(), out);
    return code;
}

}  // namespace

Code record_open_failure(Code code) {
    switch (code) {
        case Code::ok: return code;
        case Code::link_refused: return CORVSEC_FAIL(code, "a symbolic link lies on the way to the file");
        case Code::folder_not_private: return CORVSEC_FAIL(code, "a folder on the way is not the caller's alone");
        case Code::bad_argument: return CORVSEC_FAIL(code, "the path names no file");
        default: return CORVSEC_FAIL(code, "cannot open or make a folder or file on the way");
    }
}

std::vector<std::string> components_of(const fs::path &relative) {
    std::vector<std::string> names;
    for (const fs::path &part : relative)
        if (!part.empty()) names.push_back(part.string());
    return names;
}

Code open_beneath(int anchor, const fs::path &relative, int flags, Descriptor &out) {
    const std::vector<std::string> names = components_of(relative);
    if (names.empty()) return Code::file_error;
    if (!component_walk_forced()) {
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        const long fd = ::syscall(SYS_openat2, anchor, relative.c_str(), &how, sizeof how);
        if (fd >= 0) {
            out.reset(static_cast<int>(fd));
            return Code::ok;
        }
        // EXDEV: the path would leave the anchor, which only a link can do.
        if (errno == ELOOP || errno == EXDEV) return Code::link_refused;
        // ENOTDIR: a link where a folder is wanted, or a file; the walk
        // tells which. The others: no openat2 in this kernel or sandbox.
        if (errno != ENOTDIR && errno != ENOSYS && errno != EINVAL && errno != E2BIG && errno != EPERM)
            return Code::file_error;
    }
    return walk_components(anchor, names, flags, false, out);
}

Code open_or_make_folder_beneath(int anchor, const fs::path &relative, Descriptor &out) {
    Code code = open_beneath(anchor, relative, kFolderFlags, out);
    if (code != Code::file_error || errno != ENOENT) return code;
    return walk_components(anchor, components_of(relative), kFolderFlags, true, out);
}

Code make_missing_folders(const fs::path &path, Descriptor *out) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error).lexically_normal();
    if (error) return Code::file_error;
    Descriptor current(::open("/", kFolderFlags));
    if (!current.valid()) return Code::file_error;
    // Folders that exist are taken as they stand (links followed, as for any
    // host path), except below a folder others may write (the temporary
    // directory): there a link is refused and the folder must be the
    // caller's, or another account could swap it for one of its own. Only
    // the folders made here are made private.
    for (const fs::path &part : absolute.relative_path()) {
        if (part.empty()) continue;
        const std::string name = part.string();
        struct stat above {};
        if (::fstat(current.get(), &above) != 0) return Code::file_error;
        const bool shared = (above.st_mode & S_IWOTH) != 0 || (above.st_uid != ::geteuid() && (above.st_mode & S_IWGRP) != 0);
        Descriptor next(::openat(current.get(), name.c_str(), kFolderFlags | (shared ? O_NOFOLLOW : 0)));
        if (!next.valid()) {
            if (shared && (errno == ELOOP || errno == ENOTDIR)) return Code::folder_not_private;
            if (errno != ENOENT) return Code::file_error;
            CORVSEC_TRY(make_folder_at(current.get(), name, next));
        } else if (shared && !is_callers_folder(next.get())) {
            return Code::folder_not_private;
        }
        current = std::move(next);
    }
    if (!is_callers_folder(current.get())) return Code::folder_not_private;
    if (out != nullptr) *out = std::move(current);
    return Code::ok;
}

Code require_private_folder(const struct stat &info) {
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700)
        return Code::folder_not_private;
    return Code::ok;
}

bool descriptor_path(int fd, std::string &out) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buffer[PATH_MAX];
    const ssize_t size = ::readlink(link, buffer, sizeof buffer);
    if (size <= 0 || static_cast<std::size_t>(size) >= sizeof buffer || buffer[0] != '/') return false;
    out.assign(buffer, static_cast<std::size_t>(size));
    return true;
}

}  // namespace detail

bool is_callers_folder(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace corvsec::files
