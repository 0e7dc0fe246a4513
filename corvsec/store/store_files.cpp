// The key store's files on disk.
#include "store/store_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/descriptor.h"
#include "core/failure.h"
#include "files/files.h"

namespace corvsec::store {
namespace {

namespace fs = std::filesystem;

// `missing` and `too_large` name the file: reasons are fixed texts.
struct StoreFile {
    const char *name;
    std::size_t max_size;
    const char *missing;
    const char *too_large;
};

constexpr StoreFile kPublicFile{kPublicFileName, kMaxPublicFileSize, "public.dat is missing",
                                "public.dat is larger than any store's"};
constexpr StoreFile kPrivateFile{kPrivateFileName, kMaxPrivateFileSize, "private.dat is missing",
                                 "private.dat is larger than any store's"};
constexpr StoreFile kTriesFile{kTriesFileName, kTriesFileSize, "tries.dat is missing",
                               "tries.dat is larger than any store's"};

// Gives every file the same mapping: missing reads as store_missing, over its size limit as
// store_corrupt. The fixed texts in `file` say which file it was.
Code read_store_file(const fs::path &dir, const StoreFile &file, Bytes &out) {
    return files::read_small_file(dir / file.name, file.max_size, out,
                                  {.missing = Code::store_missing,
                                   .too_large = Code::store_corrupt,
                                   .missing_reason = file.missing,
                                   .too_large_reason = file.too_large});
}

}  // namespace

Code read_public_file(const fs::path &dir, Bytes &file) { return read_store_file(dir, kPublicFile, file); }


// Decodes into a local and moves it out last, so `part` is unchanged on any failure.
Code load_private_part(const fs::path &dir, const PublicPart &owner, PrivatePart &part) {
    Bytes file;
    CORVSEC_TRY(read_store_file(dir, kPrivateFile, file));
    PrivatePart decoded;
    CORVSEC_TRY(decode_private_part(file, decoded));
    // Compares only the fields stored in the clear, which catches a swapped file before any code
    // is tried. The tie to the store's keys is in private_keys_aad.
    if (decoded.profile != owner.profile || decoded.store_id != owner.store_id)
        return CORVSEC_FAIL(Code::store_corrupt, "private.dat belongs to another store");
    part = std::move(decoded);
    return Code::ok;
}

Code save_public_part(const fs::path &dir, const PublicPart &part) {
    return files::write_file_atomic(dir / kPublicFileName, encode_public_part(part));
}

Code save_private_part(const fs::path &dir, const PrivatePart &part) {
    return files::write_file_atomic(dir / kPrivateFileName, encode_private_part(part));
}

Code load_tries(const fs::path &dir, const PublicPart &owner, TryState &state) {
    Bytes file;
    CORVSEC_TRY(read_store_file(dir, kTriesFile, file));
    // A version 1 counter names no store, so it is accepted only beside an unsealed version 1
    // public part.
    return decode_tries(file, owner.store_id, owner.version == kPublicVersionUnsealed, state);
}

Code save_tries(const fs::path &dir, const PublicPart &owner, const TryState &state) {
    return files::write_file_atomic(dir / kTriesFileName, encode_tries(owner.store_id, state));
}

Code save_escrow_path(const fs::path &dir, const fs::path &escrow_key_file) {
    std::error_code error;
    fs::path absolute = fs::absolute(escrow_key_file, error);
    if (error) return CORVSEC_FAIL(Code::file_error, "the escrow key file's path cannot be made absolute");
    // The newline marks a complete record: recorded_escrow_path refuses one without it.
    const std::string text = absolute.string() + "\n";
    return files::write_file_atomic(dir / kEscrowPathFileName,
                                    ByteView(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
}

fs::path recorded_escrow_path(int folder) {
    // O_NOFOLLOW refuses a symbolic link in the record's place, and O_NONBLOCK keeps the open from
    // waiting on a FIFO that has no writer.
    Descriptor fd(::openat(folder, kEscrowPathFileName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) return {};
    // One byte more than the longest record accepted, so a full buffer means the text may have
    // been cut off.
    char text[4097];
    const ssize_t got = ::read(fd.get(), text, sizeof text);
    // At most 1 covers a read error (-1), an empty file and a lone newline. "/k\n" reads as 3
    // bytes and gives "/k".
    if (got <= 1 || got == static_cast<ssize_t>(sizeof text) || text[got - 1] != '\n') return {};
    const std::string path(text, static_cast<std::size_t>(got - 1));
    // A NUL would cut the path short in system calls, and a relative path would depend on the
    // working directory.
    if (path.find('\0') != std::string::npos || path.front() != '/') return {};
    return path;
}

}  // namespace corvsec::store
