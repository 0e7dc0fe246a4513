// DES key helpers: parity, the weak and semi-weak keys, key generation.
#include <openssl/rand.h>

#include <array>
#include <bit>
#include <cstring>

#include "crypto/des.h"
#include "crypto/openssl_context.h"

namespace corvsec::crypto {
namespace {

// The 4 weak and 12 semi-weak DES keys (FIPS 74), written with odd parity;
// they are compared with the parity bits cleared.
constexpr std::array<std::array<std::uint8_t, 8>, 16> kWeakKeys{{
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E},
    {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1},
    {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE},
    {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1},
    {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE},
    {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE},
    {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
}};

std::uint8_t with_odd_parity(std::uint8_t b) {
    std::uint8_t high = static_cast<std::uint8_t>(b & 0xFE);
    int ones = std::popcount(static_cast<unsigned>(high));
    return static_cast<std::uint8_t>(high | ((ones & 1) ? 0 : 1));
}

bool same_key_bits(ByteView a, ByteView b) {
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < 8; ++i) diff |= static_cast<std::uint8_t>((a[i] ^ b[i]) & 0xFE);
    return diff == 0;
}

}  // namespace

void set_des_parity(MutableByteView key) {
    for (std::uint8_t &b : key) b = with_odd_parity(b);
}

bool is_weak_des_key(ByteView key8) {
    if (key8.size() != 8) return false;
    bool weak = false;
    for (const auto &w : kWeakKeys) weak |= same_key_bits(key8, w);
    return weak;
}

Code generate_des_key(MutableByteView key) {
    if (key.data() == nullptr || (key.size() != 8 && key.size() != 16)) return Code::bad_argument;
    const detail::Algorithms *set = detail::algorithms();
    if (set == nullptr) return Code::random_failure;
    std::uint8_t candidate[16];
    const std::size_t size = key.size();
    // A weak half turns up with probability 2^-52 per try: the loop ends at
    // once unless the generator is broken, which the bound catches.
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (RAND_priv_bytes_ex(set->context.get(), candidate, size, 0) != 1) {
            wipe(candidate, sizeof candidate);
            return Code::random_failure;
        }
        MutableByteView view(candidate, key.size());
        set_des_parity(view);
        bool good = !is_weak_des_key(view.first(8));
        if (key.size() == 16)
            good = good && !is_weak_des_key(view.subspan(8, 8)) &&
                   !same_key_bits(view.first(8), view.subspan(8, 8));
        if (good) {
            std::memcpy(key.data(), candidate, key.size());
            wipe(candidate, sizeof candidate);
            return Code::ok;
        }
    }
    wipe(candidate, sizeof candidate);
    return Code::random_failure;
}

}  // namespace corvsec::crypto
