// Whether a file operand reaches a protected place. The operand's real path
// comes from the kernel (the caller hands it in resolved); a protected place
// is resolved by the kernel too, at each call, so that a link changed
// between calls is seen: one O_PATH open named through /proc for a folder,
// one stat for a single file. A file with more than one name (hard links)
// is also looked for by identity in the protected folders.
#include "files/protected_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/failure.h"
#include "files/folder_access.h"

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

std::string parent_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool same_file(const char *path, const struct stat &identity) {
    struct stat info {};
    return ::stat(path, &info) == 0 && info.st_dev == identity.st_dev && info.st_ino == identity.st_ino;
}

// True when an entry of `folder` whose name ends in `suffix` is that file.
bool folder_holds(const std::string &folder, const std::string &suffix, const struct stat &identity) {
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        if (ends_with(entry->path().filename().string(), suffix) && same_file(entry->path().c_str(), identity))
            return true;
    return false;
}

// Where a protected path leads now. `absent` when it does not exist, so
// that nothing can lie in it: an operand exists, or its folder does.
struct Place {
    bool absent = false;
    std::string real;
};

Place place_of(const fs::path &path) {
    Place place;
    Descriptor fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (fd.valid() && descriptor_path(fd.get(), place.real)) return place;
    if (!fd.valid() && (errno == ENOENT || errno == ENOTDIR)) {
        place.absent = true;
        return place;
    }
    place.real = real_or_normal(path).string();  // the kernel does not tell: resolved by hand
    return place;
}

Code refused() { return CORVSEC_FAIL(Code::protected_file, "the file lies in a protected place"); }

}  // namespace

fs::path real_or_normal(const fs::path &path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) absolute = path;
    fs::path real = fs::weakly_canonical(absolute, error);
    if (error) real = absolute.lexically_normal();
    if (!real.has_filename() && real.has_relative_path()) real = real.parent_path();
    return real;
}

Code refuse_protected(const ProtectedPlaces &places, const std::string &real, const struct stat *identity) {
    const std::string name = name_of(real);
    // By identity, a file that exists is told from a single protected file
    // whatever its name; one with other names is also looked for in the
    // protected folders.
    const struct stat *linked = identity != nullptr && identity->st_nlink > 1 ? identity : nullptr;
    for (const fs::path &folder : places.folders) {
        const Place place = place_of(folder);
        if (place.absent) continue;
        if (lies_under(real, place.real)) return refused();
        if (linked != nullptr && (same_file(place.real.c_str(), *linked) || folder_holds(place.real, "", *linked)))
            return refused();
    }
    for (const fs::path &file : places.files) {
        if (identity != nullptr) {
            if (same_file(file.c_str(), *identity)) return refused();
        } else if (name == file.filename().string()) {
            // A file yet to be made: by the place the protected one would have.
            const Place folder = place_of(file.parent_path().empty() ? fs::path(".") : file.parent_path());
            if (!folder.absent && parent_of(real) == folder.real) return refused();
        }
    }
    for (const ProtectedPlaces::NamePattern &pattern : places.patterns) {
        const bool named_so = ends_with(name, pattern.suffix);
        if (!named_so && linked == nullptr) continue;
        const Place folder = place_of(pattern.folder);
        if (folder.absent) continue;
        if (named_so && parent_of(real) == folder.real) return refused();
        if (linked != nullptr && folder_holds(folder.real, pattern.suffix, *linked)) return refused();
    }
    return Code::ok;
}

}  // namespace detail
}  // namespace corvsec::files
