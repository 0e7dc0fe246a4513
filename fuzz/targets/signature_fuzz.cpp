// Signatures and authenticators (crypto::verify, verify_authenticator, and
// V_SIGN and DV_AUTH through the C interface). The target turns a block of
// the fuzzer's into the signature whose public-key operation gives that block
// (raw RSA with the private key), so the fuzzer steers the padding checks.
// Properties:
//  - verify gives ok or verification_failed, and recovers nothing on failure;
//  - for data of at most k - 11 bytes it accepts exactly the block
//    00 01 FF..FF 00 data, and recovers the data;
//  - for longer data it accepts exactly the blocks that pass EMSA-PSS-VERIFY
//    (RFC 8017 9.1.2; SHA-1, MGF1-SHA-1, 20-byte salt), restated here, over
//    SHA-1 of the data, and recovers that digest;
//  - an authenticator is accepted exactly when the block passes the same
//    check over the authenticator digest of the challenge;
//  - V_SIGN and DV_AUTH give the same answers and outputs as the layer.
//
// Input: byte 0: bit 0 short-key profile, bit 1 start from a signature made
// by sign() (bit 2: by authenticate()) and apply 2-byte edits (position,
// byte to XOR in) to its block; byte 1: data length; the data; then the
// edits, or the block (cut or filled with zeros to the modulus size).
#include "corvsec.h"
#include "crypto/rsa_parts.h"
#include "fuzz_support.h"

using namespace corvsec;

namespace {

constexpr std::size_t kHash = 20;
constexpr std::size_t kSalt = 20;

bool type1_matches(ByteView block, ByteView data) {
    const std::size_t k = block.size();
    if (data.size() + 11 > k || block[0] != 0x00 || block[1] != 0x01) return false;
    const std::size_t separator = k - data.size() - 1;
    for (std::size_t i = 2; i < separator; ++i)
        if (block[i] != 0xff) return false;
    return block[separator] == 0x00 && std::equal(data.begin(), data.end(), block.begin() + static_cast<std::ptrdiff_t>(separator) + 1);
}

bool pss_matches(ByteView block, int bits, const crypto::Sha1Digest &m_hash) {
    const std::size_t em_bits = static_cast<std::size_t>(bits) - 1;
    const std::size_t em_len = (em_bits + 7) / 8;
    const std::size_t skip = block.size() - em_len;
    for (std::size_t i = 0; i < skip; ++i)
        if (block[i] != 0) return false;
    const ByteView em = block.subspan(skip);
    if (em_len < kHash + kSalt + 2 || em.back() != 0xbc) return false;
    const std::size_t db_len = em_len - kHash - 1;
    const ByteView h = em.subspan(db_len, kHash);
    const std::uint8_t top_mask = static_cast<std::uint8_t>(0xff >> (8 * em_len - em_bits));
    if ((em[0] & ~top_mask) != 0) return false;
    Bytes db(em.begin(), em.begin() + static_cast<std::ptrdiff_t>(db_len));
    for (std::uint32_t counter = 0; std::size_t{counter} * kHash < db_len; ++counter) {
        const std::uint8_t c[4] = {static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                                   static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
        const crypto::Sha1Digest mask = fuzz::reference_sha1({h, ByteView(c)});
        for (std::size_t i = 0; i < kHash && counter * kHash + i < db_len; ++i) db[counter * kHash + i] ^= mask[i];
    }
    db[0] &= top_mask;
    const std::size_t one = db_len - kSalt - 1;
    for (std::size_t i = 0; i < one; ++i)
        if (db[i] != 0) return false;
    if (db[one] != 0x01) return false;
    Bytes m_prime(8, 0);
    m_prime.insert(m_prime.end(), m_hash.begin(), m_hash.end());
    m_prime.insert(m_prime.end(), db.end() - static_cast<std::ptrdiff_t>(kSalt), db.end());
    const crypto::Sha1Digest expected = fuzz::reference_sha1({m_prime});
    return std::equal(expected.begin(), expected.end(), h.begin());
}

// The block the public-key operation gives for `signature`.
Bytes block_of(const crypto::RsaKey &key, ByteView signature) {
    Bytes block;
    FUZZ_CHECK(crypto::public_raw(key, signature, block) == Code::ok);
    return block;
}

void check_c_interface(const crypto::RsaKey &key, ByteView data, ByteView signature, Code verified,
                       ByteView recovered, Code authenticated) {
    const Bytes field = key.public_field();
    const auto length = fuzz::length_of;
    std::uint8_t status = 0xff;
    std::int32_t output_length = -1;
    std::uint8_t output[CORVSEC_MAX_RECOVERED_SIZE] = {};
    V_SIGN(&status, length(field), field.data(), length(data), data.data(), length(signature),
           signature.data(), &output_length, output);
    FUZZ_CHECK(status == static_cast<std::uint8_t>(verified));
    FUZZ_CHECK(output_length == (verified == Code::ok ? length(recovered) : 0));
    if (verified == Code::ok) FUZZ_CHECK(std::equal(recovered.begin(), recovered.end(), output));
    DV_AUTH(&status, length(field), field.data(), length(data), data.data(), length(signature),
            signature.data());
    FUZZ_CHECK(status == static_cast<std::uint8_t>(authenticated));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const std::uint8_t variant = in.byte();
    const crypto::RsaKey &key = fuzz::variant_key(variant);
    const std::size_t k = key.modulus_size();
    const ByteView message = in.take(in.byte());

    Bytes block;
    if ((variant & 6) != 0) {
        Bytes made;
        const Code code = (variant & 4) != 0 ? crypto::authenticate(key, message, made)
                                             : crypto::sign(key, message, made);
        FUZZ_CHECK(code == Code::ok);
        block = block_of(key, made);
        in.apply_edits(block);
    } else {
        block = in.exactly(k);
    }
    Bytes signature(k);
    if (crypto::detail::raw_private(key, block, signature.data()) != Code::ok)
        return 0;  // not below the modulus
    FUZZ_CHECK(block_of(key, signature) == block);

    Bytes recovered;
    const Code verified = crypto::verify(key, message, signature, recovered);
    FUZZ_CHECK(verified == Code::ok || verified == Code::verification_failed);
    const bool recovery = crypto::signs_with_recovery(k, message.size());
    const crypto::Sha1Digest digest = fuzz::reference_sha1({message});
    const bool expected = recovery ? type1_matches(block, message) : pss_matches(block, key.bits(), digest);
    FUZZ_CHECK((verified == Code::ok) == expected);
    if (verified == Code::ok) {
        const ByteView want = recovery ? message : ByteView(digest);
        FUZZ_CHECK(std::equal(recovered.begin(), recovered.end(), want.begin(), want.end()));
    } else {
        FUZZ_CHECK(recovered.empty());
    }

    crypto::Sha1Digest challenge_digest{};
    FUZZ_CHECK(crypto::authenticator_digest(message, challenge_digest) == Code::ok);
    const Code authenticated = crypto::verify_authenticator(key, message, signature);
    FUZZ_CHECK(authenticated == Code::ok || authenticated == Code::verification_failed);
    FUZZ_CHECK((authenticated == Code::ok) == pss_matches(block, key.bits(), challenge_digest));

    check_c_interface(key, message, signature, verified, recovered, authenticated);
    return 0;
}
