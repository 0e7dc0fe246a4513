// The administrator's operations on a key store (the tool's): creating one,
// reporting on it, unblocking, changing the access code, and opening escrow
// deposits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/code.h"
#include "core/secret.h"
#include "device/profile.h"
#include "store/kdf_cost.h"

namespace corvsec::store {

using device::Profile;

// The shortest access code that corvsec-tool sets, unless a store's init
// chose another (1 to kMaxMinCodeLength). The library itself presents any
// code device::code_size_acceptable() takes.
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
    KdfCost access_cost = kDefaultKdfCost, admin_cost = kDefaultKdfCost;  // of the keys derived from each code
    bool blocked = false;
    std::uint32_t admin_failures = 0;  // consecutive wrong administrator codes
    std::uint64_t admin_wait_seconds = 0;  // before the administrator code may be tried again
    std::vector<int> key_pairs;
    std::vector<int> accreditations;  // each of the profile's accreditation size
    Bytes escrow_info;                // device::kEscrowInfoSize bytes
};
// Reads and checks the store, as opening the device does, and tells its
// stored numbers with the tries left (blocked at 0).
Code read_store_status(const std::filesystem::path &dir, StoreStatus &out);

// The state of a store's try counter, its other files being whole: missing,
// damaged, or another store's (a whole counter of another store id). Unblock
// writes any of them anew.
enum class CounterState { whole, missing, damaged, foreign };
Code read_counter_state(const std::filesystem::path &dir, CounterState &out);

// Unblock counts each administrator code on disk before trying it, as a
// presentation counts an access code, and a right one clears the count.
// After kFreeAdminFailures wrong codes in a row each further one must wait
// admin_code_delay(failures) from the last failure counted: an earlier try is
// refused with admin_code_delayed and not evaluated. The delay doubles and is
// capped, so the administrator code is never blocked for good; a clock set
// back before the last failure lets the next try through. The clock is the
// system's, or the one a test sets (store/test_seams.h).
Code unblock(const std::filesystem::path &dir, ByteView admin_code, ByteView new_code);
inline constexpr std::uint32_t kFreeAdminFailures = 3;
inline constexpr std::uint64_t kMaxAdminDelaySeconds = 3600;
// 0 below kFreeAdminFailures, then 2, 4, 8, ... seconds, at most an hour.
std::uint64_t admin_code_delay(std::uint32_t failures);
Code change_code(const std::filesystem::path &dir, ByteView old_code, ByteView new_code);
// Opens a deposit with the escrow authority's key file.
Code open_deposit(const std::filesystem::path &escrow_key_file, ByteView admin_code,
                  ByteView deposit, SecretBytes &record);

}  // namespace corvsec::store
