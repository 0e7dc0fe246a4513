// RSA keys: generation, the public-key field and its refused forms, the
// private DER and the passphrase-encrypted PEM, and how a private key is held.
// The checks of how a key is held read OpenSSL's RSA object of the key.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/rsa.h"
#include "crypto/rsa_parts.h"
#include "support/test_rsa_keys.h"

namespace corvsec::crypto {
namespace {

using support::view;

class RsaKeys : public support::RsaKeysBySize {
protected:
    std::size_t header() const { return GetParam() == 512 ? 2 : 4; }
    std::size_t k() const { return static_cast<std::size_t>(GetParam() / 8); }
};

TEST_P(RsaKeys, GeneratedKeyHasTheRequestedSize) {
    EXPECT_EQ(key().bits(), GetParam());
    EXPECT_EQ(key().modulus_size(), k());
    EXPECT_TRUE(key().has_private());
    EXPECT_EQ(field_header_size(GetParam()), header());
}

TEST_P(RsaKeys, FieldLayoutIsHeaderThenModulus) {
    Bytes field = key().public_field();
    ASSERT_EQ(field.size(), header() + k());  // 66 or 132
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < header(); ++i) bits = (bits << 8) | field[i];
    EXPECT_EQ(bits, static_cast<std::uint32_t>(GetParam()));
    EXPECT_GE(field[header()], 0x80);  // full-length modulus
    EXPECT_EQ(field.back() & 1, 1);     // odd
}

TEST_P(RsaKeys, FieldRoundTripGivesThePublicKey) {
    std::unique_ptr<RsaKey> pub;
    ASSERT_EQ(RsaKey::from_public_field(key().public_field(), pub), Code::ok);
    EXPECT_FALSE(pub->has_private());
    EXPECT_EQ(pub->bits(), GetParam());
    EXPECT_EQ(pub->public_field(), key().public_field());
    int bits = 0;
    EXPECT_EQ(check_public_field(key().public_field(), bits), Code::ok);
    EXPECT_EQ(bits, GetParam());
    SecretBytes der;
    EXPECT_EQ(pub->private_der(der), Code::bad_argument);
    EXPECT_EQ(pub->private_pem_encrypted("pass", der), Code::bad_argument);
}

TEST_P(RsaKeys, RefusedFields) {
    const Bytes good = key().public_field();
    std::vector<std::pair<std::string, Bytes>> refused;
    refused.emplace_back("empty", Bytes{});
    refused.emplace_back("truncated", Bytes(good.begin(), good.end() - 1));
    Bytes longer = good;
    longer.push_back(0x01);
    refused.emplace_back("one byte more", longer);
    Bytes even = good;
    even.back() &= 0xFE;
    refused.emplace_back("even modulus", even);
    Bytes header_off = good;
    header_off[header() - 1] ^= 0x08;  // announces 8 bits more or less
    refused.emplace_back("header disagrees", header_off);
    Bytes short_top = good;
    short_top[header()] = 0x40;  // modulus one bit shorter than announced
    refused.emplace_back("modulus shorter than header", short_top);
    // The other header size for the same modulus.
    Bytes other_header;
    std::uint32_t bits = static_cast<std::uint32_t>(GetParam());
    if (header() == 2) {
        other_header = {0, 0, static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
    } else {
        other_header = {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
    }
    other_header.insert(other_header.end(), good.begin() + static_cast<std::ptrdiff_t>(header()), good.end());
    refused.emplace_back("wrong header size", other_header);
    // A well-formed field for a 256-bit modulus: too short a key.
    Bytes short_key = {0, 0, 1, 0};
    short_key.push_back(0xC1);
    short_key.insert(short_key.end(), 30, 0x5A);
    short_key.push_back(0x01);
    refused.emplace_back("256-bit modulus", short_key);
    for (const auto &[name, field] : refused) {
        std::unique_ptr<RsaKey> pub;
        EXPECT_EQ(RsaKey::from_public_field(field, pub), Code::bad_format) << name;
        EXPECT_EQ(pub, nullptr) << name;
        int bits = -1;
        EXPECT_EQ(check_public_field(field, bits), Code::bad_format) << name;
        EXPECT_EQ(bits, 0) << name;
    }
}

// Sizes that are not a whole number of bytes: the leading byte of the modulus
// holds the bits beyond the last whole byte, its highest set, and the key
// read from the field gives back that very field.
TEST(RsaKeyFields, SizeIsTakenFromTheLeadingByte) {
    struct SizeCase {
        std::uint32_t bits;
        std::uint8_t leading;
        bool accepted;
    };
    const SizeCase cases[] = {
        {513, 0x01, true},  {513, 0x03, false}, {513, 0x00, false}, {519, 0x7F, true},
        {519, 0x40, true},  {519, 0x80, false}, {519, 0x3F, false}, {520, 0x80, true},
        {520, 0x7F, false}, {1023, 0x40, true}, {1023, 0x80, false},
    };
    for (const SizeCase &c : cases) {
        Bytes field = {static_cast<std::uint8_t>(c.bits >> 24), static_cast<std::uint8_t>(c.bits >> 16),
                       static_cast<std::uint8_t>(c.bits >> 8), static_cast<std::uint8_t>(c.bits)};
        field.push_back(c.leading);
        field.insert(field.end(), (c.bits + 7) / 8 - 2, 0x5A);
        field.push_back(0x01);
        int bits = 0;
        std::unique_ptr<RsaKey> pub;
        const Code expected = c.accepted ? Code::ok : Code::bad_format;
        EXPECT_EQ(check_public_field(field, bits), expected) << c.bits << " " << int{c.leading};
        ASSERT_EQ(RsaKey::from_public_field(field, pub), expected) << c.bits << " " << int{c.leading};
        if (!c.accepted) continue;
        EXPECT_EQ(bits, static_cast<int>(c.bits));
        EXPECT_EQ(pub->bits(), static_cast<int>(c.bits));
        EXPECT_EQ(pub->modulus_size(), (c.bits + 7) / 8);
        EXPECT_EQ(pub->public_field(), field);
    }
}

TEST_P(RsaKeys, PrivateDerIsPkcs1AndRoundTrips) {
    SecretBytes der;
    ASSERT_EQ(key().private_der(der), Code::ok);
    // RSAPrivateKey ::= SEQUENCE { version 0, modulus, ... }: the version
    // comes right after the outer SEQUENCE header, no AlgorithmIdentifier.
    ASSERT_GT(der.size(), 8u);
    EXPECT_EQ(der[0], 0x30);
    std::size_t body = der[1] == 0x82 ? 4 : 3;
    EXPECT_EQ(der[body], 0x02);
    EXPECT_EQ(der[body + 1], 0x01);
    EXPECT_EQ(der[body + 2], 0x00);
    std::unique_ptr<RsaKey> back;
    ASSERT_EQ(RsaKey::from_private_der(der, back), Code::ok);
    EXPECT_TRUE(back->has_private());
    EXPECT_EQ(back->public_field(), key().public_field());
    // And OpenSSL itself reads it as a private key.
    EXPECT_NE(support::openssl_key_from_der(der), nullptr);
}

TEST_P(RsaKeys, DamagedDerIsBadFormat) {
    SecretBytes der;
    ASSERT_EQ(key().private_der(der), Code::ok);
    std::vector<SecretBytes> damaged;
    damaged.emplace_back(der.begin(), der.end() - 1);
    damaged.emplace_back(der.begin(), der.begin() + 20);
    SecretBytes trailing = der;
    trailing.push_back(0x00);
    damaged.push_back(trailing);
    SecretBytes tag = der;
    tag[0] = 0x31;
    damaged.push_back(tag);
    damaged.emplace_back();
    // BER that is not DER: the version 0 as a two-byte INTEGER.
    SecretBytes loose = der;
    const std::size_t version = der[1] == 0x82 ? 4 : 2;
    ASSERT_EQ(loose[version + 1], 0x01);
    loose[version + 1] = 0x02;
    loose.insert(loose.begin() + static_cast<std::ptrdiff_t>(version + 2), 0x00);
    if (der[1] == 0x82) {
        const unsigned outer = (unsigned{loose[2]} << 8 | loose[3]) + 1;
        loose[2] = static_cast<std::uint8_t>(outer >> 8);
        loose[3] = static_cast<std::uint8_t>(outer & 0xff);
    } else {
        ++loose[1];
    }
    damaged.push_back(loose);
    // The same key as PKCS#8 PrivateKeyInfo: the store keeps PKCS#1 only.
    support::OpensslKey pkey = support::openssl_key_from_der(der);
    ASSERT_NE(pkey, nullptr);
    PKCS8_PRIV_KEY_INFO *info = EVP_PKEY2PKCS8(pkey.get());
    unsigned char *pkcs8 = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(info, &pkcs8);
    ASSERT_GT(len, 0);
    damaged.emplace_back(pkcs8, pkcs8 + len);
    OPENSSL_clear_free(pkcs8, static_cast<std::size_t>(len));
    PKCS8_PRIV_KEY_INFO_free(info);
    for (const SecretBytes &bad : damaged) {
        std::unique_ptr<RsaKey> back;
        EXPECT_EQ(RsaKey::from_private_der(bad, back), Code::bad_format) << bad.size();
    }
}

TEST_P(RsaKeys, EncryptedPemRoundTripAndWrongPassphrase) {
    SecretBytes pem;
    ASSERT_EQ(key().private_pem_encrypted("correct horse", pem), Code::ok);
    std::string pem_text(pem.begin(), pem.end());
    EXPECT_EQ(pem_text.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    std::unique_ptr<RsaKey> back;
    ASSERT_EQ(RsaKey::from_private_pem_encrypted(pem, "correct horse", back), Code::ok);
    EXPECT_EQ(back->public_field(), key().public_field());
    EXPECT_TRUE(back->has_private());
    EXPECT_EQ(RsaKey::from_private_pem_encrypted(pem, "correct horsf", back), Code::wrong_code);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(RsaKey::from_private_pem_encrypted(pem, "", back), Code::bad_argument);
}

TEST(RsaKeyFiles, PemThatIsNotAnEncryptedKeyIsBadFormat) {
    std::unique_ptr<RsaKey> back;
    EXPECT_EQ(RsaKey::from_private_pem_encrypted(view("not pem at all"), "pw", back), Code::bad_format);
    // A clear PKCS#8 key is refused: the key file is always encrypted.
    std::unique_ptr<RsaKey> key;
    ASSERT_EQ(RsaKey::generate(512, key), Code::ok);
    SecretBytes der;
    ASSERT_EQ(key->private_der(der), Code::ok);
    support::OpensslKey pkey = support::openssl_key_from_der(der);
    ASSERT_NE(pkey, nullptr);
    BIO *bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    char *data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string clear(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    EXPECT_EQ(RsaKey::from_private_pem_encrypted(view(clear), "pw", back), Code::bad_format);
}

TEST(RsaKeyFiles, Pkcs1DerFromOpenSslIsAccepted) {
    EVP_PKEY *pkey = EVP_RSA_gen(1024);
    ASSERT_NE(pkey, nullptr);
    unsigned char *der = nullptr;
    int len = i2d_PrivateKey(pkey, &der);  // RSAPrivateKey for RSA keys
    ASSERT_GT(len, 0);
    std::unique_ptr<RsaKey> key;
    EXPECT_EQ(RsaKey::from_private_der(ByteView(der, static_cast<std::size_t>(len)), key), Code::ok);
    OPENSSL_clear_free(der, static_cast<std::size_t>(len));
    EVP_PKEY_free(pkey);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->bits(), 1024);
}

TEST(RsaKeyGeneration, UnsupportedSizesAreBadArgument) {
    for (int bits : {0, 256, 511, 513, 1020 + 1}) {
        std::unique_ptr<RsaKey> key;
        EXPECT_EQ(RsaKey::generate(bits, key), Code::bad_argument) << bits;
        EXPECT_EQ(key, nullptr);
    }
}

TEST(RsaKeyGeneration, KeysAreFreshAndUseExponent65537) {
    std::unique_ptr<RsaKey> a, b;
    ASSERT_EQ(RsaKey::generate(512, a), Code::ok);
    ASSERT_EQ(RsaKey::generate(512, b), Code::ok);
    EXPECT_NE(a->public_field(), b->public_field());
    SecretBytes der;
    ASSERT_EQ(a->private_der(der), Code::ok);
    support::OpensslKey pkey = support::openssl_key_from_der(der);
    ASSERT_NE(pkey, nullptr);
    BIGNUM *e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_TRUE(BN_is_word(e, 65537));
    BN_free(e);
}

// However a private key is made (generated, read from DER, read from a key
// file), its private numbers lie in the secure heap and OpenSSL keeps no
// Montgomery values of p and q for it, which would lie in the ordinary heap.
TEST_P(RsaKeys, EveryPrivateKeyKeepsItsNumbersInTheSecureHeapUncached) {
    SecretBytes der, pem;
    ASSERT_EQ(key().private_der(der), Code::ok);
    ASSERT_EQ(key().private_pem_encrypted("pw", pem, key_file_cost(4, 8, 1)), Code::ok);
    std::unique_ptr<RsaKey> from_der, from_pem;
    ASSERT_EQ(RsaKey::from_private_der(der, from_der), Code::ok);
    ASSERT_EQ(RsaKey::from_private_pem_encrypted(pem, "pw", from_pem), Code::ok);
    for (const RsaKey *held : std::vector<const RsaKey *>{&key(), from_der.get(), from_pem.get()}) {
        const RSA *rsa = EVP_PKEY_get0_RSA(held->parts().pkey());
        ASSERT_NE(rsa, nullptr);
        const BIGNUM *d = nullptr, *p = nullptr, *q = nullptr, *dp = nullptr, *dq = nullptr, *qinv = nullptr;
        RSA_get0_key(rsa, nullptr, nullptr, &d);
        RSA_get0_factors(rsa, &p, &q);
        RSA_get0_crt_params(rsa, &dp, &dq, &qinv);
        for (const BIGNUM *number : {d, p, q, dp, dq, qinv}) {
            ASSERT_NE(number, nullptr);
            EXPECT_NE(BN_get_flags(number, BN_FLG_SECURE), 0);
        }
        EXPECT_EQ(RSA_test_flags(rsa, RSA_FLAG_CACHE_PRIVATE), 0);
        // Still the same key: a signature made with it verifies.
        Bytes signature, recovered;
        ASSERT_EQ(sign(*held, view("held"), signature), Code::ok);
        EXPECT_EQ(verify(public_key(), view("held"), signature, recovered), Code::ok);
    }
}

// The private-key operations draw their randomness (blinding, PSS salt) from
// the library's context: with the process's default generator made
// unusable, they all still work. In a child, which may spoil its default
// context freely.
TEST_P(RsaKeys, PrivateOperationsLeaveTheDefaultGeneratorAlone) {
    SecretBytes der;
    ASSERT_EQ(key().private_der(der), Code::ok);
    Bytes envelope;
    ASSERT_EQ(envelope_seal(public_key(), view("material"), envelope), Code::ok);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (RAND_set_DRBG_type(nullptr, "no-such-generator", nullptr, nullptr, nullptr) != 1) ::_exit(2);
        std::unique_ptr<RsaKey> held;
        Bytes signature, authenticator;
        SecretBytes block, material;
        const bool ok = RsaKey::from_private_der(der, held) == Code::ok &&
                        sign(*held, view("short"), signature) == Code::ok &&
                        sign(*held, Bytes(200, 7), signature) == Code::ok &&
                        authenticate(*held, view("challenge"), authenticator) == Code::ok &&
                        envelope_open(*held, envelope, block, material) == Code::ok;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the default context's generator was made already";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(BothSizes, RsaKeys, ::testing::Values(512, 1024), RsaKeys::size_name);

}  // namespace
}  // namespace corvsec::crypto
