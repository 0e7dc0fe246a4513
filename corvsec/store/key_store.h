// The DISK device's key store: a folder holding key pairs 0, 1 and 2,
// accreditations 0, 1, 2 and 9, the escrow public key and the accreditation
// authority's public key. Private keys are encrypted at rest under a key
// derived from the access code; wrong codes are counted on disk.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/code.h"
#include "core/secret.h"
#include "crypto/rsa.h"
#include "device/device.h"
#include "device/profile.h"

namespace corvsec::store {

using device::Profile;

inline constexpr int kMaxTries = 3;

// CORVSEC_STORE when set and not empty, else files::user_data_dir()/store;
// empty when that data folder is refused (it is not the caller's alone), and
// every store operation answers folder_not_private for an empty folder.
std::filesystem::path default_store_dir();

// scrypt cost of the keys derived from the access and administrator codes:
// N = 2^log2_n, block size r, parallelism p. Stored with each wrapped key.
struct KdfCost {
    int log2_n = 15;
    std::uint32_t r = 8;
    std::uint32_t p = 1;
    friend constexpr bool operator==(const KdfCost &, const KdfCost &) = default;
};
inline constexpr KdfCost kDefaultKdfCost{};
// Cheap enough for tests and demonstrations; it makes guessing a stolen
// store's codes far easier and is never the default.
inline constexpr KdfCost kTestKdfCost{10, 8, 1};

// The shortest access code that corvsec-tool sets, unless a store's init
// chose another (1 to kMaxMinCodeLength). The library itself presents any
// code of 1 to 256 bytes.
inline constexpr int kDefaultMinCodeLength = 4;
inline constexpr int kMaxMinCodeLength = 64;

struct CreateOptions {
    std::filesystem::path dir;
    // Recorded in the store for the tool's later code changes; the access
    // code given here must be at least this long (bytes).
    int min_code_length = kDefaultMinCodeLength;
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
    int min_code_length = kDefaultMinCodeLength;
    KdfCost access_cost, admin_cost;  // of the keys derived from each code
    bool blocked = false;
    std::uint32_t admin_failures = 0;  // consecutive wrong administrator codes
    std::uint64_t admin_wait_seconds = 0;  // before the administrator code may be tried again
    std::vector<int> key_pairs;
    std::vector<int> accreditations;
};

struct CheckedStore;

// The DISK device.
class KeyStore final : public device::Device {
public:
    // Reads and checks the store's public part; store_missing or store_corrupt.
    static Code open(const std::filesystem::path &dir, std::unique_ptr<KeyStore> &out);
    KeyStore(std::filesystem::path dir, std::unique_ptr<CheckedStore> store);
    ~KeyStore() override;
    KeyStore(const KeyStore &) = delete;
    KeyStore &operator=(const KeyStore &) = delete;

    Profile profile() const override;
    Code status(device::DeviceStatus &out) override;
    // The stored numbers, with the tries left (blocked at 0).
    Code status(StoreStatus &out) const;

    Code accreditation(int number, Bytes &out) override;
    Code check_accreditation(ByteView accreditation) override;
    Code escrow_info(Bytes &out) override;
    Code escrow_public_field(Bytes &out) override;

    // The try counter is decremented on disk before the check and restored
    // on success. wrong_code, blocked, store_corrupt.
    Code present_code(ByteView code) override;
    void forget_code() override { lock(); }
    bool unlocked() const { return unlocked_; }
    // Private key 0, 1 or 2; 9 answers with key pair 0. code_not_presented
    // before a correct code, no_such_key for other numbers.
    Code private_key(int number, const crypto::RsaKey *&out) const;
    // Forgets the presented code and wipes the unlocked keys.
    void lock();

    Code sign(int number, ByteView data, Bytes &signature) override;
    Code authenticate(int number, ByteView challenge, Bytes &authenticator) override;
    Code open_envelope(int number, ByteView envelope, SecretBytes &block,
                       SecretBytes &material) override;

private:
    std::filesystem::path dir_;
    std::unique_ptr<CheckedStore> store_;
    std::array<std::unique_ptr<crypto::RsaKey>, 3> keys_;
    bool unlocked_ = false;
};

// Administrator operations (the tool's).
//
// Unblock counts each administrator code on disk before trying it, as a
// presentation counts an access code, and a right one clears the count.
// After kFreeAdminFailures wrong codes in a row each further one must wait
// admin_code_delay(failures) from the last failure counted: an earlier try is
// refused with admin_code_delayed and not evaluated. The delay doubles and is
// capped, so the administrator code is never blocked for good; a clock set
// back before the last failure lets the next try through.
Code unblock(const std::filesystem::path &dir, ByteView admin_code, ByteView new_code);
inline constexpr std::uint32_t kFreeAdminFailures = 3;
inline constexpr std::uint64_t kMaxAdminDelaySeconds = 3600;
// 0 below kFreeAdminFailures, then 2, 4, 8, ... seconds, at most an hour.
std::uint64_t admin_code_delay(std::uint32_t failures);
// Seconds since 1970, as the administrator delay reads them; tests replace
// the clock (null: the system's).
std::uint64_t admin_clock_now();
void use_admin_clock_for_testing(std::uint64_t (*now)());
Code change_code(const std::filesystem::path &dir, ByteView old_code, ByteView new_code);
// Opens a deposit with the escrow authority's key file.
Code open_deposit(const std::filesystem::path &escrow_key_file, ByteView admin_code,
                  ByteView deposit, SecretBytes &record);

}  // namespace corvsec::store
