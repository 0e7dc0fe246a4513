// What the fuzz targets share: reading fields off the fuzzer's bytes, failing
// loudly when a property does not hold, keys made once per process, and a
// private scratch folder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "core/code.h"
#include "core/secret.h"
#include "crypto/rsa.h"
#include "device/profile.h"

namespace corvsec::fuzz {

// Reads the fuzzer's bytes front to back; past the end every read gives
// zeros or an empty view, so a target never has to test for the end first.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t *data, std::size_t size) : bytes_(data, size) {}
    std::uint8_t byte() {
        if (at_ == bytes_.size()) return 0;
        return bytes_[at_++];
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>((byte() << 8) | byte()); }
    ByteView take(std::size_t size) {
        const std::size_t n = std::min(size, bytes_.size() - at_);
        ByteView piece = bytes_.subspan(at_, n);
        at_ += n;
        return piece;
    }
    ByteView rest() { return take(bytes_.size() - at_); }
    // The next `size` bytes, filled with zeros when the input ends first.
    Bytes exactly(std::size_t size) {
        const ByteView piece = take(size);
        Bytes out(piece.begin(), piece.end());
        out.resize(size, 0);
        return out;
    }
    // Applies the rest of the input to `bytes` as edits: a position (one
    // byte, or two with `wide`) taken modulo the size, then a byte to XOR in.
    void apply_edits(Bytes &bytes, bool wide = false) {
        while (!empty() && !bytes.empty()) {
            const std::size_t at = (wide ? u16() : byte()) % bytes.size();
            bytes[at] ^= byte();
        }
    }
    bool empty() const { return at_ == bytes_.size(); }

private:
    ByteView bytes_;
    std::size_t at_ = 0;
};

// Reports a broken property and aborts, so that libFuzzer keeps the input
// that broke it.
[[noreturn]] void property_failed(const char *what, const char *file, int line);

#define FUZZ_CHECK(condition)                                                          \
    do {                                                                               \
        if (!(condition)) ::corvsec::fuzz::property_failed(#condition, __FILE__, __LINE__); \
    } while (false)

// An RSA key of `bits` (512 or 1024), made on first use and kept for the
// life of the process.
const crypto::RsaKey &process_key(int bits, int which = 0);

// Bit 0 of a target's variant byte picks the key size of the short-key
// profile (512 bits), else that of the long-key one (1024 bits).
inline const crypto::RsaKey &variant_key(std::uint8_t variant) {
    return process_key((variant & 1) != 0 ? 512 : 1024);
}

// A DES (8 bytes) or triple-DES (16 bytes) key followed by its 8-byte IV, as
// the C interface takes them, read from 24 bytes of the input: the key from
// their start, the IV from their end.
struct CipherKey {
    Bytes key_and_iv;
    ByteView key() const { return ByteView(key_and_iv).first(key_and_iv.size() - 8); }
    ByteView iv() const { return ByteView(key_and_iv).last(8); }
};
inline CipherKey read_cipher_key(FuzzInput &in, bool triple) {
    Bytes bytes = in.exactly(24);
    bytes.erase(bytes.begin() + (triple ? 16 : 8), bytes.end() - 8);
    return CipherKey{std::move(bytes)};
}

inline std::int32_t length_of(ByteView bytes) { return static_cast<std::int32_t>(bytes.size()); }

// A folder of the process's own, made on first use (under /dev/shm when it
// exists, so that flushed writes cost nothing), removed at exit.
const std::filesystem::path &scratch_dir();

// A key store of `profile` made in `dir` (a folder that does not exist yet)
// at the test cost, with kStoreCode as its access code; its escrow key file
// goes beside it.
inline constexpr std::string_view kStoreCode = "fuzz-access-code";
void create_test_store(const std::filesystem::path &dir, device::Profile profile);

// SHA-1 of the concatenation of `pieces`, straight from OpenSSL: a reference
// that does not go through the library.
crypto::Sha1Digest reference_sha1(std::initializer_list<ByteView> pieces);

// DES-CBC (8-byte key) or two-key triple-DES-EDE-CBC (16-byte key) straight
// from OpenSSL, without padding; `data` must be whole blocks. Single DES runs
// as triple DES with three equal keys, which is the same cipher.
Bytes reference_cbc(bool triple, bool encrypt, ByteView key, ByteView iv, ByteView data);
// CBC decryption with the PKCS#7 padding checked here: false unless the
// ciphertext is at least one whole block, in whole blocks, and its last block
// ends in n bytes of value n (1 to 8).
bool reference_cbc_decrypt(bool triple, ByteView key, ByteView iv, ByteView cipher, Bytes &plain);

Bytes read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, ByteView bytes);

inline ByteView view(std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

}  // namespace corvsec::fuzz
