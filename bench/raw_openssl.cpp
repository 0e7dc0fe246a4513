/*
 * Runs SHA-1, MDC-2, DES-CBC, RSA and scrypt work straight on OpenSSL. Cbc and RsaPair draw their
 * algorithms from one set, fetched on first use and kept until the process ends. Cbc re-keys its
 * context through start() before any data goes in, while RsaPair prepares its contexts at
 * construction and then just uses them. A failed OpenSSL call normally ends the process through
 * require(); the file methods instead return false for I/O errors and for failures while data is
 * processed. The macro stands before the includes because it silences the deprecation warnings for
 * the low-level DES and SHA-1 functions.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "raw_openssl.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/des.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace corvsec::bench::raw {
namespace {

constexpr std::size_t kShaOffset = 48;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "raw OpenSSL baseline failed: %s\n", what);
    std::exit(2);
}

void require(bool ok, const char *what) {
    if (!ok) fail(what);
}

// A library context of the baselines' own with the legacy provider (single
// DES), like the library's.
struct Algorithms {
    // Members are initialized in declaration order, which matters here: the context must exist
    // before the providers load into it, and the providers before the fetches. Loading "legacy"
    // explicitly turns off the automatic fallback to the default provider, so "default", which
    // supplies DES-EDE-CBC and SHA1, is loaded by name as well.
    OSSL_LIB_CTX *context = OSSL_LIB_CTX_new();
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(context, "legacy");
    OSSL_PROVIDER *base = OSSL_PROVIDER_load(context, "default");
    EVP_CIPHER *des_cbc = EVP_CIPHER_fetch(context, "DES-CBC", nullptr);
    EVP_CIPHER *des_ede_cbc = EVP_CIPHER_fetch(context, "DES-EDE-CBC", nullptr);
    EVP_MD *sha1 = EVP_MD_fetch(context, "SHA1", nullptr);
};

const Algorithms &algorithms() {
    // The static is initialized once even when several threads arrive together, and the set is
    // never freed, so pointers taken from it stay valid until exit.
    static const Algorithms *set = [] {
        auto *made = new Algorithms;
        require(made->legacy && made->base && made->des_cbc && made->des_ede_cbc && made->sha1,
                "fetching DES-CBC, DES-EDE-CBC and SHA1");
        return made;
    }();
    return *set;
}

// The choice also fixes the key length read later: 16 bytes for triple, 8 for single DES. The IV
// is 8 bytes in both cases.
const EVP_CIPHER *cbc_cipher(bool triple) {
    return triple ? algorithms().des_ede_cbc : algorithms().des_cbc;
}

// A multiple of the 8-byte DES block, so a full piece never splits a block.
constexpr std::size_t kFilePiece = 64 * 1024;

}  // namespace

void sha1_start(std::uint8_t *area) {
    std::memset(area, 0, 176);
    SHA_CTX ctx;
    SHA1_Init(&ctx);
    std::memcpy(area + kShaOffset, &ctx, sizeof ctx);
}

// Needs an area prepared by sha1_start. The state goes through a local copy, so the area needs no
// particular alignment, and a partial block is carried in it to the next call.
void sha1_update(std::uint8_t *area, const std::uint8_t *data, std::size_t size) {
    SHA_CTX ctx;
    std::memcpy(&ctx, area + kShaOffset, sizeof ctx);
    SHA1_Update(&ctx, data, size);
    std::memcpy(area + kShaOffset, &ctx, sizeof ctx);
}

void mdc2_start(Mdc2Chain &chain) {
    std::memset(chain.a, 0x52, 8);
    std::memset(chain.b, 0x25, 8);
}

void mdc2_blocks(Mdc2Chain &chain, const std::uint8_t *data, std::size_t size) {
    DES_key_schedule schedule;
    // A tail shorter than 8 bytes is not hashed: with size 20 the blocks at 0 and 8 are processed
    // and 4 bytes are left out.
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
        DES_cblock key_a, key_b, x, u, v;
        std::memcpy(x, data + at, 8);
        std::memcpy(key_a, chain.a, 8);
        std::memcpy(key_b, chain.b, 8);
        // Bits 0x60 of the first key byte are forced to 10 in one key and 01 in the other, so the
        // two keys can never be equal. The start values already fit: 0x52 & 0x9f is 0x12, and |
        // 0x40 gives 0x52 again. Only the copies change, not the chain.
        key_a[0] = static_cast<std::uint8_t>((key_a[0] & 0x9f) | 0x40);
        key_b[0] = static_cast<std::uint8_t>((key_b[0] & 0x9f) | 0x20);
        // Chain bytes carry no DES parity, so a checked key setup would reject most of them.
        DES_set_key_unchecked(&key_a, &schedule);
        DES_ecb_encrypt(&x, &u, &schedule, DES_ENCRYPT);
        DES_set_key_unchecked(&key_b, &schedule);
        DES_ecb_encrypt(&x, &v, &schedule, DES_ENCRYPT);
        // Feeding the message block back in keeps the step from being undone by a plain DES
        // decryption.
        for (int i = 0; i < 8; ++i) {
            u[i] ^= x[i];
            v[i] ^= x[i];
        }
        // The right halves change places: a becomes u[0..3] v[4..7] and b becomes v[0..3] u[4..7],
        // which ties the two chains together.
        std::memcpy(chain.a, u, 4);
        std::memcpy(chain.a + 4, v + 4, 4);
        std::memcpy(chain.b, v, 4);
        std::memcpy(chain.b + 4, u + 4, 4);
    }
}

// The 16 bytes beyond a file piece leave room for a block the context held back from the update
// before.
Cbc::Cbc() : ctx_(EVP_CIPHER_CTX_new()), buffer_(kFilePiece + 16) { require(ctx_ != nullptr, "EVP_CIPHER_CTX_new"); }
Cbc::~Cbc() { EVP_CIPHER_CTX_free(ctx_); }

// Initializing again drops whatever the last use left in the context, which is why seal() can stop
// without a final call.
void Cbc::start(bool triple, bool encrypt, bool padding, const std::uint8_t *key, const std::uint8_t *iv) {
    require(EVP_CipherInit_ex2(ctx_, cbc_cipher(triple), key, iv, encrypt ? 1 : 0, nullptr) == 1 &&
                EVP_CIPHER_CTX_set_padding(ctx_, padding ? 1 : 0) == 1,
            "EVP_CipherInit_ex2");
}

// Encrypting adds 1 to 8 bytes: 20 bytes give 16 from the update and 8 from the final call, and 16
// bytes also give 24. Bad padding on decryption makes the final call fail and ends the process.
std::size_t Cbc::run(bool triple, bool encrypt, const std::uint8_t *key, const std::uint8_t *iv,
                     const std::uint8_t *in, std::size_t size, std::uint8_t *out) {
    start(triple, encrypt, true, key, iv);
    int written = 0, last = 0;
    require(EVP_CipherUpdate(ctx_, out, &written, in, static_cast<int>(size)) == 1 &&
                EVP_CipherFinal_ex(ctx_, out + written, &last) == 1,
            "EVP_CipherUpdate");
    return static_cast<std::size_t>(written + last);
}

void Cbc::seal(bool triple, const std::uint8_t *key, const std::uint8_t *iv, const std::uint8_t *in,
               std::size_t size, std::uint8_t seal[8]) {
    start(triple, true, false, key, iv);
    // A multiple of 8, so with padding off each update returns as many bytes as it was given and
    // holds nothing back.
    constexpr std::size_t kPiece = 4096;
    std::uint8_t last_block[8] = {};
    std::size_t whole = size / 8 * 8;
    int written = 0;
    for (std::size_t at = 0; at < whole; at += kPiece) {
        const std::size_t n = std::min(kPiece, whole - at);
        require(EVP_CipherUpdate(ctx_, buffer_.data(), &written, in + at, static_cast<int>(n)) == 1, "seal");
    }
    // Input ending on a block boundary gets no extra block, but empty input is sealed as one zero
    // block. For 20 bytes, whole is 16 and the last 4 go in followed by four zeros.
    if (whole < size || size == 0) {
        std::memcpy(last_block, in + whole, size - whole);
        require(EVP_CipherUpdate(ctx_, buffer_.data(), &written, last_block, 8) == 1, "seal");
    }
    // Each update overwrites the buffer from its start, so the last cipher block ends at the
    // latest `written`. For 10000 bytes the pieces are 4096, 4096 and 1808, and the seal is bytes
    // 1800 to 1807.
    std::memcpy(seal, buffer_.data() + written - 8, 8);
}

// On failure up to the rename, the temporary file is removed and the target stays as it was. Bad
// padding gives false here, whereas run() ends the process.
bool Cbc::run_file(bool triple, bool encrypt, const std::uint8_t *key, const std::uint8_t *iv,
                   const std::string &in, const std::string &out) {
    const int input = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) return false;
    // Being in the target's folder keeps both names on one file system, which rename() needs.
    // mkostemp writes the chosen name back into this string.
    std::string temporary = out + ".tmp-XXXXXX";
    const int output = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (output < 0) {
        ::close(input);
        return false;
    }
    start(triple, encrypt, true, key, iv);
    std::vector<std::uint8_t> piece(kFilePiece);
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(input, piece.data(), piece.size());
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        int written = 0;
        // Reads may end in mid-block, since the context carries the rest over. A short write
        // counts as failure.
        ok = EVP_CipherUpdate(ctx_, buffer_.data(), &written, piece.data(), static_cast<int>(got)) == 1 &&
             ::write(output, buffer_.data(), static_cast<std::size_t>(written)) == written;
        if (!ok) break;
    }
    int last = 0;
    // The data is flushed before the rename, so that after a crash the target name does not lead
    // to contents that never reached the disk.
    ok = ok && EVP_CipherFinal_ex(ctx_, buffer_.data(), &last) == 1 &&
         ::write(output, buffer_.data(), static_cast<std::size_t>(last)) == last && ::fsync(output) == 0;
    ::close(input);
    // close() comes first in the chain so that the descriptor is released even when an earlier
    // step failed.
    ok = ::close(output) == 0 && ok && ::rename(temporary.c_str(), out.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Flushing the folder makes the rename itself durable. If this fails the result is false
    // although the target has already been replaced.
    const int folder = ::open(std::filesystem::path(out).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = folder >= 0 && ::fsync(folder) == 0;
    if (folder >= 0) ::close(folder);
    return ok;
}

bool Cbc::seal_file(bool triple, const std::uint8_t *key, const std::uint8_t *iv, const std::string &in,
                    std::uint8_t seal[8]) {
    const int input = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) return false;
    start(triple, true, false, key, iv);
    std::vector<std::uint8_t> piece(kFilePiece);
    std::uint8_t pending[8] = {};
    std::size_t filled = 0;
    bool ok = true, any = false;
    int written = 0;
    for (;;) {
        const ssize_t got = ::read(input, piece.data(), piece.size());
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        // File pieces are whole blocks except at the end of the file.
        const std::size_t whole = static_cast<std::size_t>(got) / 8 * 8;
        if (whole != 0) {
            ok = EVP_CipherUpdate(ctx_, buffer_.data(), &written, piece.data(), static_cast<int>(whole)) == 1;
            any = true;
        }
        filled = static_cast<std::size_t>(got) - whole;
        std::memcpy(pending, piece.data() + whole, filled);
        if (!ok) break;
    }
    ::close(input);
    // Same ending rule as seal(): a tail is filled with zeros, and an empty file, where `any` is
    // still false, becomes one zero block. A file of 65540 bytes leaves 4 bytes pending after its
    // second read, so `written` ends as 8.
    if (ok && (filled != 0 || !any)) {
        std::memset(pending + filled, 0, 8 - filled);
        ok = EVP_CipherUpdate(ctx_, buffer_.data(), &written, pending, 8) == 1;
    }
    if (ok) std::memcpy(seal, buffer_.data() + written - 8, 8);
    return ok;
}

namespace {

// The init function has to run before the padding is set, because padding belongs to an operation,
// and the digest and salt settings are accepted only once the matching padding is chosen. The
// caller owns the returned context.
EVP_PKEY_CTX *context_for(EVP_PKEY *key, int (*init)(EVP_PKEY_CTX *), int padding, bool pss_or_oaep) {
    const Algorithms &set = algorithms();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(set.context, key, nullptr);
    require(ctx != nullptr && init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1, "RSA context");
    if (pss_or_oaep && padding == RSA_PKCS1_PSS_PADDING)
        require(EVP_PKEY_CTX_set_signature_md(ctx, set.sha1) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, set.sha1) == 1 &&
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 20) == 1,
                "PSS parameters");
    if (pss_or_oaep && padding == RSA_PKCS1_OAEP_PADDING)
        require(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, set.sha1) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, set.sha1) == 1,
                "OAEP parameters");
    return ctx;
}

}  // namespace

RsaPair::RsaPair(int bits) {
    key_ = EVP_PKEY_Q_keygen(algorithms().context, nullptr, "RSA", static_cast<std::size_t>(bits));
    require(key_ != nullptr, "RSA key generation");
    size_ = static_cast<std::size_t>(bits / 8);
    BIGNUM *n = nullptr;
    require(EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_N, &n) == 1, "modulus");
    // The bit count is stored big-endian: 512 becomes 02 00 and 2048 becomes 00 00 08 00, making
    // fields of 66 and 260 bytes.
    const std::size_t header = bits == 512 ? 2 : 4;
    field_.assign(header + size_, 0);
    for (std::size_t i = 0; i < header; ++i)
        field_[header - 1 - i] = static_cast<std::uint8_t>(static_cast<unsigned>(bits) >> (8 * i));
    require(BN_bn2binpad(n, field_.data() + header, static_cast<int>(size_)) == static_cast<int>(size_), "modulus");
    BN_free(n);
    make_contexts();
}

// Takes over one reference to `key`, which the destructor gives back.
RsaPair::RsaPair(EVP_PKEY *key, std::size_t size, std::vector<std::uint8_t> field)
    : key_(key), size_(size), field_(std::move(field)) {
    make_contexts();
}

// The key is shared by reference count, but contexts hold per-operation state that two threads
// must not use at once, so the new pair builds its own.
std::unique_ptr<RsaPair> RsaPair::sharing_key() const {
    require(EVP_PKEY_up_ref(key_) == 1, "key reference");
    return std::unique_ptr<RsaPair>(new RsaPair(key_, size_, field_));
}

void RsaPair::make_contexts() {
    // No signature digest is set for the two recovery contexts, so the data is padded as it
    // stands, without a DigestInfo around it.
    sign_recovery_ = context_for(key_, EVP_PKEY_sign_init, RSA_PKCS1_PADDING, false);
    verify_recovery_ = context_for(key_, EVP_PKEY_verify_recover_init, RSA_PKCS1_PADDING, false);
    sign_pss_ = context_for(key_, EVP_PKEY_sign_init, RSA_PKCS1_PSS_PADDING, true);
    verify_pss_ = context_for(key_, EVP_PKEY_verify_init, RSA_PKCS1_PSS_PADDING, true);
    encrypt_pkcs1_ = context_for(key_, EVP_PKEY_encrypt_init, RSA_PKCS1_PADDING, false);
    decrypt_pkcs1_ = context_for(key_, EVP_PKEY_decrypt_init, RSA_PKCS1_PADDING, false);
    encrypt_oaep_ = context_for(key_, EVP_PKEY_encrypt_init, RSA_PKCS1_OAEP_PADDING, true);
    public_raw_ = context_for(key_, EVP_PKEY_encrypt_init, RSA_NO_PADDING, false);
}

RsaPair::~RsaPair() {
    for (EVP_PKEY_CTX *ctx : {sign_recovery_, verify_recovery_, sign_pss_, verify_pss_, encrypt_pkcs1_,
                              decrypt_pkcs1_, encrypt_oaep_, public_raw_})
        EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key_);
}

// `size` may be at most size_ - 11, the room PKCS#1 v1.5 padding leaves: 245 bytes for a 2048-bit
// key. encrypt_pkcs1 has the same limit.
void RsaPair::sign_recovery(const std::uint8_t *data, std::size_t size, std::uint8_t *signature) {
    std::size_t length = size_;
    require(EVP_PKEY_sign(sign_recovery_, signature, &length, data, size) == 1, "recovery signature");
}

bool RsaPair::verify_recovery(const std::uint8_t *data, std::size_t size, const std::uint8_t *signature) {
    // Holds the recovered data for keys of up to 4096 bits.
    std::uint8_t out[512];
    std::size_t length = sizeof out;
    return EVP_PKEY_verify_recover(verify_recovery_, out, &length, signature, size_) == 1 && length == size &&
           CRYPTO_memcmp(out, data, size) == 0;
}

void RsaPair::sign_pss(const std::uint8_t digest[20], std::uint8_t *signature) {
    std::size_t length = size_;
    require(EVP_PKEY_sign(sign_pss_, signature, &length, digest, 20) == 1, "PSS signature");
}

bool RsaPair::verify_pss(const std::uint8_t digest[20], const std::uint8_t *signature) {
    return EVP_PKEY_verify(verify_pss_, signature, size_, digest, 20) == 1;
}

void RsaPair::encrypt_pkcs1(const std::uint8_t *in, std::size_t size, std::uint8_t *out) {
    std::size_t length = size_;
    require(EVP_PKEY_encrypt(encrypt_pkcs1_, out, &length, in, size) == 1, "PKCS#1 encryption");
}

// `out` needs room for size_ bytes, the capacity announced to OpenSSL, though the returned message
// is shorter.
std::size_t RsaPair::decrypt_pkcs1(const std::uint8_t *in, std::uint8_t *out) {
    std::size_t length = size_;
    require(EVP_PKEY_decrypt(decrypt_pkcs1_, out, &length, in, size_) == 1, "PKCS#1 decryption");
    return length;
}

// OAEP with SHA-1 takes 42 bytes of the block, so `size` may be at most 214 for a 2048-bit key.
void RsaPair::encrypt_oaep(const std::uint8_t *in, std::size_t size, std::uint8_t *out) {
    std::size_t length = size_;
    require(EVP_PKEY_encrypt(encrypt_oaep_, out, &length, in, size) == 1, "OAEP encryption");
}

void des_key_material(std::uint8_t material[16]) {
    DES_cblock key;
    do {
        require(RAND_bytes(key, sizeof key) == 1, "RAND_bytes");
        // Parity is set before the weak-key test because the test compares against keys in
        // odd-parity form.
        DES_set_odd_parity(&key);
    } while (DES_is_weak_key(&key) == 1);
    std::memcpy(material, key, sizeof key);
    require(RAND_bytes(material + 8, 8) == 1, "RAND_bytes");
}

void RsaPair::public_raw(const std::uint8_t *in, std::uint8_t *out) {
    std::size_t length = size_;
    require(EVP_PKEY_encrypt(public_raw_, out, &length, in, size_) == 1, "raw public-key operation");
}

void sha1(const std::uint8_t *data, std::size_t size, std::uint8_t digest[20]) { SHA1(data, size, digest); }

// The challenge is hashed first, so the outer message is always 42 bytes, 22 of prefix and 20 of
// digest, whatever the challenge's length.
void authenticator_digest(const std::uint8_t *challenge, std::size_t size, std::uint8_t digest[20]) {
    static const std::uint8_t kPrefix[] = "corvsec authenticator";  // with its NUL
    std::uint8_t message[sizeof kPrefix + 20];
    std::memcpy(message, kPrefix, sizeof kPrefix);
    SHA1(challenge, size, message + sizeof kPrefix);
    SHA1(message, sizeof message, digest);
}

void scrypt(const std::string &code, int log2_n, std::uint32_t r, std::uint32_t p) {
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
    EVP_KDF_CTX *ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    require(ctx != nullptr, "SCRYPT");
    std::uint64_t n = std::uint64_t{1} << log2_n;
    // Memory for the large table and the p blocks, plus 1 MiB for smaller buffers. With log2_n 14,
    // r 8 and p 1 that is 16 MiB + 1 KiB + 1 MiB. OpenSSL's default limit would refuse larger
    // settings.
    std::uint64_t maxmem = 128ull * r * n + 128ull * r * p + (1u << 20);
    std::uint8_t salt[16] = {1, 2, 3};
    std::uint8_t key[32];
    // The entries point at the locals above, which must stay alive until the derivation is done.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char *>(code.data()), code.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, sizeof salt),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
        OSSL_PARAM_construct_end(),
    };
    require(EVP_KDF_derive(ctx, key, sizeof key, params) == 1, "scrypt");
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
}

}  // namespace corvsec::bench::raw
