// The administrator's operations: unblocking with the administrator code,
// changing the access code, and opening escrow deposits.
#include <algorithm>
#include <atomic>
#include <ctime>
#include <string_view>

#include "files/files.h"
#include "store/key_store.h"
#include "store/store_check.h"
#include "store/store_files.h"
#include "store/store_lock.h"
#include "store/store_secrets.h"
#include "store/try_counter.h"

namespace corvsec::store {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxEscrowKeyFileSize = 64 * 1024;

std::atomic<std::uint64_t (*)()> admin_clock{nullptr};

// Takes the exclusive lock and reads and checks an existing store.
Code lock_and_load(const fs::path &dir, StoreLock &exclusive, PublicPart &part, TryCounterCheck tries) {
    if (dir.empty()) return Code::folder_not_private;  // no private data folder to hold it
    std::error_code error;
    if (!fs::exists(dir / kPublicFileName, error)) return Code::store_missing;
    CORVSEC_TRY(StoreLock::acquire(dir, LockMode::exclusive, exclusive));
    CheckedStore store;
    CORVSEC_TRY(load_checked_store(dir, store, tries));
    part = std::move(store.part);
    return Code::ok;
}

// Replaces the access wrap with one under `new_code`, at the same cost.
Code rewrap_access(const fs::path &dir, PublicPart &part, ByteView data_key, ByteView new_code) {
    WrappedKey wrap;
    CORVSEC_TRY(wrap_data_key(part.profile, part.store_id, WrapRole::access, new_code, part.access_wrap.cost,
                              data_key, wrap));
    part.access_wrap = wrap;
    return save_public_part(dir, part);
}

}  // namespace

Code unblock(const fs::path &dir, ByteView admin_code, ByteView new_code) {
    if (!code_size_acceptable(admin_code) || !code_size_acceptable(new_code)) return Code::bad_argument;
    StoreLock exclusive;
    PublicPart part;
    // The try counter is not required: unblocking is how a damaged or
    // missing one is made whole again. Without one no failure is known; the
    // access code counts as blocked until the administrator code is right.
    CORVSEC_TRY(lock_and_load(dir, exclusive, part, TryCounterCheck::skipped));
    TryState state;
    if (load_tries(dir, part, state) != Code::ok) state = TryState{0, 0, 0};
    const std::uint64_t now = admin_clock_now();
    if (admin_code_wait(state, now) > 0) return Code::admin_code_delayed;
    // Counted before the code is tried: a process killed while it derives
    // the key gains no try.
    TryState spent = state;
    spent.admin_failures = std::min<std::uint32_t>(state.admin_failures, UINT32_MAX - 1) + 1;
    spent.last_admin_failure = now;
    CORVSEC_TRY(save_tries(dir, part, spent));
    SecretBytes data_key;
    CORVSEC_TRY(unwrap_data_key(part.profile, part.store_id, part.admin_wrap, admin_code, data_key));
    CORVSEC_TRY(rewrap_access(dir, part, data_key, new_code));
    return save_tries(dir, part, TryState{});
}

std::uint64_t admin_code_delay(std::uint32_t failures) {
    if (failures < kFreeAdminFailures) return 0;
    const std::uint32_t doublings = std::min<std::uint32_t>(failures - kFreeAdminFailures + 1, 12);
    return std::min<std::uint64_t>(std::uint64_t{1} << doublings, kMaxAdminDelaySeconds);
}

std::uint64_t admin_clock_now() {
    if (auto *now = admin_clock.load()) return now();
    const std::time_t seconds = std::time(nullptr);
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

void use_admin_clock_for_testing(std::uint64_t (*now)()) { admin_clock.store(now); }

Code change_code(const fs::path &dir, ByteView old_code, ByteView new_code) {
    if (!code_size_acceptable(old_code) || !code_size_acceptable(new_code)) return Code::bad_argument;
    StoreLock exclusive;
    PublicPart part;
    CORVSEC_TRY(lock_and_load(dir, exclusive, part, TryCounterCheck::required));
    SecretBytes data_key;
    CORVSEC_TRY(unwrap_counting_try(dir, exclusive, part, old_code, data_key));
    return rewrap_access(dir, part, data_key, new_code);
}

Code open_deposit(const fs::path &escrow_key_file, ByteView admin_code, ByteView deposit,
                  SecretBytes &record) {
    if (!code_size_acceptable(admin_code)) return Code::bad_argument;
    Bytes pem;
    if (files::read_small_file(escrow_key_file, kMaxEscrowKeyFileSize, pem) != Code::ok) return Code::file_error;
    // wrong_code for a wrong administrator code, bad_format for a file that
    // is not an encrypted private key.
    std::unique_ptr<crypto::RsaKey> key;
    CORVSEC_TRY(crypto::RsaKey::from_private_pem_encrypted(pem, as_text(admin_code), key));
    return crypto::deposit_open(*key, deposit, record);
}

}  // namespace corvsec::store
