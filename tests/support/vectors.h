// Published test vectors, in one place for the crypto layer's tests and the C
// interface's: DES-CBC (FIPS 81), SHA-1 (FIPS 180), MDC-2 (the published
// DES-MDC values), the CBC-MAC of ISO/IEC 9797-1, and the keys and IVs the
// tests use with them. Hex texts, lower case; support::unhex() makes bytes.
#pragma once

#include <string_view>

namespace corvsec::support::vectors {

// ---- Keys and IVs ----------------------------------------------------------------

// The FIPS 81 key and IV; the two-key triple-DES key whose first half it is.
inline constexpr std::string_view kDesKey = "0123456789abcdef";
inline constexpr std::string_view kTripleDesKey = "0123456789abcdeffedcba9876543210";
inline constexpr std::string_view kIv = "1234567890abcdef";
// The FIPS 46 example key followed by an IV, as the C interface takes them.
inline constexpr std::string_view kDesKeyAndIv = "133457799bbcdff10123456789abcdef";
// The triple-DES key followed by the FIPS 81 IV.
inline constexpr std::string_view kTripleDesKeyAndIv = "0123456789abcdeffedcba98765432101234567890abcdef";

// ---- Messages --------------------------------------------------------------------

inline constexpr std::string_view kNow = "Now is the time for all ";
inline constexpr std::string_view kNowForIt = "Now is the time for it";
inline constexpr std::string_view kFox = "The quick brown fox jumps over the lazy dog";
// FIPS 180's two-block message (448 bits).
inline constexpr std::string_view kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

struct Vector {
    std::string_view message;
    std::string_view value;  // hex
};

// ---- DES-CBC -----------------------------------------------------------------------

// FIPS 81 appendix B (CBC) under kDesKey and kIv, then the PKCS#7 padding block.
inline constexpr Vector kDesCbcNow{kNow, "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f662c16a27e4fcf277"};

// ---- Digests -----------------------------------------------------------------------

inline constexpr Vector kSha1Abc{"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"};
inline constexpr Vector kSha1Empty{"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"};
inline constexpr Vector kSha1TwoBlocks{kTwoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"};
// A million 'a'.
inline constexpr std::string_view kSha1MillionA = "34aa973cd4c4daa4f61eeb2bdbad27316534016f";
inline constexpr Vector kMdc2Empty{"", "52525252525252522525252525252525"};
inline constexpr Vector kMdc2Now{kNow, "42e50cd224baceba760bdd2bd409281a"};
inline constexpr Vector kMdc2Fox{kFox, "000ed54e093d61679aefbeae05bfe33a"};

// ---- CBC-MAC -----------------------------------------------------------------------

// ISO/IEC 9797-1 annex B, MAC algorithm 1 with padding method 1, zero IV,
// under kDesKey; the triple-DES value, under kTripleDesKey, is the last block
// of `openssl enc -des-ede-cbc -nopad -iv 0` on the padded data.
inline constexpr Vector kMacNow{kNow, "70a30640cc76dd8b"};
inline constexpr Vector kMacNowForIt{kNowForIt, "e45b3ad2b7cc0856"};
inline constexpr Vector kTripleMacNow{kNow, "93462a6db9b4a4d1"};

}  // namespace corvsec::support::vectors
