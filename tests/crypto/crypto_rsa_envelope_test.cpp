// Key envelopes (PKCS#1 v1.5 type 2) and escrow deposits (deterministic
// RSAES-OAEP), for 512- and 1024-bit keys.
#include <gtest/gtest.h>

#include <openssl/crypto.h>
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

Bytes pattern(std::size_t size, std::uint8_t seed) { return support::stepped_bytes(size, seed, 31); }

using support::openssl_private;

// Decrypts with OpenSSL under the given padding; empty on failure.
Bytes openssl_decrypt(const RsaKey &key, ByteView in, int padding) {
    auto pkey = openssl_private(key);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
    Bytes out(key.modulus_size());
    std::size_t len = out.size();
    bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
    if (ok && padding == RSA_PKCS1_OAEP_PADDING)
        ok = EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) == 1;
    ok = ok && EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? len : 0);
    return out;
}

class RsaTransport : public support::RsaKeysBySize {
protected:
    std::size_t k() const { return key().modulus_size(); }

    // An "envelope" whose decryption is exactly `block` (block^e mod n).
    Bytes envelope_of_block(const Bytes &block) const {
        Bytes envelope;
        EXPECT_EQ(public_raw(public_key(), block, envelope), Code::ok);
        return envelope;
    }
    // 00 02, nonzero padding, 00, `material_size` bytes of material.
    Bytes type2_block(std::size_t material_size) const {
        Bytes block(k(), 0);
        block[1] = 0x02;
        std::size_t separator = k() - material_size - 1;
        for (std::size_t i = 2; i < separator; ++i) block[i] = static_cast<std::uint8_t>(1 + i % 250);
        for (std::size_t i = separator + 1; i < k(); ++i) block[i] = static_cast<std::uint8_t>(i);
        return block;
    }
};

TEST_P(RsaTransport, EnvelopeRoundTripForKeyMaterialSizes) {
    for (std::size_t size : {std::size_t{8}, std::size_t{16}, std::size_t{24}, k() - 11}) {
        Bytes material = pattern(size, 4), envelope;
        ASSERT_EQ(envelope_seal(public_key(), material, envelope), Code::ok) << size;
        ASSERT_EQ(envelope.size(), k());
        SecretBytes block, opened;
        ASSERT_EQ(envelope_open(key(), envelope, block, opened), Code::ok) << size;
        EXPECT_EQ(Bytes(opened.begin(), opened.end()), material);
        ASSERT_EQ(block.size(), k());
        EXPECT_EQ(block[0], 0x00);
        EXPECT_EQ(block[1], 0x02);
        EXPECT_EQ(block[k() - size - 1], 0x00);
        EXPECT_TRUE(std::equal(material.begin(), material.end(), block.end() - static_cast<std::ptrdiff_t>(size)));
        // Standard PKCS#1 v1.5: OpenSSL's own decryption agrees.
        EXPECT_EQ(openssl_decrypt(key(), envelope, RSA_PKCS1_PADDING), material);
    }
}

TEST_P(RsaTransport, EnvelopesAreRandomised) {
    Bytes material = pattern(16, 1), a, b;
    ASSERT_EQ(envelope_seal(public_key(), material, a), Code::ok);
    ASSERT_EQ(envelope_seal(public_key(), material, b), Code::ok);
    EXPECT_NE(a, b);
}

TEST_P(RsaTransport, TamperedEnvelopeIsBadFormat) {
    Bytes envelope;
    ASSERT_EQ(envelope_seal(public_key(), pattern(24, 8), envelope), Code::ok);
    for (std::size_t position : {std::size_t{1}, k() / 2, k() - 1}) {
        Bytes altered = envelope;
        altered[position] ^= 0x01;
        SecretBytes block, material;
        EXPECT_EQ(envelope_open(key(), altered, block, material), Code::bad_format) << position;
        EXPECT_TRUE(block.empty());
        EXPECT_TRUE(material.empty());
    }
    SecretBytes block, material;
    EXPECT_EQ(envelope_open(other(), envelope, block, material), Code::bad_format);
    EXPECT_EQ(envelope_open(key(), Bytes(envelope.begin(), envelope.end() - 1), block, material),
              Code::bad_format);
    EXPECT_EQ(envelope_open(key(), Bytes(k(), 0xFF), block, material), Code::bad_format);
}

