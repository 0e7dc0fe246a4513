// The store's secrets: the data key wrapped under keys derived from codes,
// and the private keys encrypted under the data key.
#pragma once

#include <array>
#include <memory>

#include "crypto/rsa.h"
#include "store/store_layout.h"

namespace corvsec::store {

// Wraps `data_key` under a key derived from `code` (of a size
// device::code_size_acceptable() takes) with a fresh salt and nonce.
Code wrap_data_key(Profile profile, const StoreId &store_id, WrapRole role, ByteView code,
                   const KdfCost &cost, ByteView data_key, WrappedKey &out);
// wrong_code when the code does not open the wrap.
Code unwrap_data_key(Profile profile, const StoreId &store_id, const WrappedKey &wrap, ByteView code,
                     SecretBytes &data_key);

using UnlockedKeys = std::array<std::unique_ptr<crypto::RsaKey>, 3>;

// Encrypts the DER of key pairs 0, 1, 2 under the data key.
Code seal_private_keys(const PublicPart &owner, const PrivateKeyDers &ders, ByteView data_key,
                       PrivatePart &out);
// Decrypts them, checks each against its accreditation's public-key field
// (store_corrupt for any mismatch) and makes the contexts of its operations,
// so that every signature, authenticator and envelope of the unlocked store
// uses a key decoded and set up once.
Code open_private_keys(const PublicPart &owner, const PrivatePart &part, ByteView data_key,
                       UnlockedKeys &keys);

}  // namespace corvsec::store
