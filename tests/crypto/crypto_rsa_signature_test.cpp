// Signatures (message recovery and PSS), the raw public operation and
// challenge authenticators, for 512- and 1024-bit keys.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/rsa.h"
#include "support/test_rsa_keys.h"

namespace corvsec::crypto {
namespace {

// Checks signing, the raw public operation and challenge authenticators at both key sizes: key()
// signs, public_key() checks and other() is a key that must refuse. The first tests make round
// trips, then alter data, signatures, lengths or keys, expecting verification_failed for a
// mismatch and bad_argument for a misused call. The later ones have OpenSSL build signatures that
// depart from the scheme in one parameter or one block byte. Those OpenSSL helpers return empty
// bytes on failure, so the tests assert the size before they read a refusal as a result.
Bytes pattern(std::size_t size, std::uint8_t seed) { return support::stepped_bytes(size, seed, 13); }

class RsaSignatures : public support::RsaKeysBySize {
protected:
    // Modulus length in bytes, 64 or 128; signatures, authenticators and raw blocks have this same
    // length.
    std::size_t k() const { return key().modulus_size(); }

    // Data sizes around the switch from recovery (<= k - 11) to PSS.
    std::vector<std::size_t> sizes() const { return {0, 1, 20, k() - 11, k() - 10, k(), 300}; }
};

// The recovered output depends on the mode: the data itself up to k - 11 bytes, the 20-byte SHA-1
// of the data above that. With 512 bits, 53 bytes come back whole and 54 come back as a digest.
TEST_P(RsaSignatures, SignThenVerifyWithThePublicField) {
    for (std::size_t size : sizes()) {
        Bytes data = pattern(size, 7);
        Bytes signature, recovered;
        ASSERT_EQ(sign(key(), data, signature), Code::ok) << size;
        EXPECT_EQ(signature.size(), k());
        ASSERT_EQ(verify(public_key(), data, signature, recovered), Code::ok) << size;
        // The 11 bytes are 00 01, the 00 separator and at least eight bytes of FF: 53 + 3 + 8 = 64
        // for the smaller key.
        if (size <= k() - 11) {
            EXPECT_EQ(recovered, data) << size;
        } else {
            Bytes digest(SHA_DIGEST_LENGTH);
            SHA1(data.data(), data.size(), digest.data());
            EXPECT_EQ(recovered, digest) << size;
        }
    }
}

TEST_P(RsaSignatures, RecoveryBlockEndsWithTheData) {
    // Signing 32 (512-bit) or 98 (1024-bit) bytes of 0xEA: the public
    // operation on the signature shows a k-byte type-1 block ending in them.
    const std::size_t size = GetParam() == 512 ? 32 : 98;
    Bytes data(size, 0xEA), signature, block;
    ASSERT_EQ(sign(key(), data, signature), Code::ok);
    ASSERT_EQ(public_raw(public_key(), signature, block), Code::ok);
    // Asserted, not expected, because the fixed indices below would read out of bounds in a
    // shorter block.
    ASSERT_EQ(block.size(), k());
    EXPECT_EQ(block.back(), 0xEA);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x01);
    // Padding fills what the data and the three fixed bytes leave: 64 - 32 - 3 = 29 or 128 - 98 -
    // 3 = 27. For 512 bits the FF run is at 2 to 30, the separator at 31 and the data at 32 to 63.
    std::size_t ps = k() - size - 3;
    for (std::size_t i = 2; i < 2 + ps; ++i) EXPECT_EQ(block[i], 0xFF) << i;
    EXPECT_EQ(block[2 + ps], 0x00);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), block.end() - static_cast<std::ptrdiff_t>(size)));
}

