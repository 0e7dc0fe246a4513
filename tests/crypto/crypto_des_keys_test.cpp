// DES key helpers and the random generator.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <set>
#include <vector>

#include "crypto/des.h"
#include "crypto/random.h"

namespace corvsec::crypto {
namespace {

using Key8 = std::array<std::uint8_t, 8>;

// FIPS 74's weak keys and semi-weak pairs, with odd parity.
const std::vector<Key8> kPublishedWeak = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1}, {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

TEST(DesParity, EveryByteGetsOddParityAndKeepsItsKeyBits) {
    // One buffer holds all 256 byte values, each at its own index, so after the call the index
    // still tells what the byte was.
    std::array<std::uint8_t, 256> all{};
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    set_des_parity(all);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(std::popcount(static_cast<unsigned>(all[i])) % 2, 1) << i;
        // Bit 0 is the parity bit, and DES ignores it. The mask 0xFE compares the seven key bits,
        // which must not change.
        EXPECT_EQ(all[i] & 0xFE, i & 0xFE) << i;
    }
}

TEST(DesParity, KnownKeys) {
    // 0x00 has no bits set and becomes 0x01, 0x12 has two and becomes 0x13, and 0xFF has eight and
    // becomes 0xFE. The other five already have an odd count and stay as they are.
    Key8 key = {0x00, 0x01, 0x12, 0x34, 0xFF, 0xFE, 0x80, 0x7F};
    set_des_parity(key);
    EXPECT_EQ(key, (Key8{0x01, 0x01, 0x13, 0x34, 0xFE, 0xFE, 0x80, 0x7F}));
}

TEST(DesWeakKeys, PublishedListIsWeakWithOrWithoutParity) {
    for (const Key8 &weak : kPublishedWeak) {
        EXPECT_TRUE(is_weak_des_key(weak));
        Key8 flipped = weak;
        for (auto &b : flipped) b ^= 0x01;  // parity bits only
        EXPECT_TRUE(is_weak_des_key(flipped));
    }
}

TEST(DesWeakKeys, NeighboursAndOrdinaryKeysAreNot) {
    for (const Key8 &weak : kPublishedWeak) {
        // Starting at bit 1 skips the parity bit, whose change would leave the key weak. That
        // gives 7 neighbours for each of the 16 listed keys.
        for (int bit = 1; bit < 8; ++bit) {  // one key bit changed
            Key8 near = weak;
            near[3] ^= static_cast<std::uint8_t>(1 << bit);
            EXPECT_FALSE(is_weak_des_key(near));
        }
    }
    const Key8 ordinary = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_FALSE(is_weak_des_key(ordinary));
    // Seven bytes of a weak key are not a DES key at all, and the answer for that length is false,
    // not an error. A caller has to check the length separately.
    EXPECT_FALSE(is_weak_des_key(ByteView(kPublishedWeak[0]).first(7)));
}

TEST(DesKeyGeneration, KeysHaveParityNoWeakHalfAndDistinctHalves) {
    // Keeps every key drawn in either size, so a repeat makes insert report false. With 56 key
    // bits or more, a chance repeat among 50 draws is negligible.
    std::set<std::vector<std::uint8_t>> seen;
    for (std::size_t size : {8u, 16u}) {
        for (int round = 0; round < 50; ++round) {
            std::vector<std::uint8_t> key(size);
            ASSERT_EQ(generate_des_key(key), Code::ok);
            for (std::uint8_t b : key) EXPECT_EQ(std::popcount(static_cast<unsigned>(b)) % 2, 1);
            EXPECT_FALSE(is_weak_des_key(ByteView(key).first(8)));
            if (size == 16) {
                EXPECT_FALSE(is_weak_des_key(ByteView(key).subspan(8)));
                // Equal halves would reduce two-key triple DES to single DES. Parity is already
                // set in both halves, so comparing whole bytes is the same as comparing key bits.
                EXPECT_FALSE(std::equal(key.begin(), key.begin() + 8, key.begin() + 8));
            }
            EXPECT_TRUE(seen.insert(key).second);
        }
    }
}

TEST(DesKeyGeneration, OtherSizesAreRefused) {
    // 24 is in the list because three-key triple DES is not offered; only 8 and 16 are accepted.
    for (std::size_t size : {0u, 7u, 9u, 15u, 24u}) {
        std::vector<std::uint8_t> key(size, 0x33);
        EXPECT_EQ(generate_des_key(key), Code::bad_argument) << size;
        // A refused call must leave the buffer as it was, here still filled with 0x33. For size 0
        // the check holds trivially.
        EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0x33; }));
    }
}

TEST(RandomBytes, FillsAndDiffers) {
    std::vector<std::uint8_t> a(64, 0), b(64, 0);
    ASSERT_EQ(random_bytes(a), Code::ok);
    ASSERT_EQ(random_bytes(b), Code::ok);
    // Two honest 64-byte draws match with probability 2^-512, so a failure here means that the
    // generator is broken or the buffer was not filled.
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<std::uint8_t>(64, 0));
    // An empty request succeeds, so callers need no special case for length zero.
    EXPECT_EQ(random_bytes({}), Code::ok);
}

}  // namespace
}  // namespace corvsec::crypto
