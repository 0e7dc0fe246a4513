// scrypt against the test vectors of RFC 7914 section 12 (the fourth, at
// N = 2^20, needs 1 GiB and is left out), and the costs and sizes refused.
#include <gtest/gtest.h>

#include <string>

#include "crypto/kdf.h"
#include "support/test_support.h"

namespace corvsec::crypto {
namespace {

using support::hex;
using support::view;

struct ScryptCase {
    const char *name;
    const char *secret;
    const char *salt;
    // The cost holds the base-2 logarithm of N, then r and p: {10, 8, 16} means N = 1024, r = 8
    // and p = 16.
    ScryptCost cost;
    const char *derived;  // 64 bytes
};

// scrypt needs about 128 * N * r bytes for its main table, so the largest case here, {14, 8, 1},
// takes 16 MiB. The first case also shows that an empty secret and an empty salt are accepted.
const ScryptCase kScryptCases[] = {
    {"empty_n16", "", "", {4, 1, 1},
     "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
     "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
    {"password_nacl_n1024", "password", "NaCl", {10, 8, 16},
     "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
     "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
    {"pleaseletmein_n16384", "pleaseletmein", "SodiumChloride", {14, 8, 1},
     "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
     "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
};

class ScryptVectors : public ::testing::TestWithParam<ScryptCase> {};

TEST_P(ScryptVectors, DerivedBytesAreThePublishedOnes) {
    const ScryptCase &c = GetParam();
    SecretBytes key;
    ASSERT_EQ(scrypt_derive(view(c.secret), view(c.salt), c.cost, 64, key), Code::ok);
    EXPECT_EQ(hex(key), c.derived);
}

INSTANTIATE_TEST_SUITE_P(Rfc7914, ScryptVectors, ::testing::ValuesIn(kScryptCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Scrypt, ShorterOutputIsThePrefixOfTheLongerOne) {
    const ScryptCase &c = kScryptCases[1];
    SecretBytes key;
    ASSERT_EQ(scrypt_derive(view(c.secret), view(c.salt), c.cost, 32, key), Code::ok);
    // 64 hex characters are the first 32 bytes of the published value. scrypt ends in PBKDF2,
    // which produces its output block by block, so asking for less only cuts the end off.
    EXPECT_EQ(hex(key), std::string(c.derived, 64));
}

TEST(Scrypt, CostsAndSizesOutOfBoundsAreRefusedAndLeaveTheKey) {
    struct Refused {
        ScryptCost cost;
        std::size_t size;
    };
    // Each row breaks one bound and keeps the rest ordinary: log2_n of 0 and 41, r and p of 0 and
    // of 131072, and output sizes of 0 and 1025. A refusal therefore points to a single check.
    const Refused refused[] = {
        {{0, 8, 1}, 32}, {{41, 8, 1}, 32}, {{10, 0, 1}, 32}, {{10, 8, 0}, 32},
        {{10, 1u << 17, 1}, 32}, {{10, 8, 1u << 17}, 32}, {{10, 8, 1}, 0}, {{10, 8, 1}, 1025},
    };
    for (const Refused &r : refused) {
        // Starts with known bytes, so the comparison below catches a refused call that clears or
        // resizes the key.
        SecretBytes key{1, 2, 3};
        EXPECT_EQ(scrypt_derive(view("code"), view("salt"), r.cost, r.size, key), Code::bad_argument)
            << r.cost.log2_n << " " << r.cost.r << " " << r.cost.p << " " << r.size;
        EXPECT_EQ(key, (SecretBytes{1, 2, 3}));
    }
}

}  // namespace
}  // namespace corvsec::crypto