TEST_P(RsaSignatures, LongDataIsStandardPss) {
    // 63 bytes does not fit a 512-bit recovery block; the PSS signature must
    // verify with OpenSSL's own RSASSA-PSS (SHA-1, salt 20) on SHA-1(data).
    Bytes data = pattern(GetParam() == 512 ? 63 : 200, 3), signature;
    ASSERT_EQ(sign(key(), data, signature), Code::ok);
    support::OpensslKey pkey = support::openssl_private(key());
    ASSERT_NE(pkey, nullptr);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    // The context in pctx belongs to md and goes away with it, so it is not freed on its own.
    ASSERT_EQ(EVP_DigestVerifyInit(md, &pctx, EVP_sha1(), nullptr, pkey.get()), 1);
    // The padding mode comes first, because OpenSSL accepts a PSS salt length only once PSS
    // padding is set. MGF1 is left unset and so follows the signature digest, SHA-1.
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 20);
    // OpenSSL hashes the data itself here, so it gets the message and not its digest.
    EXPECT_EQ(EVP_DigestVerify(md, signature.data(), signature.size(), data.data(), data.size()), 1);
    EVP_MD_CTX_free(md);
}

// A recovery block is fixed by the data, so signing twice gives equal bytes; PSS draws a new
// random salt for each signature. Data of k bytes is past the k - 11 limit and therefore takes the
// PSS path.
TEST_P(RsaSignatures, PssSignaturesAreSaltedRecoverySignaturesAreNot) {
    Bytes short_data = pattern(10, 1), long_data = pattern(k(), 1);
    Bytes a, b;
    ASSERT_EQ(sign(key(), short_data, a), Code::ok);
    ASSERT_EQ(sign(key(), short_data, b), Code::ok);
    EXPECT_EQ(a, b);
    ASSERT_EQ(sign(key(), long_data, a), Code::ok);
    ASSERT_EQ(sign(key(), long_data, b), Code::ok);
    EXPECT_NE(a, b);
}

TEST_P(RsaSignatures, AnyAlteredByteIsRejected) {
    // The first two sizes are recovery signatures, the second with the shortest padding; the third
    // is PSS.
    for (std::size_t size : {std::size_t{16}, k() - 11, k() + 5}) {
        Bytes data = pattern(size, 9), signature, recovered;
        ASSERT_EQ(sign(key(), data, signature), Code::ok);
        for (std::size_t position : {std::size_t{0}, size / 2, size - 1}) {
            Bytes altered = data;
            altered[position] ^= 0x01;
            EXPECT_EQ(verify(public_key(), altered, signature, recovered), Code::verification_failed)
                << size << " data " << position;
            // A refusal must hand out no bytes, even in recovery mode, where the signature itself
            // still opens to a well-formed block and just the data differs.
            EXPECT_TRUE(recovered.empty());
        }
        for (std::size_t position : {std::size_t{0}, k() / 2, k() - 1}) {
            Bytes altered = signature;
            // Flipping the top bit of byte 0 can lift the value above the modulus. The raw
            // operation calls such input bad_argument, but verify has to report
            // verification_failed, as it does for the signature cut to k - 1 bytes below.
            altered[position] ^= 0x80;
            EXPECT_EQ(verify(public_key(), data, altered, recovered), Code::verification_failed)
                << size << " signature " << position;
        }
        EXPECT_EQ(verify(other(), data, signature, recovered), Code::verification_failed) << size;
        Bytes cut(signature.begin(), signature.end() - 1);
        EXPECT_EQ(verify(public_key(), data, cut, recovered), Code::verification_failed) << size;
    }
}

TEST_P(RsaSignatures, RefusalsLeaveTheKeyAnsweringRightAfterwards) {
    // A key keeps its operation contexts for the next call: refused
    // signatures and authenticators, in both modes, must not change what
    // the same key answers next.
    const Bytes challenge = pattern(8, 4);
    Bytes authenticator;
    // Made once and reused for both data sizes, so the valid authenticator is checked again after
    // refusals in recovery mode and in PSS mode.
    ASSERT_EQ(authenticate(key(), challenge, authenticator), Code::ok);
    for (std::size_t size : {std::size_t{16}, k() + 5}) {
        const Bytes data = pattern(size, 3);
        Bytes signature, recovered;
        ASSERT_EQ(sign(key(), data, signature), Code::ok);
        Bytes forged = signature, forged_authenticator = authenticator;
        forged[k() / 2] ^= 0x20;
        forged_authenticator[k() / 2] ^= 0x20;
        // Each round puts refused calls directly before the valid ones. Later rounds start from
        // contexts that have already seen both outcomes, which a single pass would not show.
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(verify(public_key(), data, forged, recovered), Code::verification_failed) << size;
            EXPECT_EQ(verify_authenticator(public_key(), challenge, forged_authenticator), Code::verification_failed);
            EXPECT_EQ(verify(public_key(), data, signature, recovered), Code::ok) << size << " round " << round;
            EXPECT_EQ(verify_authenticator(public_key(), challenge, authenticator), Code::ok) << round;
        }
    }
}

