// The escrow key file's encryption: scrypt at the cost of the codes that
// protect the store, within what OpenSSL allows an encrypted PKCS#8 key, and
// files written with PBKDF2 before still read.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "crypto/rsa.h"
#include "support/test_support.h"

namespace {

using corvsec::Code;
using corvsec::SecretBytes;
using corvsec::crypto::RsaKey;
using corvsec::crypto::ScryptCost;

const RsaKey &key() {
    static const std::unique_ptr<RsaKey> made = [] {
        std::unique_ptr<RsaKey> k;
        EXPECT_EQ(RsaKey::generate(512, k), Code::ok);
        return k;
    }();
    return *made;
}

// The key derivation named in a PEM "ENCRYPTED PRIVATE KEY": its NID and, for
// scrypt, N, r and p.
struct Derivation {
    int nid = NID_undef;
    std::uint64_t n = 0, r = 0, p = 0;
};

Derivation derivation_of(const SecretBytes &pem) {
    Derivation found;
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509_SIG *sig = PEM_read_bio_PKCS8(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (sig == nullptr) return found;
    const X509_ALGOR *algorithm = nullptr;
    X509_SIG_get0(sig, &algorithm, nullptr);
    PBE2PARAM *pbe2 = static_cast<PBE2PARAM *>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter));
    if (pbe2 != nullptr) {
        found.nid = OBJ_obj2nid(pbe2->keyfunc->algorithm);
        if (found.nid == NID_id_scrypt) {
            SCRYPT_PARAMS *params = static_cast<SCRYPT_PARAMS *>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter));
            if (params != nullptr) {
                ASN1_INTEGER_get_uint64(&found.n, params->costParameter);
                ASN1_INTEGER_get_uint64(&found.r, params->blockSize);
                ASN1_INTEGER_get_uint64(&found.p, params->parallelizationParameter);
                SCRYPT_PARAMS_free(params);
            }
        }
        PBE2PARAM_free(pbe2);
    }
    X509_SIG_free(sig);
    return found;
}

TEST(KeyFile, TheCostOfTheCodesWithinOpenSslsLimit) {
    struct Case {
        int log2_n;
        std::uint32_t r, p;
        ScryptCost expected;
    };
    const Case cases[] = {
        {15, 8, 1, {14, 8, 2}},  // the store's default: the same work in half the memory
        {10, 8, 1, {10, 8, 1}},  // the test cost fits as it is
        {14, 8, 1, {14, 8, 1}},
        {16, 8, 1, {14, 8, 4}},
        {15, 4, 1, {15, 4, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.log2_n) + "/" + std::to_string(c.r) + "/" + std::to_string(c.p));
        const ScryptCost cost = corvsec::crypto::key_file_cost(c.log2_n, c.r, c.p);
        EXPECT_EQ(cost.log2_n, c.expected.log2_n);
        EXPECT_EQ(cost.r, c.expected.r);
        EXPECT_EQ(cost.p, c.expected.p);
    }
    const ScryptCost fallback;
    const ScryptCost of_default = corvsec::crypto::key_file_cost(15, 8, 1);
    EXPECT_EQ(fallback.log2_n, of_default.log2_n);
    EXPECT_EQ(fallback.p, of_default.p);
}

TEST(KeyFile, WrittenWithScryptAtTheCostGivenAndReadBack) {
    for (const ScryptCost &cost : {ScryptCost{}, ScryptCost{10, 8, 1}}) {
        SCOPED_TRACE(cost.log2_n);
        SecretBytes pem;
        ASSERT_EQ(key().private_pem_encrypted("escrow admin", pem, cost), Code::ok);
        const Derivation used = derivation_of(pem);
        EXPECT_EQ(used.nid, NID_id_scrypt);
        EXPECT_EQ(used.n, std::uint64_t{1} << cost.log2_n);
        EXPECT_EQ(used.r, cost.r);
        EXPECT_EQ(used.p, cost.p);
        std::unique_ptr<RsaKey> back;
        ASSERT_EQ(RsaKey::from_private_pem_encrypted(pem, "escrow admin", back), Code::ok);
        EXPECT_EQ(back->public_field(), key().public_field());
        EXPECT_EQ(RsaKey::from_private_pem_encrypted(pem, "escrow admiN", back), Code::wrong_code);
    }
}

TEST(KeyFile, CostsOpenSslCannotReadBackAreRefused) {
    SecretBytes pem;
    for (const ScryptCost &cost : {ScryptCost{15, 8, 1}, ScryptCost{0, 8, 1}, ScryptCost{10, 0, 1},
                                   ScryptCost{10, 8, 0}}) {
        SCOPED_TRACE(cost.log2_n);
        EXPECT_EQ(key().private_pem_encrypted("escrow admin", pem, cost), Code::bad_argument);
        EXPECT_TRUE(pem.empty());
    }
}

// Key files made before, with PBKDF2, open as they did.
TEST(KeyFile, AFileWrittenWithPbkdf2StillReads) {
    SecretBytes der;
    ASSERT_EQ(key().private_der(der), Code::ok);
    const unsigned char *data = der.data();
    EVP_PKEY *pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &data, static_cast<long>(der.size()));
    ASSERT_NE(pkey, nullptr);
    PKCS8_PRIV_KEY_INFO *info = EVP_PKEY2PKCS8(pkey);
    const std::string passphrase = "escrow admin";
    X509_SIG *sealed = PKCS8_encrypt(-1, EVP_aes_256_cbc(), passphrase.data(), static_cast<int>(passphrase.size()),
                                     nullptr, 0, 1000, info);
    ASSERT_NE(sealed, nullptr);
    BIO *bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PKCS8(bio, sealed), 1);
    char *text = nullptr;
    const long length = BIO_get_mem_data(bio, &text);
    const SecretBytes pem(text, text + length);
    BIO_free(bio);
    X509_SIG_free(sealed);
    PKCS8_PRIV_KEY_INFO_free(info);
    EVP_PKEY_free(pkey);
    EXPECT_EQ(derivation_of(pem).nid, NID_id_pbkdf2);
    std::unique_ptr<RsaKey> back;
    ASSERT_EQ(RsaKey::from_private_pem_encrypted(pem, passphrase, back), Code::ok);
    EXPECT_EQ(back->public_field(), key().public_field());
}

}  // namespace
