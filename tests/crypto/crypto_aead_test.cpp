// AES-256-GCM against the published AES-256 test cases with a 96-bit IV
// (McGrew and Viega's test cases 13 to 16, as NIST's validation uses them),
// and every kind of change that must make opening fail.
#include <gtest/gtest.h>

#include <string>

#include "crypto/aead.h"
#include "support/test_support.h"

namespace corvsec::crypto {
namespace {

using support::hex;
using support::unhex;

struct GcmCase {
    const char *name;
    const char *key;
    const char *nonce;
    const char *aad;
    const char *plain;
    const char *cipher;
    const char *tag;
};

constexpr const char *kZeroKey = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr const char *kKey = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
constexpr const char *kNonce = "cafebabefacedbaddecaf888";

const GcmCase kGcmCases[] = {
    {"case13_empty", kZeroKey, "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case14_one_block", kZeroKey, "000000000000000000000000", "", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case15_four_blocks", kKey, kNonce, "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"case16_partial_block_and_aad", kKey, kNonce, "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

template <class Array>
Array array_of(const char *text) {
    const Bytes bytes = unhex(text);
    Array out{};
    EXPECT_EQ(bytes.size(), out.size());
    std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
    return out;
}

class GcmVectors : public ::testing::TestWithParam<GcmCase> {};

TEST_P(GcmVectors, SealGivesThePublishedCiphertextAndTag) {
    const GcmCase &c = GetParam();
    Bytes cipher;
    AeadTag tag{};
    ASSERT_EQ(aead_seal(unhex(c.key), array_of<AeadNonce>(c.nonce), unhex(c.aad), unhex(c.plain), cipher, tag),
              Code::ok);
    EXPECT_EQ(hex(cipher), c.cipher);
    EXPECT_EQ(hex(tag), c.tag);
}

TEST_P(GcmVectors, OpenGivesThePlaintext) {
    const GcmCase &c = GetParam();
    SecretBytes plain;
    ASSERT_EQ(aead_open(unhex(c.key), array_of<AeadNonce>(c.nonce), unhex(c.aad), unhex(c.cipher),
                        array_of<AeadTag>(c.tag), plain),
              Code::ok);
    EXPECT_EQ(hex(plain), c.plain);
}

INSTANTIATE_TEST_SUITE_P(PublishedGcm, GcmVectors, ::testing::ValuesIn(kGcmCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Case 16 with one thing changed: opening fails and leaves the output as it
// was.
struct Tampering {
    const char *name;
    void (*change)(Bytes &key, AeadNonce &nonce, Bytes &aad, Bytes &cipher, AeadTag &tag);
};

const Tampering kTamperings[] = {
    {"key", [](Bytes &key, AeadNonce &, Bytes &, Bytes &, AeadTag &) { key[31] ^= 0x01; }},
    {"nonce", [](Bytes &, AeadNonce &nonce, Bytes &, Bytes &, AeadTag &) { nonce[0] ^= 0x80; }},
    {"aad", [](Bytes &, AeadNonce &, Bytes &aad, Bytes &, AeadTag &) { aad[5] ^= 0x10; }},
    {"aad_dropped", [](Bytes &, AeadNonce &, Bytes &aad, Bytes &, AeadTag &) { aad.clear(); }},
    {"ciphertext_first", [](Bytes &, AeadNonce &, Bytes &, Bytes &cipher, AeadTag &) { cipher[0] ^= 0x01; }},
    {"ciphertext_last", [](Bytes &, AeadNonce &, Bytes &, Bytes &cipher, AeadTag &) { cipher.back() ^= 0x01; }},
    {"ciphertext_cut", [](Bytes &, AeadNonce &, Bytes &, Bytes &cipher, AeadTag &) { cipher.pop_back(); }},
    {"tag", [](Bytes &, AeadNonce &, Bytes &, Bytes &, AeadTag &tag) { tag[15] ^= 0x01; }},
};

class GcmTampering : public ::testing::TestWithParam<Tampering> {};

TEST_P(GcmTampering, OpeningFailsAndLeavesThePlaintext) {
    const GcmCase &c = kGcmCases[3];
    Bytes key = unhex(c.key), aad = unhex(c.aad), cipher = unhex(c.cipher);
    AeadNonce nonce = array_of<AeadNonce>(c.nonce);
    AeadTag tag = array_of<AeadTag>(c.tag);
    GetParam().change(key, nonce, aad, cipher, tag);
    SecretBytes plain{7, 7, 7};
    EXPECT_EQ(aead_open(key, nonce, aad, cipher, tag, plain), Code::verification_failed);
    EXPECT_EQ(plain, (SecretBytes{7, 7, 7}));
}

INSTANTIATE_TEST_SUITE_P(OneChange, GcmTampering, ::testing::ValuesIn(kTamperings),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Gcm, KeysOfAnotherSizeAreRefused) {
    const AeadNonce nonce{};
    for (std::size_t size : {0u, 16u, 24u, 31u, 33u, 64u}) {
        const Bytes key(size, 0x42);
        Bytes cipher{9};
        AeadTag tag{};
        EXPECT_EQ(aead_seal(key, nonce, {}, unhex("00"), cipher, tag), Code::bad_argument) << size;
        EXPECT_EQ(cipher, Bytes{9}) << size;
        SecretBytes plain{9};
        EXPECT_EQ(aead_open(key, nonce, {}, unhex("00"), tag, plain), Code::bad_argument) << size;
        EXPECT_EQ(plain, SecretBytes{9}) << size;
    }
}

}  // namespace
}  // namespace corvsec::crypto
