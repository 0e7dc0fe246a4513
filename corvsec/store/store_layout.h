// The byte layout of the key store's files (see FORMAT.md): encoding and
// decoding only, no file access. Decoding refuses anything but a complete,
// well-formed file of a known version with a matching SHA-256 trailer.
#pragma once

#include <array>
#include <utility>
#include <vector>

#include "core/code.h"
#include "core/secret.h"
#include "device/profile.h"
#include "store/kdf_cost.h"
#include "store/store_crypto.h"

namespace corvsec::store {

inline constexpr char kPublicFileName[] = "public.dat";
inline constexpr char kPrivateFileName[] = "private.dat";
inline constexpr char kTriesFileName[] = "tries.dat";
inline constexpr char kLockFileName[] = "lock";
// The escrow key file's path, as init wrote it (FORMAT.md); a store made
// before it was recorded has none.
inline constexpr char kEscrowPathFileName[] = "escrow.path";

inline constexpr std::size_t kStoreIdSize = 16;
inline constexpr std::size_t kDataKeySize = 32;
inline constexpr std::size_t kFileHeaderSize = 8;  // magic, version, profile, reserved
inline constexpr std::size_t kMaxPublicFileSize = 4096;
inline constexpr std::size_t kMaxPrivateFileSize = 16384;
// tries.dat: version 1 held the tries alone; version 2 adds the store id and
// the administrator code's failures.
inline constexpr std::size_t kTriesFileSizeVersion1 = kFileHeaderSize + kSha256Size;
inline constexpr std::size_t kTriesFileSize = kFileHeaderSize + kStoreIdSize + 4 + 8 + kSha256Size;
// public.dat: version 2 adds the authority's seal over the administrator
// wrap and its certificate of the escrow key; a version-1 store has neither
// (it was made before they existed).
inline constexpr std::uint8_t kPublicVersionUnsealed = 1;
inline constexpr std::uint8_t kPublicVersion = 2;

using device::Profile;

// The access code's tries: a correct code restores them, each wrong one
// spends one, and none left blocks the device.
inline constexpr int kMaxTries = 3;

using StoreId = std::array<std::uint8_t, kStoreIdSize>;

enum class WrapRole : std::uint8_t { access = 1, admin = 2 };

// The data key encrypted under a key derived from one code.
struct WrappedKey {
    WrapRole role = WrapRole::access;
    KdfCost cost = kDefaultKdfCost;
    Salt salt{};
    Nonce nonce{};
    std::array<std::uint8_t, kDataKeySize> ciphertext{};
    Tag tag{};
};

struct PublicPart {
    std::uint8_t version = kPublicVersion;  // 1 or 2; kept when the file is rewritten
    Profile profile = Profile::long_key;
    // The shortest new access code the tool accepts for this store; 0 in a
    // store made before the rule was recorded (kDefaultMinCodeLength holds).
    std::uint8_t min_code_length = 0;
    StoreId store_id{};
    Bytes authority_field;
    Bytes escrow_info;   // kEscrowInfoSize bytes
    Bytes escrow_field;  // kEscrowFieldSize bytes
    std::vector<std::pair<int, Bytes>> accreditations;  // numbers 0, 1, 2, 9 in this order
    WrappedKey access_wrap;
    WrappedKey admin_wrap;
    // Version 2: the authority's signature (crypto::sign) over
    // admin_seal_message(); empty in version 1.
    Bytes admin_seal;
    // Version 2: the authority's certificate of the escrow key
    // (device::make_escrow_certificate, with the store id as serial); empty
    // in version 1.
    Bytes escrow_certificate;
};

struct PrivatePart {
    Profile profile = Profile::long_key;
    StoreId store_id{};
    Nonce nonce{};
    Bytes ciphertext;
    Tag tag{};
};

Bytes encode_public_part(const PublicPart &part);
Code decode_public_part(ByteView file, PublicPart &part);  // ok or store_corrupt

// What the authority signs to seal the administrator wrap: the wrap's
// additional data (header, store id, role, cost, salt), then its nonce,
// ciphertext and tag. The authority's private key exists only while a store
// is made, and the administrator wrap never changes afterwards.
Bytes admin_seal_message(const PublicPart &part);

// SHA-256 of the public part's identity section (everything but the wrapped
// keys): the private part is bound to it, so keys never unlock under
// accreditations or an authority key that were swapped on disk.
Digest identity_digest(const PublicPart &part);

// Additional data authenticated with a wrapped key: file header, store id
// and the wrap's own role, cost and salt.
Bytes wrap_aad(Profile profile, const StoreId &store_id, const WrappedKey &wrap);
// Additional data authenticated with the private keys: private file header,
// store id and the identity digest.
Bytes private_keys_aad(const PublicPart &part);

Bytes encode_private_part(const PrivatePart &part);
Code decode_private_part(ByteView file, PrivatePart &part);  // ok or store_corrupt

// The plaintext of the private part: the DER of key pairs 0, 1 and 2.
using PrivateKeyDers = std::array<SecretBytes, 3>;
Code encode_private_keys(const PrivateKeyDers &ders, SecretBytes &plaintext);
Code decode_private_keys(ByteView plaintext, PrivateKeyDers &ders);  // ok or store_corrupt

// The try counter: the access code's tries left and the administrator
// code's consecutive failures, with the time of the last one counted.
struct TryState {
    int tries_left = kMaxTries;
    std::uint32_t admin_failures = 0;
    std::uint64_t last_admin_failure = 0;  // seconds since 1970; 0 with no failure
};

// Always version 2, bound to the store by its id.
Bytes encode_tries(const StoreId &store_id, const TryState &state);
// store_corrupt for a damaged file, another store's (its id differs) or,
// unless `accept_version_1` (a version-1 store whose counter has not been
// rewritten yet), a version-1 file.
Code decode_tries(ByteView file, const StoreId &store_id, bool accept_version_1, TryState &state);

}  // namespace corvsec::store
