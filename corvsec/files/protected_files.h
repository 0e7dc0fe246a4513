// Places a file operand must never reach, and the check that tells whether a
// file lies in one.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/code.h"

namespace corvsec::files {

// Places a file operand handed to the library must never reach, whatever
// links lead there: a folder and all beneath it, single files, and names
// ending in a suffix directly inside a folder. Hard links are told by the
// file's identity (device and inode).
struct ProtectedPlaces {
    struct NamePattern {
        std::filesystem::path folder;
        std::string suffix;
    };
    std::vector<std::filesystem::path> folders;
    std::vector<std::filesystem::path> files;
    std::vector<NamePattern> patterns;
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

// protected_file when the file at `real` (a real path: absolute, every link
// resolved) lies in one of `places`. `identity` is the file's own status when
// it exists (links followed), null for a file yet to be made.
Code refuse_protected(const ProtectedPlaces &places, const std::string &real, const struct stat *identity);

// `path` absolute, with every link of the part that exists resolved, and
// without a trailing separator: the real path worked out by hand, for when
// the kernel does not tell.
std::filesystem::path real_or_normal(const std::filesystem::path &path);

}  // namespace detail
}  // namespace corvsec::files
