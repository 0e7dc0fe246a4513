// DES and two-key triple DES in CBC mode with PKCS#7 padding, streamed;
// the DES CBC-MAC seal; DES key generation.
#pragma once

#include <array>
#include <memory>

#include "core/code.h"
#include "core/secret.h"

namespace corvsec::crypto {

enum class CipherAlgorithm : std::int32_t { des = 1, triple_des = 2 };

inline constexpr std::size_t kDesBlockSize = 8;
inline constexpr std::size_t kIvSize = 8;
std::size_t key_size(CipherAlgorithm algorithm);  // 8 or 16

// Streaming CBC. Output of update() is appended to `out`; finish() appends the
// last block (encrypt: padding added; decrypt: padding checked and removed,
// bad_format when wrong or the input is not a whole number of blocks).
class CbcCipher {
public:
    static Code create(CipherAlgorithm algorithm, bool encrypt, ByteView key,
                       ByteView iv, std::unique_ptr<CbcCipher> &out);
    virtual ~CbcCipher() = default;
    virtual Code update(ByteView in, SecretBytes &out) = 0;
    virtual Code finish(SecretBytes &out) = 0;
};

// One-shot forms; the output is replaced (cleared on failure). Key of the
// wrong size, IV not 8 bytes or unknown algorithm: bad_argument.
Code cbc_encrypt(CipherAlgorithm algorithm, ByteView key, ByteView iv,
                 ByteView plain, SecretBytes &cipher);
Code cbc_decrypt(CipherAlgorithm algorithm, ByteView key, ByteView iv,
                 ByteView cipher, SecretBytes &plain);

// CBC-MAC, ISO/IEC 9797-1 MAC algorithm 1 with padding method 1 (zero fill),
// 8-byte seal: the last CBC block from the given IV. Streamed like CbcCipher.
// Padding method 1 fills to a positive number of blocks, so an empty message
// is one zero block and seals to E_K(IV).
class CbcMac {
public:
    static Code create(CipherAlgorithm algorithm, ByteView key, ByteView iv,
                       std::unique_ptr<CbcMac> &out);
    virtual ~CbcMac() = default;
    virtual Code update(ByteView in) = 0;
    virtual Code finish(std::array<std::uint8_t, 8> &seal) = 0;
};

// Sets odd parity in every byte of `key`.
void set_des_parity(MutableByteView key);
// True for the weak and semi-weak DES keys (parity bits ignored).
bool is_weak_des_key(ByteView key8);
// Fresh DES key material: `key` gets 8 (or 16: two distinct halves) bytes with
// parity set and no weak half.
Code generate_des_key(MutableByteView key);

}  // namespace corvsec::crypto
