// Places a file operand must never reach, and the check that tells whether a
// file lies in one.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/code.h"
#include "core/descriptor.h"

namespace corvsec::files {

// Places a file operand handed to the library must never reach: folders
// (every file in them, and every folder beneath them), single files, and
// names ending in a suffix directly inside a folder. A place named by a path
// is looked up by the kernel at each check, links followed, and compared by
// identity (device and inode), never by path text: a link, "..", a second
// mount or a hard link leads to the same identity. A place held by a
// descriptor (an open device's own folder) is the folder it was opened as,
// whatever its path names now.
struct ProtectedPlaces {
    struct NamePattern {
        std::filesystem::path folder;
        std::string suffix;
    };
    struct HeldPattern {
        Descriptor folder;
        std::string suffix;
    };
    std::vector<std::filesystem::path> folders;
    std::vector<std::filesystem::path> files;
    std::vector<NamePattern> patterns;
    std::vector<Descriptor> held_folders;
    std::vector<HeldPattern> held_patterns;
};

// True when the real path `path` is the folder `folder` or lies beneath it;
// both real: absolute, normal, every link resolved.
bool lies_under(std::string_view path, std::string_view folder);
// True when `path` is `folder` or lies beneath it, both made real first
// (absolute, the links of the part that exists resolved); true as well when
// either cannot be made real, so that a caller refusing on true refuses what
// it cannot tell.
bool may_lie_under(const std::filesystem::path &path, const std::filesystem::path &folder);

namespace detail {

// protected_file when the opened file `file` (its status) is one of the
// protected files or lies in a protected folder, or when `folder` (the
// descriptor of the folder it was opened in, or -1) lies in one; also when a
// protected place exists but cannot be examined (a folder that cannot be
// listed), since what it holds cannot be told.
Code refuse_protected_file(const ProtectedPlaces &places, const struct stat &file, int folder);

// The same for an output named `name` in the folder `folder`: refused when
// that folder lies in a protected folder, when the name is a protected
// pattern's in its folder, or when what the name reaches now (`existing`,
// null for nothing) is a protected file.
Code refuse_protected_output(const ProtectedPlaces &places, int folder, const std::string &name,
                             const struct stat *existing);

}  // namespace detail
}  // namespace corvsec::files
