// The DISK device's key store: a folder holding key pairs 0, 1 and 2,
// accreditations 0, 1, 2 and 9, the escrow public key and the accreditation
// authority's public key. Private keys are encrypted at rest under a key
// derived from the access code; wrong codes are counted on disk.
#pragma once

#include <filesystem>
#include <memory>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/code.h"
#include "core/secret.h"
#include "crypto/rsa.h"

namespace corvsec::store {

enum class Profile { short_key, long_key };  // 512-bit or 1024-bit keys

inline constexpr int kMaxTries = 3;
inline constexpr std::size_t kEscrowInfoSize = 24;
inline constexpr std::size_t kAccreditationFieldOffset = 37;
inline constexpr std::size_t kMaxAccreditationSize = 320;

// CORVSEC_STORE when set and not empty, else $XDG_DATA_HOME/corvsec/store,
// else $HOME/.local/share/corvsec/store.
std::filesystem::path default_store_dir();

// scrypt cost of the keys derived from the access and administrator codes:
// N = 2^log2_n, block size r, parallelism p. Stored with each wrapped key.
struct KdfCost {
    int log2_n = 15;
    std::uint32_t r = 8;
    std::uint32_t p = 1;
};
inline constexpr KdfCost kDefaultKdfCost{};
// Cheap enough for tests and demonstrations; it makes guessing a stolen
// store's codes far easier and is never the default.
inline constexpr KdfCost kTestKdfCost{10, 8, 1};

struct CreateOptions {
    std::filesystem::path dir;
    Profile profile = Profile::long_key;
    SecretBytes access_code;
    SecretBytes admin_code;
    // The escrow authority's private key, encrypted under the administrator
    // code; must lie outside `dir`.
    std::filesystem::path escrow_key_file;
    KdfCost kdf_cost = kDefaultKdfCost;
};
Code create_store(const CreateOptions &options);

struct StoreStatus {
    Profile profile = Profile::long_key;
    int tries_left = 0;
    bool blocked = false;
    std::vector<int> key_pairs;
    std::vector<int> accreditations;
};

class KeyStore {
public:
    // Reads and checks the store's public part; store_missing or store_corrupt.
    static Code open(const std::filesystem::path &dir, std::unique_ptr<KeyStore> &out);
    virtual ~KeyStore() = default;

    virtual Profile profile() const = 0;
    virtual Code status(StoreStatus &out) const = 0;

    // Accreditation 0, 1, 2 or 9; no_such_key otherwise.
    virtual Code accreditation(int number, Bytes &out) const = 0;
    // ok when the bytes are an accreditation signed by this store's authority
    // with a well-formed public-key field; invalid_accreditation otherwise.
    virtual Code check_accreditation(ByteView accreditation) const = 0;

    virtual Code escrow_info(Bytes &out) const = 0;          // 24 bytes
    virtual Code escrow_public_field(Bytes &out) const = 0;  // 132 bytes

    // Presents the access code: the try counter is decremented on disk before
    // the check and restored on success. wrong_code, blocked, store_corrupt.
    // Any earlier presentation is forgotten first, so a wrong code leaves the
    // store locked.
    virtual Code present_code(ByteView code) = 0;
    virtual bool unlocked() const = 0;
    // Private key 0, 1 or 2; 9 answers with key pair 0. code_not_presented
    // before a correct code, no_such_key for other numbers.
    virtual Code private_key(int number, const crypto::RsaKey *&out) const = 0;
    // Forgets the presented code and wipes the unlocked keys.
    virtual void lock() = 0;
};

// Administrator operations (the tool's).
Code unblock(const std::filesystem::path &dir, ByteView admin_code, ByteView new_code);
Code change_code(const std::filesystem::path &dir, ByteView old_code, ByteView new_code);
// Opens a deposit with the escrow authority's key file.
Code open_deposit(const std::filesystem::path &escrow_key_file, ByteView admin_code,
                  ByteView deposit, SecretBytes &record);

}  // namespace corvsec::store
