/*
 * Supplies the fuzz targets with process-wide fixtures and with reference results computed by
 * calling OpenSSL directly. Keys and the scratch folder are function-local statics, built on first
 * request and then shared by every later input in the process. The padding check runs on top of
 * the raw CBC routine, which aborts on partial blocks, so lengths are tested first. Setup and
 * OpenSSL failures print a message and abort instead of returning an error to the target.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include <openssl/evp.h>

#include "store/disk_device.h"
#include "store/store_admin.h"

namespace corvsec::fuzz {
namespace fs = std::filesystem;

void property_failed(const char *what, const char *file, int line) {
    std::fprintf(stderr, "PROPERTY VIOLATED at %s:%d: %s\n", file, line, what);
    std::abort();
}

const crypto::RsaKey &process_key(int bits, int which) {
    static std::map<std::pair<int, int>, std::unique_ptr<crypto::RsaKey>> keys;
    // Indexing inserts a null pointer for a new pair, and generation fills that slot in place. Map
    // insertions don't move existing entries, so references handed out earlier stay valid. No lock
    // guards the map.
    std::unique_ptr<crypto::RsaKey> &slot = keys[{bits, which}];
    if (!slot && crypto::RsaKey::generate(bits, slot) != Code::ok) {
        std::fprintf(stderr, "cannot generate a %d-bit key\n", bits);
        std::abort();
    }
    return *slot;
}

namespace {

struct ScratchDir {
    fs::path path;
    ScratchDir() {
        std::error_code error;
        const fs::path base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm")
                                                                    : fs::temp_directory_path();
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
        // final name exists only after the call.
        std::string pattern = (base / "corvsec-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path = pattern;
    }
    ~ScratchDir() {
        // The error_code overload keeps a failed removal from throwing out of a destructor. After
        // std::abort this destructor doesn't run, so the folder remains.
        std::error_code error;
        fs::remove_all(path, error);
    }
};

}  // namespace

const fs::path &scratch_dir() {
    static ScratchDir dir;
    return dir.path;
}

void create_test_store(const fs::path &dir, device::Profile profile) {
    store::CreateOptions options;
    options.dir = dir;
    options.profile = profile;
    const ByteView code = view(kStoreCode);
    options.access_code.assign(code.begin(), code.end());
    const ByteView admin = view("fuzz-admin-code");
    options.admin_code.assign(admin.begin(), admin.end());
    options.escrow_key_file = dir.string() + ".escrow.pem";
    options.kdf_cost = store::kTestKdfCost;
    if (store::create_store(options) != Code::ok) {
        std::fprintf(stderr, "cannot create a key store\n");
        std::abort();
    }
}

crypto::Sha1Digest reference_sha1(std::initializer_list<ByteView> pieces) {
    crypto::Sha1Digest digest{};
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1;
    // Once a step fails, the short-circuit skips the remaining OpenSSL calls.
    for (ByteView piece : pieces) ok = ok && EVP_DigestUpdate(ctx, piece.data(), piece.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, digest.data(), nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        std::fprintf(stderr, "OpenSSL's SHA-1 failed\n");
        std::abort();
    }
    return digest;
}

Bytes reference_cbc(bool triple, bool encrypt, ByteView key, ByteView iv, ByteView data) {
    Bytes cipher_key(key.begin(), key.end());
    // An 8-byte key K becomes the 24 bytes K K K that the three-key cipher expects; a 16-byte key
    // is used as it stands.
    if (!triple)
        for (int copy = 0; copy < 2; ++copy) cipher_key.insert(cipher_key.end(), key.begin(), key.end());
    Bytes out(data.size() + 8);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0, last = 0;
    // Padding must be off before the first update; otherwise encryption would add a block and
    // decryption would check and strip padding itself.
    const bool ok = ctx != nullptr &&
                    EVP_CipherInit_ex(ctx, triple ? EVP_des_ede_cbc() : EVP_des_ede3_cbc(), nullptr,
                                      cipher_key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + len, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        std::fprintf(stderr, "OpenSSL's DES-CBC failed\n");
        std::abort();
    }
    out.resize(static_cast<std::size_t>(len + last));
    return out;
}

bool reference_cbc_decrypt(bool triple, ByteView key, ByteView iv, ByteView cipher, Bytes &plain) {
    if (cipher.empty() || cipher.size() % 8 != 0) return false;
    plain = reference_cbc(triple, false, key, iv, cipher);
    const std::size_t pad = plain.back();
    // With at least 8 bytes present, this bound keeps the subtraction below from wrapping. For
    // example, 16 bytes ending in 03 03 03 leave 13.
    if (pad < 1 || pad > 8) return false;
    for (std::size_t i = plain.size() - pad; i < plain.size(); ++i)
        if (plain[i] != pad) return false;
    plain.resize(plain.size() - pad);
    return true;
}

Bytes read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened reads as empty.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path &path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write a scratch file\n");
        std::abort();
    }
}

}  // namespace corvsec::fuzz
