// CBC context set-up shared by the cipher and the CBC-MAC.
#pragma once

#include <openssl/evp.h>

#include "crypto/des.h"

namespace corvsec::crypto::detail {

// Initialises `ctx` for CBC under `algorithm`; bad_argument for a key or IV of
// the wrong size.
Code init_cbc_context(EVP_CIPHER_CTX *ctx, CipherAlgorithm algorithm, bool encrypt,
                      ByteView key, ByteView iv, bool padding);
// EVP_CipherUpdate over any length; `out` has room for in.size() + 8 bytes.
bool cipher_update(EVP_CIPHER_CTX *ctx, ByteView in, std::uint8_t *out, std::size_t &written);

}  // namespace corvsec::crypto::detail
