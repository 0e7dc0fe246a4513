// RSA keys for tests run once per key size (512 and 1024 bits), made once
// per suite because generation is the slow part. For the programs that link
// the crypto layer.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "crypto/rsa.h"
#include "support/test_support.h"

namespace corvsec::support {

// The parameter is the key size in bits. key() holds the private half,
// public_key() is the same key rebuilt from its public field alone, and
// other() is an unrelated key of the same size.
class RsaKeysBySize : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        for (Keys &keys : keys_) {
            ASSERT_EQ(crypto::RsaKey::generate(keys.bits, keys.key), Code::ok);
            ASSERT_EQ(crypto::RsaKey::generate(keys.bits, keys.other), Code::ok);
            ASSERT_EQ(crypto::RsaKey::from_public_field(keys.key->public_field(), keys.public_key), Code::ok);
        }
    }
    static void TearDownTestSuite() {
        for (Keys &keys : keys_) {
            keys.key.reset();
            keys.public_key.reset();
            keys.other.reset();
        }
    }

    const crypto::RsaKey &key() const { return *keys().key; }
    const crypto::RsaKey &public_key() const { return *keys().public_key; }
    const crypto::RsaKey &other() const { return *keys().other; }

public:
    // Names the instances "bits512" and "bits1024".
    static std::string size_name(const ::testing::TestParamInfo<int> &info) {
        return "bits" + std::to_string(info.param);
    }

private:
    struct Keys {
        int bits;
        std::unique_ptr<crypto::RsaKey> key, public_key, other;
    };
    const Keys &keys() const { return keys_[GetParam() == 512 ? 0 : 1]; }
    static inline Keys keys_[2] = {{512, nullptr, nullptr, nullptr}, {1024, nullptr, nullptr, nullptr}};
};

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using OpensslKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A private-key DER as plain OpenSSL reads it, to check our encodings and
// operations independently; null when OpenSSL does not take it.
inline OpensslKey openssl_key_from_der(ByteView der) {
    const unsigned char *p = der.data();
    return OpensslKey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
}

// The same for a key's own private DER.
inline OpensslKey openssl_private(const crypto::RsaKey &key) {
    SecretBytes der;
    EXPECT_EQ(key.private_der(der), Code::ok);
    return openssl_key_from_der(der);
}

}  // namespace corvsec::support
