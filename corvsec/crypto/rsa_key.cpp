// RSA keys (exponent 65537) in the library's OpenSSL context, and the
// public-key field: a big-endian header giving the modulus size in bits (2
// bytes for 512-bit keys, 4 bytes otherwise) followed by the modulus,
// big-endian, exactly modulus-size bytes.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "crypto/rsa_parts.h"

namespace corvsec::crypto {

std::size_t field_header_size(int bits) { return bits == 512 ? 2 : 4; }

Bytes make_public_field(int bits, ByteView modulus) {
    const std::size_t header = field_header_size(bits);
    Bytes field(header + modulus.size());
    for (std::size_t i = 0; i < header; ++i)
        field[header - 1 - i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(bits) >> (8 * i));
    std::copy(modulus.begin(), modulus.end(), field.begin() + static_cast<std::ptrdiff_t>(header));
    return field;
}

namespace detail {
namespace {

struct BnFree {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr key_number(EVP_PKEY *pkey, const char *name) {
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return nullptr;
    return BnPtr(bn);
}

Code key_from_modulus(const Algorithms &set, const BIGNUM *n, EVP_PKEY *&pkey) {
    pkey = nullptr;
    BnPtr e(BN_new());
    if (!e || BN_set_word(e.get(), RSA_F4) != 1) return Code::internal_error;
    OSSL_PARAM_BLD *build = OSSL_PARAM_BLD_new();
    if (build == nullptr) return Code::internal_error;
    OSSL_PARAM *params = nullptr;
    if (OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e.get()) == 1)
        params = OSSL_PARAM_BLD_to_param(build);
    OSSL_PARAM_BLD_free(build);
    if (params == nullptr) return Code::internal_error;
    std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> ctx(
        EVP_PKEY_CTX_new_from_name(set.context, "RSA", nullptr));
    bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
              EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
    OSSL_PARAM_free(params);
    return ok ? Code::ok : Code::internal_error;
}

std::uint32_t read_big_endian(ByteView bytes) {
    std::uint32_t v = 0;
    for (std::uint8_t b : bytes) v = (v << 8) | b;
    return v;
}

}  // namespace

Bytes OpenSslRsaKey::public_field() const { return make_public_field(bits_, modulus_); }

const OpenSslRsaKey *openssl_key(const RsaKey &key) {
    return dynamic_cast<const OpenSslRsaKey *>(&key);
}

Code wrap_key(EVP_PKEY *pkey, bool has_private, std::unique_ptr<RsaKey> &out) {
    std::unique_ptr<EVP_PKEY, PkeyFree> owned(pkey);
    out.reset();
    if (!owned || EVP_PKEY_is_a(owned.get(), "RSA") != 1) return Code::bad_format;
    BnPtr n = key_number(owned.get(), OSSL_PKEY_PARAM_RSA_N);
    BnPtr e = key_number(owned.get(), OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e) return Code::bad_format;
    int bits = BN_num_bits(n.get());
    if (bits < kMinRsaBits || bits > kMaxRsaBits || !BN_is_odd(n.get()) ||
        !BN_is_word(e.get(), RSA_F4))
        return Code::bad_format;
    Bytes modulus(static_cast<std::size_t>((bits + 7) / 8));
    if (BN_bn2binpad(n.get(), modulus.data(), static_cast<int>(modulus.size())) < 0)
        return Code::internal_error;
    out = std::make_unique<OpenSslRsaKey>(owned.release(), has_private, std::move(modulus), bits);
    return Code::ok;
}

std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> operation_context(const OpenSslRsaKey &key) {
    const Algorithms *set = algorithms();
    if (set == nullptr) return nullptr;
    return std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>(
        EVP_PKEY_CTX_new_from_pkey(set->context, key.pkey(), nullptr));
}

bool below_modulus(const OpenSslRsaKey &key, ByteView value) {
    ByteView n = key.modulus();
    if (value.size() != n.size()) return false;
    for (std::size_t i = 0; i < n.size(); ++i)
        if (value[i] != n[i]) return value[i] < n[i];
    return false;
}

namespace {

Code raw_operation(const OpenSslRsaKey &key, bool use_private, ByteView value,
                   std::uint8_t *out) {
    ErrorQueueGuard guard;
    const std::size_t k = key.modulus_size();
    if (value.size() != k || !below_modulus(key, value)) return Code::bad_argument;
    if (use_private && !key.has_private()) return Code::bad_argument;
    auto ctx = operation_context(key);
    if (!ctx) return Code::internal_error;
    std::size_t len = k;
    bool ok = use_private
                  ? EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
                        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
                        EVP_PKEY_decrypt(ctx.get(), out, &len, value.data(), k) == 1
                  : EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
                        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
                        EVP_PKEY_encrypt(ctx.get(), out, &len, value.data(), k) == 1;
    if (!ok || len != k) {
        wipe(out, k);
        return Code::internal_error;
    }
    return Code::ok;
}

}  // namespace

Code raw_public(const OpenSslRsaKey &key, ByteView value, std::uint8_t *out) {
    return raw_operation(key, false, value, out);
}

Code raw_private(const OpenSslRsaKey &key, ByteView value, std::uint8_t *out) {
    return raw_operation(key, true, value, out);
}

}  // namespace detail

Code RsaKey::generate(int bits, std::unique_ptr<RsaKey> &out) {
    out.reset();
    if (bits < detail::kMinRsaBits || bits > detail::kMaxRsaBits || bits % 8 != 0)
        return Code::bad_argument;
    const detail::Algorithms *set = detail::algorithms();
    if (set == nullptr) return Code::internal_error;
    detail::ErrorQueueGuard guard;
    // EVP_RSA_gen() in the library's context; the exponent is OpenSSL's
    // default, 65537 (checked by wrap_key).
    EVP_PKEY *pkey = EVP_PKEY_Q_keygen(set->context, nullptr, "RSA", static_cast<std::size_t>(bits));
    if (pkey == nullptr) return Code::internal_error;
    Code code = detail::wrap_key(pkey, true, out);
    if (code == Code::ok && out->bits() != bits) {
        out.reset();
        return Code::internal_error;
    }
    return code == Code::ok ? code : Code::internal_error;
}

Code RsaKey::from_public_field(ByteView field, std::unique_ptr<RsaKey> &out) {
    out.reset();
    if (field.data() == nullptr) return Code::bad_format;
    // 66 bytes is the 512-bit form (2-byte header); every other size carries a
    // 4-byte header, and a 4-byte header may not announce 512 bits.
    std::size_t header = field.size() == 66 ? 2 : 4;
    if (field.size() < header) return Code::bad_format;
    std::uint32_t bits = detail::read_big_endian(field.first(header));
    if (header == 2 ? bits != 512 : bits == 512) return Code::bad_format;
    if (bits < detail::kMinRsaBits || bits > detail::kMaxRsaBits) return Code::bad_format;
    if (field.size() != header + (bits + 7) / 8) return Code::bad_format;
    ByteView modulus = field.subspan(header);
    const detail::Algorithms *set = detail::algorithms();
    if (set == nullptr) return Code::internal_error;
    detail::ErrorQueueGuard guard;
    detail::BnPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    if (!n) return Code::internal_error;
    if (BN_num_bits(n.get()) != static_cast<int>(bits) || !BN_is_odd(n.get()))
        return Code::bad_format;
    EVP_PKEY *pkey = nullptr;
    if (Code code = detail::key_from_modulus(*set, n.get(), pkey); code != Code::ok) return code;
    return detail::wrap_key(pkey, false, out);
}

}  // namespace corvsec::crypto
