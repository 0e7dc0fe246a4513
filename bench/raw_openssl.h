// The baselines of the ratio benchmarks: what a program using OpenSSL 3
// directly does for the same per-call work as a library call. Contexts are
// made once and reused; a cipher context is re-keyed on every call, as the
// library must be, and a hash context is loaded from and stored back to a
// caller's area, as the library's hash state is.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvsec::bench::raw {

// SHA-1 with its SHA_CTX kept in a 176-byte area at offset 48.
void sha1_start(std::uint8_t *area);
void sha1_update(std::uint8_t *area, const std::uint8_t *data, std::size_t size);

// MDC-2 on DES: per 8-byte block two DES key schedules (DES_set_key_unchecked)
// and two block encryptions (DES_ecb_encrypt). `size` is a multiple of 8.
struct Mdc2Chain {
    std::uint8_t a[8];
    std::uint8_t b[8];
};
void mdc2_start(Mdc2Chain &chain);
void mdc2_blocks(Mdc2Chain &chain, const std::uint8_t *data, std::size_t size);

// DES-CBC or two-key triple-DES-EDE-CBC with PKCS#7 padding in one reused
// context: re-keyed, run over `in` and finished. Returns the bytes written
// to `out` (room for size + 8).
class Cbc {
public:
    Cbc();
    ~Cbc();
    Cbc(const Cbc &) = delete;
    Cbc &operator=(const Cbc &) = delete;
    std::size_t run(bool triple, bool encrypt, const std::uint8_t *key, const std::uint8_t *iv,
                    const std::uint8_t *in, std::size_t size, std::uint8_t *out);
    // CBC-MAC (zero fill, last block) over `in`, in 4 KiB pieces.
    void seal(bool triple, const std::uint8_t *key, const std::uint8_t *iv, const std::uint8_t *in,
              std::size_t size, std::uint8_t seal[8]);
    // The same from file to file: read in 64 KiB pieces, written to a
    // temporary file beside the target, flushed, renamed over it, and the
    // folder flushed.
    bool run_file(bool triple, bool encrypt, const std::uint8_t *key, const std::uint8_t *iv,
                  const std::string &in, const std::string &out);
    bool seal_file(bool triple, const std::uint8_t *key, const std::uint8_t *iv, const std::string &in,
                   std::uint8_t seal[8]);

private:
    void start(bool triple, bool encrypt, bool padding, const std::uint8_t *key, const std::uint8_t *iv);

    EVP_CIPHER_CTX *ctx_;
    std::vector<std::uint8_t> buffer_;
};

// An RSA key pair (exponent 65537) with a context per operation, each set up
// once and reused for every call.
class RsaPair {
public:
    explicit RsaPair(int bits);
    ~RsaPair();
    // The same key with contexts of its own, for another thread.
    std::unique_ptr<RsaPair> sharing_key() const;
    RsaPair(const RsaPair &) = delete;
    RsaPair &operator=(const RsaPair &) = delete;

    std::size_t size() const { return size_; }
    // The library's public-key field: bits (2-byte header for 512-bit keys,
    // 4-byte otherwise), then the modulus.
    const std::vector<std::uint8_t> &field() const { return field_; }

    // PKCS#1 v1.5 type-1 block over raw data (signature with recovery).
    void sign_recovery(const std::uint8_t *data, std::size_t size, std::uint8_t *signature);
    bool verify_recovery(const std::uint8_t *data, std::size_t size, const std::uint8_t *signature);
    // RSASSA-PSS over a SHA-1 digest, MGF1 SHA-1, 20-byte salt.
    void sign_pss(const std::uint8_t digest[20], std::uint8_t *signature);
    bool verify_pss(const std::uint8_t digest[20], const std::uint8_t *signature);
    // PKCS#1 v1.5 encryption and decryption; RSAES-OAEP SHA-1 encryption.
    void encrypt_pkcs1(const std::uint8_t *in, std::size_t size, std::uint8_t *out);
    std::size_t decrypt_pkcs1(const std::uint8_t *in, std::uint8_t *out);
    void encrypt_oaep(const std::uint8_t *in, std::size_t size, std::uint8_t *out);
    // The bare public-key operation on a k-byte value below the modulus.
    void public_raw(const std::uint8_t *in, std::uint8_t *out);

private:
    RsaPair(EVP_PKEY *key, std::size_t size, std::vector<std::uint8_t> field);
    void make_contexts();

    EVP_PKEY *key_;
    std::size_t size_;
    std::vector<std::uint8_t> field_;
    EVP_PKEY_CTX *sign_recovery_, *verify_recovery_, *sign_pss_, *verify_pss_, *encrypt_pkcs1_,
        *decrypt_pkcs1_, *encrypt_oaep_, *public_raw_;
};

// Fresh DES key material as D_K1 makes it: 8 random key bytes with odd
// parity, drawn again while the key is weak, then an 8-byte random IV.
void des_key_material(std::uint8_t material[16]);

// SHA-1 of data, and of the library's authenticator message for a challenge.
void sha1(const std::uint8_t *data, std::size_t size, std::uint8_t digest[20]);
void authenticator_digest(const std::uint8_t *challenge, std::size_t size, std::uint8_t digest[20]);

// scrypt (N = 2^log2_n, r, p) of a code into 32 bytes, through EVP_KDF.
void scrypt(const std::string &code, int log2_n, std::uint32_t r, std::uint32_t p);

}  // namespace corvsec::bench::raw
