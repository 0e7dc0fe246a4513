// The key store's files on disk.
#include "store/store_files.h"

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

Code read_store_file(const fs::path &dir, const StoreFile &file, Bytes &out) {
    return files::read_small_file(dir / file.name, file.max_size, out,
                                  {.missing = Code::store_missing,
                                   .too_large = Code::store_corrupt,
                                   .missing_reason = file.missing,
                                   .too_large_reason = file.too_large});
}

}  // namespace

Code read_public_file(const fs::path &dir, Bytes &file) { return read_store_file(dir, kPublicFile, file); }


Code load_private_part(const fs::path &dir, const PublicPart &owner, PrivatePart &part) {
    Bytes file;
    CORVSEC_TRY(read_store_file(dir, kPrivateFile, file));
    PrivatePart decoded;
    CORVSEC_TRY(decode_private_part(file, decoded));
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
    return decode_tries(file, owner.store_id, owner.version == kPublicVersionUnsealed, state);
}

Code save_tries(const fs::path &dir, const PublicPart &owner, const TryState &state) {
    return files::write_file_atomic(dir / kTriesFileName, encode_tries(owner.store_id, state));
}

}  // namespace corvsec::store