TEST_P(RsaTransport, BlockStructureChecks) {
    struct Case {
        const char *name;
        Bytes block;
        Code expected;
        std::size_t material;
    };
    std::vector<Case> cases;
    cases.push_back({"well formed", type2_block(16), Code::ok, 16});
    cases.push_back({"shortest padding", type2_block(k() - 11), Code::ok, k() - 11});
    Bytes first = type2_block(16);
    first[0] = 0x01;
    cases.push_back({"first byte not zero", first, Code::bad_format, 0});
    Bytes type1 = type2_block(16);
    type1[1] = 0x01;
    cases.push_back({"block type 1", type1, Code::bad_format, 0});
    Bytes short_ps = type2_block(k() - 10);
    cases.push_back({"padding of 7 bytes", short_ps, Code::bad_format, 0});
    Bytes early = type2_block(16);
    early[5] = 0x00;
    cases.push_back({"zero inside the first 8 padding bytes", early, Code::bad_format, 0});
    Bytes no_separator = type2_block(16);
    no_separator[k() - 17] = 0x33;
    for (std::size_t i = k() - 16; i < k(); ++i) no_separator[i] |= 0x01;
    cases.push_back({"no separator", no_separator, Code::bad_format, 0});
    for (const Case &c : cases) {
        SecretBytes block, material;
        EXPECT_EQ(envelope_open(key(), envelope_of_block(c.block), block, material), c.expected) << c.name;
        EXPECT_EQ(material.size(), c.material) << c.name;
        if (c.expected == Code::ok) {
            EXPECT_EQ(Bytes(block.begin(), block.end()), c.block) << c.name;
        }
    }
}

TEST_P(RsaTransport, EnvelopeRefusedInputs) {
    Bytes envelope;
    EXPECT_EQ(envelope_seal(public_key(), {}, envelope), Code::bad_argument);
    EXPECT_EQ(envelope_seal(public_key(), pattern(k() - 10, 0), envelope), Code::bad_argument);
    ASSERT_EQ(envelope_seal(public_key(), pattern(16, 0), envelope), Code::ok);
    SecretBytes block, material;
    EXPECT_EQ(envelope_open(public_key(), envelope, block, material), Code::bad_argument);
}

TEST_P(RsaTransport, DepositIsDeterministicAndStandardOaep) {
    for (std::size_t size : {std::size_t{0}, std::size_t{20}, k() - 42}) {
        Bytes record = pattern(size, 6), a, b;
        ASSERT_EQ(deposit_make(public_key(), record, a), Code::ok) << size;
        ASSERT_EQ(deposit_make(key(), record, b), Code::ok) << size;
        EXPECT_EQ(a.size(), k());
        EXPECT_EQ(a, b);
        EXPECT_EQ(openssl_decrypt(key(), a, RSA_PKCS1_OAEP_PADDING), record) << size;
        SecretBytes opened;
        ASSERT_EQ(deposit_open(key(), a, opened), Code::ok);
        EXPECT_EQ(Bytes(opened.begin(), opened.end()), record);
    }
}

// MGF1 with SHA-1 (RFC 8017 B.2.1).
Bytes mgf1(ByteView seed, std::size_t size) {
    Bytes mask;
    for (std::uint32_t counter = 0; mask.size() < size; ++counter) {
        Bytes input(seed.begin(), seed.end());
        for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(counter >> shift));
        std::uint8_t digest[SHA_DIGEST_LENGTH];
        SHA1(input.data(), input.size(), digest);
        mask.insert(mask.end(), digest, digest + sizeof digest);
    }
    mask.resize(size);
    return mask;
}

TEST_P(RsaTransport, DepositSeedIsDerivedFromFieldAndRecord) {
    // Anyone holding the key can rebuild a deposit: the OAEP seed must be
    // SHA-1("corvsec escrow deposit" || public field || record).
    Bytes record = pattern(k() - 42, 9), deposit;
    ASSERT_EQ(deposit_make(public_key(), record, deposit), Code::ok);
    Bytes em = openssl_decrypt(key(), deposit, RSA_NO_PADDING);
    ASSERT_EQ(em.size(), k());
    ASSERT_EQ(em[0], 0x00);
    Bytes masked_seed(em.begin() + 1, em.begin() + 21);
    Bytes masked_db(em.begin() + 21, em.end());
    Bytes seed_mask = mgf1(masked_db, 20);
    Bytes seed(20);
    for (int i = 0; i < 20; ++i) seed[i] = masked_seed[i] ^ seed_mask[i];
    const std::string label = "corvsec escrow deposit";
    Bytes input(label.begin(), label.end());
    Bytes field = public_key().public_field();
    input.insert(input.end(), field.begin(), field.end());
    input.insert(input.end(), record.begin(), record.end());
    Bytes expected(SHA_DIGEST_LENGTH);
    SHA1(input.data(), input.size(), expected.data());
    EXPECT_EQ(seed, expected);
}

