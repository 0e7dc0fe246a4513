// CBC-MAC (ISO/IEC 9797-1 MAC algorithm 1, padding method 1).
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "crypto/des.h"
#include "support/test_support.h"
#include "support/vectors.h"

namespace corvsec::crypto {
namespace {

using support::bytes_of;
using support::hex;
using support::unhex;

namespace vectors = support::vectors;

const Bytes kDesKey = unhex(vectors::kDesKey);
const Bytes kTripleKey = unhex(vectors::kTripleDesKey);
const Bytes kZeroIv(8, 0);

std::string seal_of(CipherAlgorithm algorithm, ByteView key, ByteView iv, ByteView data,
                    std::size_t piece = 0) {
    CbcMac mac;
    EXPECT_EQ(mac.start(algorithm, key, iv), Code::ok);
    if (!mac.started()) return "";
    if (piece == 0) {
        EXPECT_EQ(mac.update(data), Code::ok);
    } else {
        for (std::size_t done = 0; done < data.size(); done += piece)
            EXPECT_EQ(mac.update(data.subspan(done, std::min(piece, data.size() - done))), Code::ok);
    }
    std::array<std::uint8_t, 8> seal{};
    EXPECT_EQ(mac.finish(seal), Code::ok);
    return hex(seal);
}

struct MacCase {
    const char *name;
    CipherAlgorithm algorithm;
    Bytes key;
    Bytes data;
    std::string_view seal;
};

// The published seals (support/vectors.h): "Now is the time for all " is three
// blocks, "Now is the time for it" is zero-filled to three.
class MacVectors : public ::testing::TestWithParam<MacCase> {};

TEST_P(MacVectors, SealMatches) {
    const MacCase &c = GetParam();
    EXPECT_EQ(seal_of(c.algorithm, c.key, kZeroIv, c.data), c.seal);
}

TEST_P(MacVectors, SealDoesNotDependOnPieces) {
    const MacCase &c = GetParam();
    for (std::size_t piece : {1u, 3u, 5u, 8u, 13u})
        EXPECT_EQ(seal_of(c.algorithm, c.key, kZeroIv, c.data, piece), c.seal) << piece;
}

INSTANTIATE_TEST_SUITE_P(
    Published, MacVectors,
    ::testing::Values(MacCase{"iso_d1", CipherAlgorithm::des, kDesKey, bytes_of(vectors::kMacNow.message),
                              vectors::kMacNow.value},
                      MacCase{"iso_d2", CipherAlgorithm::des, kDesKey, bytes_of(vectors::kMacNowForIt.message),
                              vectors::kMacNowForIt.value},
                      MacCase{"ede_d1", CipherAlgorithm::triple_des, kTripleKey,
                              bytes_of(vectors::kTripleMacNow.message), vectors::kTripleMacNow.value}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CbcMacBehaviour, EmptyMessageIsOneZeroBlock) {
    // Padding method 1 fills to a positive number of blocks: the seal of
    // nothing is E_K(IV xor 0), the first cipher block of a zero block.
    const Bytes iv = unhex(vectors::kIv);
    SecretBytes cipher;
    ASSERT_EQ(cbc_encrypt(CipherAlgorithm::des, kDesKey, iv, Bytes(8, 0), cipher), Code::ok);
    EXPECT_EQ(seal_of(CipherAlgorithm::des, kDesKey, iv, {}), hex(ByteView(cipher).first(8)));
    EXPECT_EQ(seal_of(CipherAlgorithm::des, kDesKey, iv, Bytes(8, 0)),
              seal_of(CipherAlgorithm::des, kDesKey, iv, {}));
}

TEST(CbcMacBehaviour, IvIsXoredIntoTheFirstBlock) {
    const Bytes iv = unhex(vectors::kIv);
    Bytes data = bytes_of(vectors::kNow);
    Bytes shifted = data;
    for (int i = 0; i < 8; ++i) shifted[i] ^= iv[i];
    EXPECT_EQ(seal_of(CipherAlgorithm::des, kDesKey, iv, data),
              seal_of(CipherAlgorithm::des, kDesKey, kZeroIv, shifted));
}

TEST(CbcMacBehaviour, EqualDataEqualSealAnyChangeAnotherSeal) {
    Bytes data = bytes_of("The quick brown fox jumps over the lazy dog");
    const std::string base = seal_of(CipherAlgorithm::triple_des, kTripleKey, kZeroIv, data);
    EXPECT_EQ(seal_of(CipherAlgorithm::triple_des, kTripleKey, kZeroIv, data), base);
    for (std::size_t position : {0u, 8u, 20u, 42u}) {
        Bytes altered = data;
        altered[position] ^= 0x01;
        EXPECT_NE(seal_of(CipherAlgorithm::triple_des, kTripleKey, kZeroIv, altered), base) << position;
    }
    Bytes other_key = kTripleKey;
    other_key[12] ^= 0x02;  // not a parity bit
    EXPECT_NE(seal_of(CipherAlgorithm::triple_des, other_key, kZeroIv, data), base);
}

TEST(CbcMacBehaviour, RefusedInputs) {
    CbcMac mac;
    EXPECT_EQ(mac.start(CipherAlgorithm::des, kTripleKey, kZeroIv), Code::bad_argument);
    EXPECT_EQ(mac.start(CipherAlgorithm::triple_des, kDesKey, kZeroIv), Code::bad_argument);
    EXPECT_EQ(mac.start(CipherAlgorithm::des, kDesKey, Bytes(7, 0)), Code::bad_argument);
    ASSERT_EQ(mac.start(CipherAlgorithm::des, kDesKey, kZeroIv), Code::ok);
    std::array<std::uint8_t, 8> seal{};
    ASSERT_EQ(mac.finish(seal), Code::ok);
    EXPECT_EQ(mac.update(bytes_of("x")), Code::bad_argument);
    EXPECT_EQ(mac.finish(seal), Code::bad_argument);
}

}  // namespace
}  // namespace corvsec::crypto
