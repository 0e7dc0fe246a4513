// The administrator's operations: reporting on a store, unblocking with the
// administrator code, changing the access code, and opening escrow deposits.
#include "store/store_admin.h"

#include <algorithm>
#include <string_view>

#include "core/failure.h"
#include "device/device.h"
#include "files/files.h"
#include "store/disk_device.h"
#include "store/store_check.h"
#include "store/store_files.h"
#include "store/store_lock.h"
#include "store/store_secrets.h"
#include "store/test_seams.h"
#include "store/try_counter.h"

namespace corvsec::store {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxEscrowKeyFileSize = 64 * 1024;

// Takes the lock and reads and checks an existing store.
Code lock_and_load(const fs::path &dir, LockMode mode, StoreLock &lock, StoreSnapshot &store, TryCounterCheck tries) {
    if (dir.empty()) return CORVSEC_FAIL(Code::folder_not_private, "no private data folder holds the store");
    std::error_code error;
    if (!fs::exists(dir / kPublicFileName, error)) return CORVSEC_FAIL(Code::store_missing, "public.dat is missing");
    CORVSEC_TRY(StoreLock::acquire(dir, mode, lock));
    return load_checked_store(dir, store, tries);
}

bool codes_acceptable(ByteView first, ByteView second) {
    return device::code_size_acceptable(first) && device::code_size_acceptable(second);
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

Code read_store_status(const fs::path &dir, StoreStatus &out) {
    StoreLock shared;
    StoreSnapshot store;
    CORVSEC_TRY(lock_and_load(dir, LockMode::shared, shared, store, TryCounterCheck::required));
    const PublicPart &part = store.part;
    out.profile = part.profile;
    out.tries_left = store.tries.tries_left;
    out.blocked = store.tries.tries_left == 0;
    out.admin_failures = store.tries.admin_failures;
    out.admin_wait_seconds = admin_code_wait(store.tries, detail::admin_clock_now());
    out.min_code_length = part.min_code_length == 0 ? kDefaultMinCodeLength : part.min_code_length;
    out.access_cost = part.access_wrap.cost;
    out.admin_cost = part.admin_wrap.cost;
    out.key_pairs.assign(std::begin(device::kKeyPairNumbers), std::end(device::kKeyPairNumbers));
    out.accreditations.clear();
    for (const auto &entry : part.accreditations) out.accreditations.push_back(entry.first);
    out.escrow_info = part.escrow_info;
    return Code::ok;
}

Code unblock(const fs::path &dir, ByteView admin_code, ByteView new_code) {
    if (!codes_acceptable(admin_code, new_code)) return Code::bad_argument;
    StoreLock exclusive;
    StoreSnapshot store;
    // The try counter is not required: unblocking is how a damaged or
    // missing one is made whole again. Without one no failure is known; the
    // access code counts as blocked until the administrator code is right.
    CORVSEC_TRY(lock_and_load(dir, LockMode::exclusive, exclusive, store, TryCounterCheck::skipped));
    PublicPart &part = store.part;
    TryState state;
    if (load_tries(dir, part, state) != Code::ok) {
        state = TryState{0, 0, 0};
        clear_failure();  // a counter made whole here is no failure
    }
    const std::uint64_t now = detail::admin_clock_now();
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

Code read_counter_state(const fs::path &dir, CounterState &out) {
    StoreLock shared;
    StoreSnapshot store;
    CORVSEC_TRY(lock_and_load(dir, LockMode::shared, shared, store, TryCounterCheck::skipped));
    const PublicPart &part = store.part;
    Bytes file;
    const Code read = files::read_small_file(dir / kTriesFileName, kTriesFileSize, file,
                                             {Code::store_missing, Code::store_corrupt, nullptr, nullptr});
    TryState state;
    if (read == Code::store_missing) out = CounterState::missing;
    else if (read != Code::ok) out = CounterState::damaged;
    else if (decode_tries(file, part.store_id, part.version == kPublicVersionUnsealed, state) == Code::ok)
        out = CounterState::whole;
    else {
        // Whole under the id it names itself: another store's counter.
        StoreId named{};
        if (file.size() == kTriesFileSize)
            std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(kFileHeaderSize), kStoreIdSize, named.begin());
        out = file.size() == kTriesFileSize && decode_tries(file, named, false, state) == Code::ok ? CounterState::foreign
                                                                                                  : CounterState::damaged;
    }
    clear_failure();  // what was found is the answer, not a failure
    return Code::ok;
}

std::uint64_t admin_code_delay(std::uint32_t failures) {
    if (failures < kFreeAdminFailures) return 0;
    const std::uint32_t doublings = std::min<std::uint32_t>(failures - kFreeAdminFailures + 1, 12);
    return std::min<std::uint64_t>(std::uint64_t{1} << doublings, kMaxAdminDelaySeconds);
}

Code change_code(const fs::path &dir, ByteView old_code, ByteView new_code) {
    if (!codes_acceptable(old_code, new_code)) return Code::bad_argument;
    StoreLock exclusive;
    StoreSnapshot store;
    CORVSEC_TRY(lock_and_load(dir, LockMode::exclusive, exclusive, store, TryCounterCheck::required));
    SecretBytes data_key;
    int tries_left = 0;
    CORVSEC_TRY(unwrap_counting_try(dir, exclusive, store.part, store.tries, old_code, data_key, tries_left));
    return rewrap_access(dir, store.part, data_key, new_code);
}

Code open_deposit(const fs::path &escrow_key_file, ByteView admin_code, ByteView deposit,
                  SecretBytes &record) {
    if (!device::code_size_acceptable(admin_code)) return Code::bad_argument;
    Bytes pem;
    if (files::read_small_file(escrow_key_file, kMaxEscrowKeyFileSize, pem) != Code::ok) return Code::file_error;
    // wrong_code for a wrong administrator code, bad_format for a file that
    // is not an encrypted private key.
    std::unique_ptr<crypto::RsaKey> key;
    CORVSEC_TRY(crypto::RsaKey::from_private_pem_encrypted(pem, as_text(admin_code), key));
    return crypto::deposit_open(*key, deposit, record);
}

}  // namespace corvsec::store