TEST_P(RsaSignatures, LengthDecidesTheMode) {
    // A recovery signature of d is not accepted for a longer message that
    // merely starts with d, nor the reverse.
    Bytes data = pattern(k() - 11, 5), signature, recovered;
    ASSERT_EQ(sign(key(), data, signature), Code::ok);
    Bytes longer = data;
    longer.push_back(0);
    // Both kinds of signature are k bytes long, so verify picks the mode from the data length: 54
    // bytes against a 512-bit key are checked as PSS, although the signature holds a recovery
    // block.
    EXPECT_EQ(verify(public_key(), longer, signature, recovered), Code::verification_failed);
    // Overwrites the recovery signature with a PSS one, for the reverse check against the shorter
    // data.
    ASSERT_EQ(sign(key(), longer, signature), Code::ok);
    EXPECT_EQ(verify(public_key(), data, signature, recovered), Code::verification_failed);
}

// The public key lacks the private exponent, and both calls must say so with bad_argument instead
// of returning a signature.
TEST_P(RsaSignatures, SigningNeedsThePrivateKey) {
    Bytes signature;
    EXPECT_EQ(sign(public_key(), pattern(5, 0), signature), Code::bad_argument);
    EXPECT_EQ(authenticate(public_key(), pattern(5, 0), signature), Code::bad_argument);
}

TEST_P(RsaSignatures, PublicRawKeepsLeadingZerosAndRefusesBadInput) {
    Bytes one(k(), 0);
    // The result is known whatever the exponent is, and its k - 1 leading zeros show that the
    // output is padded to full length and not trimmed as a number.
    one.back() = 1;  // 1^e = 1
    Bytes block;
    ASSERT_EQ(public_raw(public_key(), one, block), Code::ok);
    EXPECT_EQ(block, one);
    const Bytes field = key().public_field();
    // The public field is a header followed by the modulus, so dropping the header leaves the
    // modulus n itself, the smallest value that is out of range.
    Bytes modulus(field.begin() + static_cast<std::ptrdiff_t>(field_header_size(GetParam())), field.end());
    EXPECT_EQ(public_raw(public_key(), modulus, block), Code::bad_argument);
    // The block still held k bytes from the successful call above, so this shows that a refusal
    // clears old output.
    EXPECT_TRUE(block.empty());
    EXPECT_EQ(public_raw(public_key(), Bytes(k(), 0xFF), block), Code::bad_argument);
    // The length must be exactly k, whatever the value: k - 1 bytes are refused though the number
    // is below the modulus, and k + 1 zero bytes though the number is zero.
    EXPECT_EQ(public_raw(public_key(), Bytes(k() - 1, 0x01), block), Code::bad_argument);
    EXPECT_EQ(public_raw(public_key(), Bytes(k() + 1, 0x00), block), Code::bad_argument);
}

TEST_P(RsaSignatures, AuthenticatorVerifiesForItsChallengeOnly) {
    // A challenge of any of these lengths works, the empty one included, because its SHA-1 is what
    // enters the signed message.
    for (std::size_t size : {std::size_t{0}, std::size_t{8}, std::size_t{20}, k() + 3}) {
        Bytes challenge = pattern(size, 11), authenticator;
        ASSERT_EQ(authenticate(key(), challenge, authenticator), Code::ok);
        EXPECT_EQ(authenticator.size(), k());
        EXPECT_EQ(verify_authenticator(public_key(), challenge, authenticator), Code::ok) << size;
        // An empty challenge has no byte to alter.
        if (size > 0) {
            Bytes altered = challenge;
            altered[size / 2] ^= 0x04;
            EXPECT_EQ(verify_authenticator(public_key(), altered, authenticator),
                      Code::verification_failed);
        }
        Bytes altered = authenticator;
        altered[k() / 3] ^= 0x10;
        EXPECT_EQ(verify_authenticator(public_key(), challenge, altered), Code::verification_failed);
        EXPECT_EQ(verify_authenticator(other(), challenge, authenticator), Code::verification_failed);
    }
}

