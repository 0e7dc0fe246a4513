// DES and two-key triple DES in CBC mode with PKCS#7 padding, streamed;
// the DES CBC-MAC seal; DES key generation.
#pragma once

#include <openssl/types.h>

#include <array>
#include <memory>

#include "core/code.h"
#include "core/secret.h"

namespace corvsec::crypto {

enum class CipherAlgorithm : std::int32_t { des = 1, triple_des = 2 };

inline constexpr std::size_t kDesBlockSize = 8;
inline constexpr std::size_t kIvSize = 8;
std::size_t key_size(CipherAlgorithm algorithm);  // 8 or 16

namespace detail {
// Gives a cipher context back to the calling thread for its next cipher,
// cleared of its key schedule; a second one is freed.
struct SpareCipherContext {
    void operator()(EVP_CIPHER_CTX *ctx) const noexcept;
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, SpareCipherContext>;
}  // namespace detail

// Streaming CBC. update() produces whole blocks; finish() the last one
// (encrypt: padding added; decrypt: padding checked and removed, bad_format
// when wrong or the input is not a whole number of blocks). Calls after
// finish() are refused.
class CbcCipher {
public:
    CbcCipher();
    ~CbcCipher();
    CbcCipher(const CbcCipher &) = delete;
    CbcCipher &operator=(const CbcCipher &) = delete;

    // Key of the wrong size, IV not 8 bytes or unknown algorithm:
    // bad_argument; OpenSSL failing: internal_error.
    Code start(CipherAlgorithm algorithm, bool encrypt, ByteView key, ByteView iv);
    bool started() const { return ctx_ != nullptr; }
    // `out` has room for in.size() + kDesBlockSize bytes; `written` gets the
    // number produced.
    Code update(ByteView in, MutableByteView out, std::size_t &written);
    // `out` has room for kDesBlockSize bytes.
    Code finish(MutableByteView out, std::size_t &written);
    // The same, appending to `out`.
    Code update(ByteView in, SecretBytes &out);
    Code finish(SecretBytes &out);

private:
    Code fail(Code code);

    detail::CipherContext ctx_;
    bool encrypt_ = true;
    bool finished_ = false;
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
    CbcMac();
    ~CbcMac();
    CbcMac(const CbcMac &) = delete;
    CbcMac &operator=(const CbcMac &) = delete;

    Code start(CipherAlgorithm algorithm, ByteView key, ByteView iv);
    bool started() const { return ctx_ != nullptr; }
    Code update(ByteView in);
    Code finish(std::array<std::uint8_t, 8> &seal);

private:
    bool chain(ByteView blocks);
    Code fail();

    detail::CipherContext ctx_;
    std::uint8_t pending_[kDesBlockSize] = {};
    std::uint8_t last_[kDesBlockSize] = {};
    std::size_t filled_ = 0;
    bool any_block_ = false;
    bool finished_ = false;
};

// Sets odd parity in every byte of `key`.
void set_des_parity(MutableByteView key);
// True for the weak and semi-weak DES keys (parity bits ignored).
bool is_weak_des_key(ByteView key8);
// Fresh DES key material: `key` gets 8 (or 16: two distinct halves) bytes with
// parity set and no weak half.
Code generate_des_key(MutableByteView key);

}  // namespace corvsec::crypto
