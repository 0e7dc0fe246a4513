// Whether a file operand reaches a protected place: by its real path (every
// link resolved) and, for a file that exists, by its identity, so that a
// hard link elsewhere is told too.
#include <sys/stat.h>

#include <string>
#include <system_error>

#include "files/folder_access.h"

namespace corvsec::files::detail {
namespace {

namespace fs = std::filesystem;

// Absolute, with every link of the part that exists resolved, and without a
// trailing separator.
fs::path real_or_normal(const fs::path &path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) absolute = path;
    fs::path real = fs::weakly_canonical(absolute, error);
    if (error) real = absolute.lexically_normal();
    if (!real.has_filename() && real.has_relative_path()) real = real.parent_path();
    return real;
}

bool lies_under(const fs::path &path, const fs::path &folder) {
    auto at = path.begin();
    for (const fs::path &part : folder) {
        if (part.empty()) continue;
        if (at == path.end() || *at != part) return false;
        ++at;
    }
    return true;
}

bool ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool same_file(const fs::path &path, const struct stat &identity) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && info.st_dev == identity.st_dev && info.st_ino == identity.st_ino;
}

// True when an entry of `folder` whose name ends in `suffix` is that file.
bool folder_holds(const fs::path &folder, const std::string &suffix, const struct stat &identity) {
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        if (ends_with(entry->path().filename().string(), suffix) && same_file(entry->path(), identity))
            return true;
    return false;
}

}  // namespace

Code refuse_protected(const ProtectedPlaces &places, const fs::path &where, const struct stat *identity) {
    const fs::path real = real_or_normal(where);
    // A file with one name is told by its real path alone; only one with
    // more names (hard links) is looked for by identity.
    if (identity != nullptr && identity->st_nlink < 2) identity = nullptr;
    for (const fs::path &folder : places.folders) {
        const fs::path protected_folder = real_or_normal(folder);
        if (lies_under(real, protected_folder)) return Code::protected_file;
        if (identity != nullptr &&
            (same_file(protected_folder, *identity) || folder_holds(protected_folder, "", *identity)))
            return Code::protected_file;
    }
    for (const fs::path &file : places.files) {
        if (real == real_or_normal(file)) return Code::protected_file;
        if (identity != nullptr && same_file(file, *identity)) return Code::protected_file;
    }
    for (const ProtectedPlaces::NamePattern &pattern : places.patterns) {
        const fs::path folder = real_or_normal(pattern.folder);
        if (real.parent_path() == folder && ends_with(real.filename().string(), pattern.suffix))
            return Code::protected_file;
        if (identity != nullptr && folder_holds(folder, pattern.suffix, *identity)) return Code::protected_file;
    }
    return Code::ok;
}

}  // namespace corvsec::files::detail
