// Whether a file operand reaches a protected place, by identity. At each
// check every protected place is looked up anew by the kernel (a store's
// files are replaced by rename, so their identities change): a folder is
// opened and listed, a single file is stat'ed, a pattern's folder is listed
// for the names it covers. An operand is then compared by device and inode
// with what was found, and the folder it is opened in is walked up through
// ".." to the root, so that a folder beneath a protected one is told too.
#include "files/protected_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/failure.h"

namespace corvsec::files {

namespace fs = std::filesystem;

// Real paths are absolute and normal: `path` lies under `folder` when it is
// the folder or continues it after a separator.
bool lies_under(std::string_view path, std::string_view folder) {
    if (folder == "/") return true;
    return path.substr(0, folder.size()) == folder && (path.size() == folder.size() || path[folder.size()] == '/');
}

namespace {

// `path` made real, without a trailing separator; false when it cannot be.
bool make_real(const fs::path &path, std::string &real) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return false;
    fs::path made = fs::weakly_canonical(absolute, error);
    if (error) return false;
    if (!made.has_filename() && made.has_relative_path()) made = made.parent_path();
    real = made.string();
    return true;
}

}  // namespace

bool may_lie_under(const fs::path &path, const fs::path &folder) {
    std::string real_path, real_folder;
    if (!make_real(path, real_path) || !make_real(folder, real_folder)) return true;  // cannot tell: refuse
    return lies_under(real_path, real_folder);
}

namespace detail {
namespace {

struct Identity {
    dev_t device;
    ino_t inode;
};

bool same(const Identity &identity, const struct stat &info) {
    return identity.device == info.st_dev && identity.inode == info.st_ino;
}

bool ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What the protected places hold at the time of the check.
struct Examined {
    std::vector<Identity> folders;  // nothing may lie in or beneath these
    std::vector<Identity> files;
    struct Pattern {
        Identity folder;
        std::string suffix;
    };
    std::vector<Pattern> patterns;
    bool unexamined = false;  // a place exists but could not be looked into

    void add(std::vector<Identity> &to, const struct stat &info) { to.push_back({info.st_dev, info.st_ino}); }

    // The entries of the folder at `fd` whose names end in `suffix` ("" for
    // all), by identity: both the entry itself and, for a link, what it
    // leads to.
    void list(int fd, const std::string &suffix) {
        const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR *dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
        if (dir == nullptr) {
            if (copy >= 0) ::close(copy);
            unexamined = true;
            return;
        }
        errno = 0;
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || !ends_with(name, suffix)) continue;
            struct stat info {};
            if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) add(S_ISDIR(info.st_mode) ? folders : files, info);
            if (S_ISLNK(info.st_mode) && ::fstatat(fd, name.c_str(), &info, 0) == 0) add(files, info);
            errno = 0;
        }
        if (errno != 0) unexamined = true;
        ::closedir(dir);
    }

    void folder(int fd) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            unexamined = true;
            return;
        }
        add(folders, info);
        list(fd, "");
    }

    void pattern(int fd, const std::string &suffix) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            unexamined = true;
            return;
        }
        patterns.push_back({{info.st_dev, info.st_ino}, suffix});
        list(fd, suffix);
    }

    // Opens a folder named by a path; false when there is none (nothing can
    // lie in it), or when it cannot be opened (then unexamined).
    bool open_folder(const fs::path &path, Descriptor &fd) {
        fd.reset(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.valid()) return true;
        if (errno != ENOENT && errno != ENOTDIR) unexamined = true;
        return false;
    }
};

Examined examine(const ProtectedPlaces &places) {
    Examined found;
    for (const fs::path &path : places.folders) {
        Descriptor fd;
        if (found.open_folder(path, fd)) found.folder(fd.get());
    }
    for (const Descriptor &fd : places.held_folders) found.folder(fd.get());
    for (const fs::path &path : places.files) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) found.add(found.files, info);
        else if (errno != ENOENT && errno != ENOTDIR) found.unexamined = true;
    }
    for (const ProtectedPlaces::NamePattern &pattern : places.patterns) {
        Descriptor fd;
        if (found.open_folder(pattern.folder, fd)) found.pattern(fd.get(), pattern.suffix);
    }
    for (const ProtectedPlaces::HeldPattern &pattern : places.held_patterns) found.pattern(pattern.folder.get(), pattern.suffix);
    return found;
}

bool is_one_of(const std::vector<Identity> &identities, const struct stat &info) {
    for (const Identity &identity : identities)
        if (same(identity, info)) return true;
    return false;
}

Code refused() { return CORVSEC_FAIL(Code::protected_file, "the file lies in a protected place"); }

// True when the folder at `fd`, or one above it, is a protected folder;
// false also when the walk up cannot go on (then `lost`).
bool lies_in_protected_folder(const Examined &found, int fd, bool &lost) {
    Descriptor current(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!current.valid() || ::fstat(current.get(), &info) != 0) {
        lost = true;
        return false;
    }
    // A few thousand levels at most: a path is at most PATH_MAX long.
    for (int depth = 0; depth < 4096; ++depth) {
        if (is_one_of(found.folders, info)) return true;
        Descriptor parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!parent.valid() || ::fstat(parent.get(), &above) != 0) {
            lost = true;
            return false;
        }
        if (above.st_dev == info.st_dev && above.st_ino == info.st_ino) return false;  // the root
        current = std::move(parent);
        info = above;
    }
    lost = true;
    return false;
}

Code refuse_folder(const Examined &found, int folder) {
    if (found.unexamined)
        return CORVSEC_FAIL(Code::protected_file, "a protected place cannot be examined, so no file operand is taken");
    if (folder < 0) return Code::ok;
    bool lost = false;
    if (lies_in_protected_folder(found, folder, lost)) return refused();
    if (lost) return CORVSEC_FAIL(Code::protected_file, "the folders above the file cannot be examined");
    return Code::ok;
}

}  // namespace

Code refuse_protected_file(const ProtectedPlaces &places, const struct stat &file, int folder) {
    const Examined found = examine(places);
    CORVSEC_TRY(refuse_folder(found, folder));
    if (is_one_of(found.files, file) || is_one_of(found.folders, file)) return refused();
    return Code::ok;
}

Code refuse_protected_output(const ProtectedPlaces &places, int folder, const std::string &name,
                             const struct stat *existing) {
    const Examined found = examine(places);
    CORVSEC_TRY(refuse_folder(found, folder));
    struct stat info {};
    if (::fstat(folder, &info) != 0) return CORVSEC_FAIL(Code::protected_file, "the output's folder cannot be examined");
    for (const Examined::Pattern &pattern : found.patterns)
        if (same(pattern.folder, info) && ends_with(name, pattern.suffix)) return refused();
    if (existing != nullptr && (is_one_of(found.files, *existing) || is_one_of(found.folders, *existing)))
        return refused();
    return Code::ok;
}

}  // namespace detail
}  // namespace corvsec::files