// The authenticator's hashed message: prefix (with its NUL) || SHA-1(challenge).
Bytes authenticator_message(ByteView challenge) {
    static const char prefix[] = "corvsec authenticator";
    // sizeof counts the terminating NUL, so the prefix gives 22 bytes and the whole message has 22
    // + 20 = 42. That is under the 53-byte recovery limit of a 512-bit key, so sign and verify
    // treat this message in recovery mode at both key sizes.
    Bytes m(prefix, prefix + sizeof prefix);
    Bytes digest(SHA_DIGEST_LENGTH);
    SHA1(challenge.data(), challenge.size(), digest.data());
    m.insert(m.end(), digest.begin(), digest.end());
    return m;
}

TEST_P(RsaSignatures, AuthenticatorsAndSignaturesDoNotStandForEachOther) {
    Bytes challenge = pattern(16, 2), authenticator, signature, recovered;
    ASSERT_EQ(authenticate(key(), challenge, authenticator), Code::ok);
    // Not a signature of the challenge, nor of the message it covers.
    Bytes covered = authenticator_message(challenge);
    EXPECT_EQ(verify(public_key(), challenge, authenticator, recovered), Code::verification_failed);
    EXPECT_EQ(verify(public_key(), covered, authenticator, recovered), Code::verification_failed);
    // Signatures of the challenge or of that message are not authenticators.
    for (const Bytes &data : {challenge, covered, pattern(k() + 1, 2)}) {
        // The challenge and the covered message get recovery signatures; the k + 1 bytes get a PSS
        // one, which has the authenticator's padding but covers other data.
        ASSERT_EQ(sign(key(), data, signature), Code::ok);
        EXPECT_EQ(verify_authenticator(public_key(), challenge, signature), Code::verification_failed);
    }
}

// Signatures made outside, with OpenSSL, under the parameters given: each
// one the schemes do not use must be refused. The schemes: a recovery block
// 00 01 FF..FF 00 data, PSS over SHA-1 with MGF1-SHA-1 and a 20-byte salt.
struct PssParameters {
    // Also marks the accepted case: the test compares it with "the_scheme".
    const char *name;
    const EVP_MD *digest;  // of the data, and the PSS hash
    // Kept apart from the digest so that a case can change one and leave the other.
    const EVP_MD *mgf1;
    int salt;
};

// RSASSA-PSS signature of `message` (hashed with `p.digest`) by `key`.
Bytes openssl_pss(const RsaKey &key, ByteView message, const PssParameters &p) {
    support::OpensslKey pkey = support::openssl_private(key);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    Bytes signature(key.modulus_size());
    // In: the room in the buffer. Out: the bytes written.
    std::size_t length = signature.size();
    // The chain stops at the first failure, and its order matters: the init call creates pctx, and
    // PSS padding must be set before the MGF1 digest and the salt length are accepted.
    bool ok = pkey != nullptr && EVP_DigestSignInit(md, &pctx, p.digest, nullptr, pkey.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, p.mgf1) == 1 && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, p.salt) == 1 &&
              EVP_DigestSign(md, signature.data(), &length, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    // An empty result signals failure, since a gtest ASSERT cannot be used in a function that
    // returns a value.
    signature.resize(ok ? length : 0);
    return signature;
}

// The private-key operation on a whole block, without padding.
Bytes openssl_raw_private(const RsaKey &key, ByteView block) {
    support::OpensslKey pkey = support::openssl_private(key);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
    Bytes out(key.modulus_size());
    std::size_t length = out.size();
    // Decryption with no padding is the bare private operation, so OpenSSL does not inspect or
    // repair a block that is malformed on purpose. The block must be k bytes and below the
    // modulus.
    bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, out.data(), &length, block.data(), block.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? length : 0);
    return out;
}

