// Files and folders by descriptor: opening beneath a folder without following
// links, making the library's own folders, and telling where an open
// descriptor lies. Inside the file layer only.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/code.h"
#include "core/descriptor.h"
#include "files/files.h"

namespace corvsec::files::detail {

// The components of a relative path, each a real name.
std::vector<std::string> components_of(const std::filesystem::path &relative);

// Opens `relative` (real names only) below the folder `anchor` without
// following any symbolic link: openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, or, where the kernel has no openat2, component by
// component with O_NOFOLLOW. link_refused when a component is a link;
// file_error for anything else, with errno kept for the caller.
Code open_beneath(int anchor, const std::filesystem::path &relative, int flags, Descriptor &out);

// Records why opening or making a file or folder by the functions above
// failed, for a caller that gives up on it (they record nothing themselves,
// as some callers go on another way); answers `code`.
Code record_open_failure(Code code);

// Opens the folder `relative` below `anchor` in the same way, making the
// folders that are missing (0700, see make_folder_at).
Code open_or_make_folder_beneath(int anchor, const std::filesystem::path &relative, Descriptor &out);

// Makes the folders of the absolute `path` that are missing, each as
// make_folder_at does; opens the last one into `out` when given.
Code make_missing_folders(const std::filesystem::path &path, Descriptor *out = nullptr);

// folder_not_private unless the folder is a real folder owned by the
// effective user with mode 0700 exactly.
Code require_private_folder(const struct stat &info);

// The path an open descriptor lies at, from /proc/self/fd; false when the
// kernel does not tell.
bool descriptor_path(int fd, std::string &out);

// $TMPDIR/corvsec-<uid>, the data folder of last resort; empty when it
// exists and is not the caller's alone.
std::filesystem::path temporary_user_folder();

}  // namespace corvsec::files::detail
