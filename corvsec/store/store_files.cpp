// The key store's files on disk.
#include "store/store_files.h"

#include "files/files.h"

namespace corvsec::store {
namespace {

namespace fs = std::filesystem;

Code read_store_file(const fs::path &path, std::size_t max_size, Bytes &out) {
    return files::read_small_file(path, max_size, out, {.missing = Code::store_missing, .too_large = Code::store_corrupt});
}

}  // namespace

Code load_public_part(const fs::path &dir, PublicPart &part) {
    Bytes file;
    CORVSEC_TRY(read_store_file(dir / kPublicFileName, kMaxPublicFileSize, file));
    return decode_public_part(file, part);
}

Code load_private_part(const fs::path &dir, const PublicPart &owner, PrivatePart &part) {
    Bytes file;
    CORVSEC_TRY(read_store_file(dir / kPrivateFileName, kMaxPrivateFileSize, file));
    PrivatePart decoded;
    CORVSEC_TRY(decode_private_part(file, decoded));
    if (decoded.profile != owner.profile || decoded.store_id != owner.store_id) return Code::store_corrupt;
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
    CORVSEC_TRY(read_store_file(dir / kTriesFileName, kTriesFileSize, file));
    return decode_tries(file, owner.store_id, owner.version == kPublicVersionUnsealed, state);
}

Code save_tries(const fs::path &dir, const PublicPart &owner, const TryState &state) {
    return files::write_file_atomic(dir / kTriesFileName, encode_tries(owner.store_id, state));
}

}  // namespace corvsec::store
