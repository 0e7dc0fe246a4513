// Escrow deposits: RSAES-OAEP (RFC 8017 section 7.1.1; SHA-1, MGF1-SHA-1,
// empty label) whose seed is not random but
//     seed = SHA-1("corvsec escrow deposit" || public-key field || record)
// The same record under the same key thus always gives the same deposit, and
// deposit_matches() recomputes it from public data and compares. The
// encoding is standard OAEP, so the holder of the private key opens a deposit
// with any OAEP decryption (deposit_open uses OpenSSL's).
#include <algorithm>
#include <cstring>

#include <openssl/rsa.h>

#include "crypto/hash_parts.h"
#include "crypto/rsa_parts.h"

namespace corvsec::crypto {
namespace {

constexpr std::size_t kHashSize = 20;
constexpr std::uint8_t kSeedLabel[] = {'c', 'o', 'r', 'v', 's', 'e', 'c', ' ', 'e', 's', 'c',
                                       'r', 'o', 'w', ' ', 'd', 'e', 'p', 'o', 's', 'i', 't'};

std::size_t max_record(const detail::OpenSslRsaKey &key) {
    return key.modulus_size() - 2 * kHashSize - 2;
}

// XORs MGF1-SHA-1(seed) into `target`.
bool mask_with_mgf1(ByteView seed, MutableByteView target) {
    std::uint8_t block[kHashSize];
    bool ok = true;
    for (std::uint32_t counter = 0; ok && std::size_t{counter} * kHashSize < target.size();
         ++counter) {
        const std::uint8_t c[4] = {static_cast<std::uint8_t>(counter >> 24),
                                   static_cast<std::uint8_t>(counter >> 16),
                                   static_cast<std::uint8_t>(counter >> 8),
                                   static_cast<std::uint8_t>(counter)};
        ok = detail::sha1_of({seed, ByteView(c)}, block);
        std::size_t offset = std::size_t{counter} * kHashSize;
        std::size_t n = std::min(kHashSize, target.size() - offset);
        for (std::size_t i = 0; ok && i < n; ++i) target[offset + i] ^= block[i];
    }
    wipe(block, sizeof block);
    return ok;
}

// EM = 00 || maskedSeed || maskedDB, DB = lHash || PS || 01 || record.
Code oaep_encode(const detail::OpenSslRsaKey &key, ByteView record, SecretBytes &em) {
    const std::size_t k = key.modulus_size();
    em.assign(k, 0);
    MutableByteView seed(em.data() + 1, kHashSize);
    MutableByteView db(em.data() + 1 + kHashSize, k - kHashSize - 1);

    std::uint8_t label_hash[kHashSize];
    std::uint8_t seed_hash[kHashSize];
    Bytes field = key.public_field();
    if (!detail::sha1_of({}, label_hash) ||
        !detail::sha1_of({ByteView(kSeedLabel), ByteView(field), record}, seed_hash)) {
        wipe(seed_hash, sizeof seed_hash);
        em.clear();
        return Code::internal_error;
    }
    std::memcpy(seed.data(), seed_hash, kHashSize);
    wipe(seed_hash, sizeof seed_hash);

    std::memcpy(db.data(), label_hash, kHashSize);
    db[db.size() - record.size() - 1] = 0x01;
    if (!record.empty())
        std::memcpy(db.data() + db.size() - record.size(), record.data(), record.size());

    // maskedDB = DB xor MGF1(seed); maskedSeed = seed xor MGF1(maskedDB).
    if (!mask_with_mgf1(seed, db) || !mask_with_mgf1(db, seed)) {
        em.clear();
        return Code::internal_error;
    }
    return Code::ok;
}

Code make_deposit(const detail::OpenSslRsaKey &key, ByteView record, Bytes &deposit) {
    SecretBytes em;
    if (Code code = oaep_encode(key, record, em); code != Code::ok) return code;
    Bytes out(key.modulus_size());
    if (Code code = detail::raw_public(key, em, out.data()); code != Code::ok) return code;
    deposit = std::move(out);
    return Code::ok;
}

bool valid_record(const detail::OpenSslRsaKey &key, ByteView record) {
    return (record.data() != nullptr || record.empty()) && record.size() <= max_record(key);
}

}  // namespace

Code deposit_make(const RsaKey &key, ByteView record, Bytes &deposit) {
    deposit.clear();
    const detail::OpenSslRsaKey *rsa = detail::openssl_key(key);
    if (rsa == nullptr || !valid_record(*rsa, record)) return Code::bad_argument;
    detail::ErrorQueueGuard guard;
    return make_deposit(*rsa, record, deposit);
}

Code deposit_matches(const RsaKey &key, ByteView record, ByteView deposit) {
    const detail::OpenSslRsaKey *rsa = detail::openssl_key(key);
    if (rsa == nullptr || !valid_record(*rsa, record)) return Code::bad_argument;
    if (deposit.data() == nullptr || deposit.size() != rsa->modulus_size())
        return Code::verification_failed;
    detail::ErrorQueueGuard guard;
    Bytes expected;
    if (Code code = make_deposit(*rsa, record, expected); code != Code::ok) return code;
    return equal_constant_time(expected, deposit) ? Code::ok : Code::verification_failed;
}

Code deposit_open(const RsaKey &key, ByteView deposit, SecretBytes &record) {
    record.clear();
    const detail::OpenSslRsaKey *rsa = detail::openssl_key(key);
    if (rsa == nullptr || !rsa->has_private()) return Code::bad_argument;
    if (deposit.data() == nullptr || deposit.size() != rsa->modulus_size())
        return Code::bad_format;
    const detail::Algorithms *set = detail::algorithms();
    if (set == nullptr) return Code::internal_error;
    detail::ErrorQueueGuard guard;
    auto ctx = detail::operation_context(*rsa);
    if (!ctx) return Code::internal_error;
    if (EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), set->sha1) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), set->sha1) != 1)
        return Code::internal_error;
    SecretBytes out(rsa->modulus_size());
    std::size_t len = out.size();
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, deposit.data(), deposit.size()) != 1)
        return Code::bad_format;
    out.resize(len);
    record = std::move(out);
    return Code::ok;
}

}  // namespace corvsec::crypto
