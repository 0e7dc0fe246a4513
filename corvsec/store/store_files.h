// Reading and writing the key store's files. Reads give store_missing for a
// missing file or folder and store_corrupt for a file that does not decode;
// writes are atomic and durable.
#pragma once

#include <filesystem>

#include "store/store_layout.h"

namespace corvsec::store {

// public.dat as it is on disk, undecoded.
Code read_public_file(const std::filesystem::path &dir, Bytes &file);
// Also refuses a private part that belongs to another store.
Code load_private_part(const std::filesystem::path &dir, const PublicPart &owner, PrivatePart &part);
Code save_public_part(const std::filesystem::path &dir, const PublicPart &part);
Code save_private_part(const std::filesystem::path &dir, const PrivatePart &part);

// The try counter of the store `owner`: another store's counter reads as
// store_corrupt, and so does a version-1 counter in a version-2 store.
Code load_tries(const std::filesystem::path &dir, const PublicPart &owner, TryState &state);
// Always written in the current version, bound to `owner`.
Code save_tries(const std::filesystem::path &dir, const PublicPart &owner, const TryState &state);

// Records where init wrote the escrow key file (made absolute), and reads
// it back from the store folder open at `folder`: empty when the store
// records none or the record cannot be read.
Code save_escrow_path(const std::filesystem::path &dir, const std::filesystem::path &escrow_key_file);
std::filesystem::path recorded_escrow_path(int folder);

}  // namespace corvsec::store
