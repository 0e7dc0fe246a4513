// CBC context set-up shared by the cipher and the CBC-MAC.
#pragma once

#include <openssl/evp.h>

#include "crypto/des.h"
#include "crypto/openssl_context.h"

namespace corvsec::crypto::detail {

// A context set up for CBC under `algorithm` (the calling thread's spare
// context when it has one): internal_error when OpenSSL cannot make or set
// it up, bad_argument for a key or IV of the wrong size. `ctx` holds the
// context only when the answer is ok.
Code open_cbc_context(CipherAlgorithm algorithm, bool encrypt, ByteView key, ByteView iv,
                      bool padding, CipherContext &ctx);
// EVP_CipherUpdate over any length; `out` has room for in.size() + 8 bytes.
bool cipher_update(EVP_CIPHER_CTX *ctx, ByteView in, std::uint8_t *out, std::size_t &written);

}  // namespace corvsec::crypto::detail
