// The file layer: path texts handed to the library, bounded reads, and
// atomic, durable replacement of a file's content.
//
// A path text "X:\dir\name" (drive letter, colon, backslash or slash
// separators) names a file under the drives root: drive X becomes the folder
// drives_root()/x (letter in lower case). Empty, "." and ".." components are
// refused, so such a text never leaves its drive's folder. Any other text is
// a host path and is used as it stands.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/code.h"
#include "core/secret.h"

namespace corvsec::files {

// The library's per-user data folder: $XDG_DATA_HOME/corvsec when that is an
// absolute path, else $HOME/.local/share/corvsec, else the same under the
// account's home folder, else a folder under the temporary directory named for
// the user id. Never the filesystem root.
std::filesystem::path user_data_dir();

// The user's configuration folder: $XDG_CONFIG_HOME when that is an absolute
// path, else $HOME/.config, else the same under the account's home folder;
// empty when there is none.
std::filesystem::path user_config_home();

// CORVSEC_DRIVES when set and not empty, else $XDG_DATA_HOME/corvsec/drives,
// else $HOME/.local/share/corvsec/drives.
std::filesystem::path drives_root();

// bad_argument for an empty text, an embedded NUL, or a drive path with a
// refused component.
Code resolve_path(std::string_view text, std::filesystem::path &out);

inline constexpr std::size_t kChunkSize = 64 * 1024;

class FileReader {
public:
    static Code open(const std::filesystem::path &path, std::unique_ptr<FileReader> &out);
    virtual ~FileReader() = default;
    // Reads up to buffer.size() bytes; got == 0 at the end of the file.
    virtual Code read(MutableByteView buffer, std::size_t &got) = 0;
    virtual std::uint64_t size() const = 0;  // size when opened
};

// Writes to a temporary file beside the target; commit() flushes it to disk,
// renames it over the target and syncs the folder. Without commit() the
// temporary file is removed and the target keeps its previous content.
class AtomicWriter {
public:
    // Creates missing parent folders of a drive path's target.
    static Code create(const std::filesystem::path &target, std::unique_ptr<AtomicWriter> &out);
    virtual ~AtomicWriter() = default;
    virtual Code write(ByteView data) = 0;
    virtual Code commit() = 0;
};

// Whole-file helpers for small files (the key store's own files).
// file_error when the file cannot be read or holds more than max_size bytes.
Code read_small_file(const std::filesystem::path &path, std::size_t max_size, Bytes &out);
// The same, telling why a read failed.
enum class FileProblem { none, missing, too_large, unreadable };
Code read_small_file(const std::filesystem::path &path, std::size_t max_size, Bytes &out,
                     FileProblem &problem);
Code write_file_atomic(const std::filesystem::path &path, ByteView data);

}  // namespace corvsec::files
