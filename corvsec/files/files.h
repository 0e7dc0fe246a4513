// The file layer: path texts handed to the library, bounded reads, and
// atomic, durable replacement of a file's content.
//
// A path text "X:\dir\name" (drive letter, colon, backslash or slash
// separators) names a file under the drives root: drive X becomes the folder
// drives_root()/x (letter in lower case). Empty, "." and ".." components are
// refused, and such a file is opened beneath the drives root without
// following any symbolic link, so it never leaves its drive's folder. Any
// other text is a host path and is used as it stands.
//
// Folders the library makes are 0700 and the caller's (the effective user);
// a file it makes is 0600. A write goes through an unnamed file that gets its
// name only once it is complete and flushed, so no partial file is ever seen
// under a name, not even after a crash.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/code.h"
#include "core/descriptor.h"
#include "core/secret.h"
#include "files/protected_files.h"

namespace corvsec::files {

// The library's per-user data folder: $XDG_DATA_HOME/corvsec when that is an
// absolute path, else $HOME/.local/share/corvsec, else the same under the
// account's home folder, else a folder under the temporary directory named for
// the user id. Never the filesystem root. Empty when it is that temporary
// folder and the folder exists without being the caller's alone (a real
// folder owned by the effective user, mode 0700): another account could read
// or plant what the library keeps there.
std::filesystem::path user_data_dir();

// The user's configuration folder: $XDG_CONFIG_HOME when that is an absolute
// path, else $HOME/.config, else the same under the account's home folder;
// empty when there is none.
std::filesystem::path user_config_home();

// CORVSEC_DRIVES when set and not empty, else user_data_dir()/drives; empty
// when user_data_dir() is.
std::filesystem::path drives_root();

// A path text once resolved. For a drive text it carries the drives folder
// and the path below it, worked out once here: the reader and the writer open
// the file beneath that folder and never look at the environment again.
struct ResolvedPath {
    std::filesystem::path path;         // where the text leads
    bool drive = false;                 // a drive-letter text
    std::filesystem::path drives_root;  // drive text: the drives folder
    std::filesystem::path beneath;      // drive text: "x/dir/name", below drives_root
};

// bad_argument for an empty text, an embedded NUL, or a drive path with a
// refused component; folder_not_private for a drive text when there is no
// private data folder (user_data_dir() is empty and CORVSEC_DRIVES unset).
Code resolve_path(std::string_view text, ResolvedPath &out);
// The same, giving only where the text leads.
Code resolve_path(std::string_view text, std::filesystem::path &out);

inline constexpr std::size_t kChunkSize = 64 * 1024;

// Whole-file helpers for small files (the key store's own files). What a
// read answers when the file does not exist, or holds more than max_size
// bytes; any other failure to read it is file_error. A missing file with
// `missing` ok reads as no bytes.
struct SmallFileCodes {
    Code missing = Code::file_error;
    Code too_large = Code::file_error;
    // Reasons that name the file for the failure record (fixed texts); the
    // file layer's own when null.
    const char *missing_reason = nullptr;
    const char *too_large_reason = nullptr;
};
Code read_small_file(const std::filesystem::path &path, std::size_t max_size, Bytes &out, SmallFileCodes codes = {});

// A regular file open for reading. Move-only; closed with the object.
class FileReader {
public:
    FileReader() = default;  // none open
    static Code open(const std::filesystem::path &path, FileReader &out);
    // A file operand: a drive text opened beneath its drives folder
    // (link_refused for a link on the way), a host path as it stands;
    // protected_file when the file opened lies in one of `places`.
    static Code open(const ResolvedPath &path, const ProtectedPlaces &places, FileReader &out);

    bool is_open() const { return file_.valid(); }
    // Reads up to buffer.size() bytes; got == 0 at the end of the file.
    Code read(MutableByteView buffer, std::size_t &got);
    std::uint64_t size() const { return size_; }  // size when opened

private:
    FileReader(Descriptor file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
    friend Code read_small_file(const std::filesystem::path &, std::size_t, Bytes &, SmallFileCodes);

    Descriptor file_;
    std::uint64_t size_ = 0;
};

// Writes to an unnamed file in the target's folder (O_TMPFILE); commit()
// flushes it to disk, gives it the target's name (linkat for a new target; a
// temporary name, then renameat over an existing one) and flushes the folder.
// Where the file system has no unnamed files, a named temporary
// ".<target name>.corvsec-tmp-NNNNNN" (NNNNNN the first of a few numbered
// slots no living writer holds) beside the target is written and
// renamed instead. Each temporary is locked (flock) while its writer lives;
// creating a writer removes the unlocked, stale temporaries a killed writer
// of the same target left. An unnamed file is only ever named once whole and
// flushed: a crash between its temporary name and the rename leaves the
// whole new content under that name, until the next write. Without commit()
// the target keeps its previous content and no temporary stays.
//
// A new target is 0600; a replaced one keeps its permission bits only when it
// is a regular file owned by the caller, else it becomes 0600 too.
//
// Move-only; destroying a writer that was not committed discards what it wrote.
class AtomicWriter {
public:
    AtomicWriter() = default;  // none open
    // The target's folder must exist (host path).
    static Code create(const std::filesystem::path &target, AtomicWriter &out);
    // A file operand: a drive text's missing folders are made (0700) and it
    // is written beneath its drives folder without following links
    // (link_refused); a host path's folder must exist. protected_file when
    // the target lies in one of `places`, with `places` null: no such check.
    static Code create(const ResolvedPath &target, const ProtectedPlaces *places, AtomicWriter &out);
    ~AtomicWriter();
    AtomicWriter(AtomicWriter &&other) noexcept;
    AtomicWriter &operator=(AtomicWriter &&other) noexcept;

    // True from create() on, committed or not.
    bool is_open() const { return folder_.valid(); }
    Code write(ByteView data);
    Code commit();

private:
    AtomicWriter(Descriptor folder, std::string name, std::string prefix, bool replaces);
    Code open(mode_t mode);
    Code name_file();
    // Removes the temporary's name, if it has one.
    void discard() noexcept;

    Descriptor folder_;
    std::string name_;
    std::string prefix_;
    Descriptor file_;
    bool replaces_ = false;  // something stood at the name when the writer was made
    std::string temporary_;  // the temporary's name while it has one
    bool failed_ = false;
};

Code write_file_atomic(const std::filesystem::path &path, ByteView data);

// True when the folder open at `fd` is a real folder owned by the effective
// user that neither its group nor others may write: a folder the library
// uses, made by it or not, must be one (folder_not_private otherwise).
bool is_callers_folder(int fd);

// Makes the folders of `path` that are missing, each 0700 and checked to be
// the caller's (folder_not_private otherwise); folders that exist are taken
// as they stand.
Code make_private_folders(const std::filesystem::path &path);

}  // namespace corvsec::files