TEST_P(RsaSignatures, EveryPssParameterIsEnforced) {
    const Bytes data = pattern(k() + 5, 4);
    // The first row is the control; each later row changes one parameter. The largest, SHA-256
    // with a 20-byte salt, needs 32 + 20 + 2 = 54 bytes and still fits the 64-byte block of the
    // smaller key, so OpenSSL can sign every case.
    const PssParameters kCases[] = {
        {"the_scheme", EVP_sha1(), EVP_sha1(), 20},
        {"no_salt", EVP_sha1(), EVP_sha1(), 0},
        {"shorter_salt", EVP_sha1(), EVP_sha1(), 19},
        {"longer_salt", EVP_sha1(), EVP_sha1(), 21},
        {"mgf1_sha256", EVP_sha1(), EVP_sha256(), 20},
        {"sha256_digest", EVP_sha256(), EVP_sha1(), 20},
    };
    for (const PssParameters &p : kCases) {
        const bool scheme = std::string(p.name) == "the_scheme";
        const Bytes signature = openssl_pss(key(), data, p);
        // Without this, a failed OpenSSL call would give an empty signature whose refusal looks
        // like a pass.
        ASSERT_EQ(signature.size(), k()) << p.name;
        Bytes recovered;
        EXPECT_EQ(verify(public_key(), data, signature, recovered), scheme ? Code::ok : Code::verification_failed)
            << p.name;
        // The authenticator is PSS too, over its own message.
        const Bytes challenge = pattern(12, 8);
        // p.digest replaces the outer hash; the challenge inside the message is still hashed with
        // SHA-1.
        const Bytes authenticator = openssl_pss(key(), authenticator_message(challenge), p);
        EXPECT_EQ(verify_authenticator(public_key(), challenge, authenticator),
                  scheme ? Code::ok : Code::verification_failed)
            << p.name;
    }
}

TEST_P(RsaSignatures, EveryByteOfTheRecoveryBlockIsEnforced) {
    const Bytes data = pattern(16, 6);
    // 00 01 FF..FF 00 data, then one fault each.
    Bytes well_formed(k(), 0xFF);
    well_formed[0] = 0x00;
    well_formed[1] = 0x01;
    // For a 512-bit key the separator is at 64 - 16 - 1 = 47, the padding at 2 to 46 and the data
    // at 48 to 63.
    well_formed[k() - data.size() - 1] = 0x00;
    std::copy(data.begin(), data.end(), well_formed.end() - static_cast<std::ptrdiff_t>(data.size()));
    struct BlockCase {
        const char *name;
        std::size_t at;
        std::uint8_t value;
    };
    // The first row writes 00 over 00 and leaves the block intact, proving the builder right. The
    // middle padding case puts a 00 at index 24 of 64, an early separator that would make the data
    // 39 bytes long instead of 16.
    const BlockCase kCases[] = {
        {"the_scheme", 0, 0x00},
        {"leading_byte_one", 0, 0x01},
        {"block_type_two", 1, 0x02},
        {"block_type_zero", 1, 0x00},
        {"first_padding_byte", 2, 0xFE},
        {"middle_padding_byte", (k() - data.size()) / 2, 0x00},
        {"last_padding_byte", k() - data.size() - 2, 0xFE},
        {"separator_not_zero", k() - data.size() - 1, 0x01},
    };
    for (const BlockCase &c : kCases) {
        Bytes block = well_formed;
        // A leading 01 still leaves the block below the modulus, whose top bit is set, so the raw
        // operation can sign it.
        block[c.at] = c.value;
        const Bytes signature = openssl_raw_private(key(), block);
        ASSERT_EQ(signature.size(), k()) << c.name;
        Bytes recovered;
        EXPECT_EQ(verify(public_key(), data, signature, recovered),
                  std::string(c.name) == "the_scheme" ? Code::ok : Code::verification_failed)
            << c.name;
    }
}

// Some tests choose their data sizes for exactly these two keys. A 2048-bit key would recover up
// to 245 bytes, so the 200 bytes in LongDataIsStandardPss would no longer be signed with PSS.
INSTANTIATE_TEST_SUITE_P(BothSizes, RsaSignatures, ::testing::Values(512, 1024), RsaSignatures::size_name);

}  // namespace
}  // namespace corvsec::crypto