TEST_P(RsaTransport, DepositMatchesOnlyItsRecordAndKey) {
    Bytes record = pattern(20, 3), deposit;
    ASSERT_EQ(deposit_make(public_key(), record, deposit), Code::ok);
    EXPECT_EQ(deposit_matches(public_key(), record, deposit), Code::ok);
    for (std::size_t position : {std::size_t{0}, std::size_t{11}, std::size_t{19}}) {
        Bytes altered = record;
        altered[position] ^= 0x20;
        EXPECT_EQ(deposit_matches(public_key(), altered, deposit), Code::verification_failed) << position;
    }
    for (std::size_t position : {std::size_t{0}, k() / 2, k() - 1}) {
        Bytes altered = deposit;
        altered[position] ^= 0x02;
        EXPECT_EQ(deposit_matches(public_key(), record, altered), Code::verification_failed) << position;
    }
    EXPECT_EQ(deposit_matches(other(), record, deposit), Code::verification_failed);
    Bytes longer = record;
    longer.push_back(0);
    EXPECT_EQ(deposit_matches(public_key(), longer, deposit), Code::verification_failed);
    EXPECT_EQ(deposit_matches(public_key(), record, Bytes(deposit.begin(), deposit.end() - 1)),
              Code::verification_failed);
}

TEST_P(RsaTransport, DepositRefusedInputs) {
    Bytes deposit;
    EXPECT_EQ(deposit_make(public_key(), pattern(k() - 41, 0), deposit), Code::bad_argument);
    EXPECT_TRUE(deposit.empty());
    ASSERT_EQ(deposit_make(public_key(), pattern(10, 0), deposit), Code::ok);
    SecretBytes record;
    EXPECT_EQ(deposit_open(public_key(), deposit, record), Code::bad_argument);
    Bytes altered = deposit;
    altered[k() / 2] ^= 0x01;
    EXPECT_EQ(deposit_open(key(), altered, record), Code::bad_format);
    EXPECT_EQ(deposit_open(other(), deposit, record), Code::bad_format);
    EXPECT_EQ(deposit_open(key(), Bytes(deposit.begin(), deposit.end() - 1), record), Code::bad_format);
    EXPECT_TRUE(record.empty());
}

// A deposit is RSAES-OAEP with SHA-1, MGF1-SHA-1 and no label: one made
// with OpenSSL under any other parameter does not open.
TEST_P(RsaTransport, DepositsOpenOnlyUnderTheirOaepParameters) {
    struct OaepCase {
        const char *name;
        const EVP_MD *digest;
        const EVP_MD *mgf1;
        const char *label;
    };
    const OaepCase kCases[] = {
        {"the_scheme", EVP_sha1(), EVP_sha1(), nullptr},
        {"a_label", EVP_sha1(), EVP_sha1(), "corvsec"},
        {"mgf1_sha256", EVP_sha1(), EVP_sha256(), nullptr},
        {"sha224_digest", EVP_sha224(), EVP_sha1(), nullptr},
    };
    const Bytes record = pattern(4, 5);  // fits OAEP with SHA-224 under a 512-bit key
    auto pkey = openssl_private(key());
    for (const OaepCase &c : kCases) {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
        Bytes deposit(k());
        std::size_t length = deposit.size();
        bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, c.digest) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, c.mgf1) == 1;
        if (ok && c.label != nullptr) {
            const std::size_t size = std::char_traits<char>::length(c.label);
            void *label = OPENSSL_memdup(c.label, size);
            ok = EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, label, static_cast<int>(size)) == 1;
        }
        ok = ok && EVP_PKEY_encrypt(ctx, deposit.data(), &length, record.data(), record.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        ASSERT_TRUE(ok) << c.name;
        deposit.resize(length);
        SecretBytes opened;
        const bool scheme = std::string(c.name) == "the_scheme";
        EXPECT_EQ(deposit_open(key(), deposit, opened), scheme ? Code::ok : Code::bad_format) << c.name;
        if (scheme) {
            EXPECT_EQ(Bytes(opened.begin(), opened.end()), record);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothSizes, RsaTransport, ::testing::Values(512, 1024), RsaTransport::size_name);

}  // namespace
}  // namespace corvsec::crypto
