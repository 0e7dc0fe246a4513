// Escrow deposits: RSAES-OAEP (RFC 8017 section 7.1.1; SHA-1, MGF1-SHA-1,
// empty label) whose seed is not random but
//     seed = SHA-1("corvsec escrow deposit" || public-key field || record)
// The same record under the same key thus always gives the same deposit, and
// deposit_matches() recomputes it from public data and compares. The
// encoding is standard OAEP, so the holder of the private key opens a deposit
// with any OAEP decryption. deposit_open decrypts into secret storage and
// checks the padding there with OpenSSL's OAEP check (deprecated, but the
// one that leaves no copy of the block in a context of its own).
#define OPENSSL_SUPPRESS_DEPRECATED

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

std::size_t max_record(const RsaKey &key) {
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
Code oaep_encode(const RsaKey &key, ByteView record, SecretBytes &em) {
    const std::size_t k = key.modulus_size();
    em.assign(k, 0);
    MutableByteView seed(em.data() + 1, kHashSize);
    MutableByteView db(em.data() + 1 + kHashSize, k - kHashSize - 1);

    std::uint8_t label_hash[kHashSize];
    std::uint8_t seed_hash[kHashSize];
    if (!detail::sha1_of({}, label_hash) ||
        !detail::sha1_of({ByteView(kSeedLabel), key.parts().field(), record}, seed_hash)) {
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

Code make_deposit(const RsaKey &key, ByteView record, Bytes &deposit) {
    SecretBytes em;
    CORVSEC_TRY(oaep_encode(key, record, em));
    Bytes out(key.modulus_size());
    CORVSEC_TRY(detail::raw_public(key, em, out.data()));
    deposit = std::move(out);
    return Code::ok;
}

bool valid_record(const RsaKey &key, ByteView record) {
    return (record.data() != nullptr || record.empty()) && record.size() <= max_record(key);
}

}  // namespace

Code deposit_make(const RsaKey &key, ByteView record, Bytes &deposit) {
    deposit.clear();
    if (!valid_record(key, record)) return Code::bad_argument;
    return make_deposit(key, record, deposit);
}

Code deposit_matches(const RsaKey &key, ByteView record, ByteView deposit) {
    if (!valid_record(key, record)) return Code::bad_argument;
    if (deposit.data() == nullptr || deposit.size() != key.modulus_size()) return Code::verification_failed;
    Bytes expected;
    CORVSEC_TRY(make_deposit(key, record, expected));
    return equal_constant_time(expected, deposit) ? Code::ok : Code::verification_failed;
}

Code deposit_open(const RsaKey &key, ByteView deposit, SecretBytes &record) {
    record.clear();
    if (!key.has_private()) return Code::bad_argument;
    const std::size_t k = key.modulus_size();
    if (deposit.data() == nullptr || deposit.size() != k || !detail::below_modulus(key, deposit))
        return Code::bad_format;
    const detail::Algorithms *set = detail::algorithms();
    if (set == nullptr) return Code::internal_error;
    SecretBytes block(k), out(k);
    CORVSEC_TRY(detail::raw_private(key, deposit, block.data()));
    const int size = static_cast<int>(k);
    const int length = RSA_padding_check_PKCS1_OAEP_mgf1(out.data(), size, block.data(), size, size, nullptr, 0,
                                                         set->sha1.get(), set->sha1.get());
    if (length < 0) return Code::bad_format;
    out.resize(static_cast<std::size_t>(length));
    record = std::move(out);
    return Code::ok;
}

}  // namespace corvsec::crypto
