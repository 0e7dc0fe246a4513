// DES and two-key triple DES in CBC mode with PKCS#7 padding, streamed;
// the DES CBC-MAC seal; DES key generation.
#pragma once

#include <openssl/des.h>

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
// One CBC chain under DES or two-key triple DES (DES-EDE: K1, K2, K1): the
// key schedules and the running vector, on OpenSSL's DES functions directly.
// Setting up the schedules is all a call pays for its key, where re-keying
// an EVP context also frees and remakes the provider's state. Wiped when
// cleared, started again or destroyed.
class DesChain {
public:
    DesChain() = default;
    ~DesChain() { clear(); }
    DesChain(const DesChain &) = delete;
    DesChain &operator=(const DesChain &) = delete;

    // bad_argument for an unknown algorithm, a key of the wrong size or an
    // IV that is not 8 bytes.
    Code start(CipherAlgorithm algorithm, ByteView key, ByteView iv);
    bool started() const { return started_; }
    void clear();
    // Whole blocks: `size` is a multiple of 8; `out` may be `in` itself.
    void encrypt(const std::uint8_t *in, std::uint8_t *out, std::size_t size) { run(in, out, size, true); }
    void decrypt(const std::uint8_t *in, std::uint8_t *out, std::size_t size) { run(in, out, size, false); }
    // The running vector: after encrypting, the last cipher block.
    const std::uint8_t *vector() const { return vector_; }

private:
    void run(const std::uint8_t *in, std::uint8_t *out, std::size_t size, bool encrypt);

    // Set by start(); only what start() set is wiped.
    DES_key_schedule first_;
    DES_key_schedule second_;
    DES_cblock vector_;
    bool triple_ = false;
    bool started_ = false;
};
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
    bool started() const { return chain_.started(); }
    // `out` has room for in.size() + kDesBlockSize bytes; `written` gets the
    // number produced. `out` may be `in` itself, or lag it by the bytes
    // held back so far (a stream enciphered in place).
    Code update(ByteView in, MutableByteView out, std::size_t &written);
    // `out` has room for kDesBlockSize bytes.
    Code finish(MutableByteView out, std::size_t &written);
    // The same, appending to `out`.
    Code update(ByteView in, SecretBytes &out);
    Code finish(SecretBytes &out);

private:
    void finished();

    detail::DesChain chain_;
    // Held back: a partial block, and when deciphering the last whole one,
    // whose padding only finish() can tell.
    std::uint8_t pending_[kDesBlockSize] = {};
    std::size_t filled_ = 0;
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
    bool started() const { return chain_.started(); }
    Code update(ByteView in);
    Code finish(std::array<std::uint8_t, 8> &seal);

private:
    void chain(ByteView blocks);

    detail::DesChain chain_;
    std::uint8_t pending_[kDesBlockSize] = {};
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
