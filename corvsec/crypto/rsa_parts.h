// The RSA key behind the RsaKey interface and the raw operations the RSA
// constructions (signature, envelope, deposit) share.
#pragma once

#include <memory>

#include <openssl/evp.h>

#include "crypto/openssl_context.h"
#include "crypto/rsa.h"

namespace corvsec::crypto::detail {

inline constexpr int kMinRsaBits = 512;
inline constexpr int kMaxRsaBits = 16384;

class OpenSslRsaKey final : public RsaKey {
public:
    OpenSslRsaKey(EVP_PKEY *pkey, bool has_private, Bytes modulus, int bits)
        : pkey_(pkey), has_private_(has_private), modulus_(std::move(modulus)), bits_(bits) {}

    int bits() const override { return bits_; }
    std::size_t modulus_size() const override { return modulus_.size(); }
    bool has_private() const override { return has_private_; }
    Bytes public_field() const override;
    Code private_der(SecretBytes &out) const override;
    Code private_pem_encrypted(std::string_view passphrase, SecretBytes &out) const override;

    EVP_PKEY *pkey() const { return pkey_.get(); }
    ByteView modulus() const { return modulus_; }  // big-endian, modulus_size() bytes

private:
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey_;
    bool has_private_;
    Bytes modulus_;
    int bits_;
};

// The key as made by this layer, or nullptr for any other RsaKey.
const OpenSslRsaKey *openssl_key(const RsaKey &key);

// Wraps `pkey` (ownership taken, freed on failure): bad_format unless it is
// an RSA key of 512..16384 bits with an odd modulus and exponent 65537.
Code wrap_key(EVP_PKEY *pkey, bool has_private, std::unique_ptr<RsaKey> &out);

// A fresh operation context for the key in the library context.
std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> operation_context(const OpenSslRsaKey &key);

// True when `value` (exactly modulus_size() bytes, big-endian) is below the
// modulus. Not constant time: only used on public values.
bool below_modulus(const OpenSslRsaKey &key, ByteView value);

// value^e mod n and value^d mod n without padding; `value` is k bytes and
// below the modulus, `out` gets k bytes (leading zeros kept).
Code raw_public(const OpenSslRsaKey &key, ByteView value, std::uint8_t *out);
Code raw_private(const OpenSslRsaKey &key, ByteView value, std::uint8_t *out);

}  // namespace corvsec::crypto::detail
