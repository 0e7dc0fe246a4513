// Signatures made on a token in the formats of crypto/rsa.h: the raw data as
// a PKCS#1 v1.5 type-1 block (CKM_RSA_PKCS) when it fits, else RSASSA-PSS
// (CKM_RSA_PKCS_PSS: SHA-1, MGF1 SHA-1, 20-byte salt) over a SHA-1 digest.
#pragma once

#include "crypto/rsa.h"
#include "token/pkcs11_module.h"

namespace corvsec::token {

enum class SignScheme { pkcs1, pss };

// The scheme crypto::sign() uses for `size` bytes under a k-byte modulus.
SignScheme scheme_for(std::size_t modulus_size, std::size_t size);

// One C_SignInit and C_Sign of `input` with `key`, whose modulus is
// `modulus_size` bytes; the signature must be that long (token_failure).
Code sign_on_token(Session &session, SignScheme scheme, CK_OBJECT_HANDLE key,
                   std::size_t modulus_size, ByteView input, Bytes &signature);

// CKM_RSA_PKCS decryption of a k-byte `envelope` with `key`: the material
// the token returns (at most k - 11 bytes). bad_format for an envelope the
// token cannot open (modules tell a padding fault in many ways).
Code decrypt_on_token(Session &session, CK_OBJECT_HANDLE key, std::size_t modulus_size, ByteView envelope,
                      SecretBytes &material);

// crypto::sign() of `data`, made with the token's `key`.
Code sign_message_on_token(Session &session, CK_OBJECT_HANDLE key, std::size_t modulus_size,
                           ByteView data, Bytes &signature);

}  // namespace corvsec::token
