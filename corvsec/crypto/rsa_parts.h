// What an RsaKey holds, and the raw operations the RSA constructions
// (signature, envelope, deposit) share.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

#include "crypto/openssl_context.h"
#include "crypto/rsa.h"

namespace corvsec::crypto::detail {

inline constexpr int kMinRsaBits = 512;
inline constexpr int kMaxRsaBits = 16384;

// The operations a key keeps contexts for, each set up once with its padding
// and digests (SHA-1 for PSS and MGF1; PSS salt kPssSaltSize).
enum class RsaOperation : std::size_t {
    sign_type1,     // PKCS#1 v1.5 type-1 block over raw bytes
    sign_pss,       // RSASSA-PSS over a SHA-1 digest
    decrypt_raw,    // no padding
    verify_type1,   // recovers a type-1 block's contents
    verify_pss,
    encrypt_raw,    // no padding
    encrypt_type2,  // PKCS#1 v1.5 type-2 block
};
inline constexpr std::size_t kRsaOperationCount = 7;

class RsaKeyParts;

// A context taken from a key for one call. It goes back to the key when the
// lease ends, unless the call failed (discard()): a context OpenSSL reported
// a failure on is never reused.
class ContextLease {
public:
    ContextLease() = default;
    ~ContextLease();
    ContextLease(const ContextLease &) = delete;
    ContextLease &operator=(const ContextLease &) = delete;

    EVP_PKEY_CTX *get() const { return context_.get(); }
    void discard() { context_.reset(); }

private:
    friend class RsaKeyParts;
    const RsaKeyParts *owner_ = nullptr;
    RsaOperation operation_ = RsaOperation::sign_type1;
    Owned<EVP_PKEY_CTX> context_;
};

class RsaKeyParts {
public:
    // `field` is the key's public-key field, well formed for `bits`.
    RsaKeyParts(Owned<EVP_PKEY> pkey, Bytes field, int bits);
    ~RsaKeyParts();

    EVP_PKEY *pkey() const { return pkey_.get(); }
    int bits() const { return bits_; }
    // Big-endian, modulus-size bytes: the field after its header.
    ByteView modulus() const { return ByteView(field_).subspan(field_header_size(bits_)); }
    ByteView field() const { return field_; }
    // A context for `operation`: one the key kept, or a new one set up now.
    // internal_error when OpenSSL cannot make it.
    Code lease(RsaOperation operation, ContextLease &out) const;

private:
    friend class ContextLease;
    // Spare contexts kept per operation: one for each thread that uses the
    // key at once, up to this bound. Once every such thread's context has
    // been made, a lease neither allocates nor sets a context up.
    static constexpr std::size_t kSpares = 16;
    void give_back(RsaOperation operation, Owned<EVP_PKEY_CTX> context) const;

    Owned<EVP_PKEY> pkey_;
    int bits_;
    Bytes field_;
    mutable std::mutex mutex_;
    mutable std::array<std::vector<Owned<EVP_PKEY_CTX>>, kRsaOperationCount> spares_;
};

// Makes an RsaKey of `pkey` (a private key held by hold_private_key; one
// read from a public-key field is built from the field itself): bad_format
// unless it is an RSA key of 512..16384 bits with an odd modulus and exponent
// 65537.
Code wrap_key(Owned<EVP_PKEY> pkey, bool has_private, std::unique_ptr<RsaKey> &out);
// The public key of modulus `n` and exponent 65537, in the library's context.
Code key_from_modulus(const Algorithms &set, const BIGNUM *n, Owned<EVP_PKEY> &pkey);
// The private key with the numbers of `pkey` (a generated key), held as
// every private key is (rsa_key_encoding.cpp): its numbers in the secure
// heap only, none cached outside it. bad_format for a key without them.
Code hold_private_key(EVP_PKEY *pkey, std::unique_ptr<RsaKey> &out);

// True when `value` (exactly modulus_size() bytes, big-endian) is below the
// modulus. Not constant time: only used on public values.
bool below_modulus(const RsaKey &key, ByteView value);

// value^e mod n and value^d mod n without padding; `value` is k bytes and
// below the modulus, `out` gets k bytes (leading zeros kept).
Code raw_public(const RsaKey &key, ByteView value, std::uint8_t *out);
Code raw_private(const RsaKey &key, ByteView value, std::uint8_t *out);

}  // namespace corvsec::crypto::detail
