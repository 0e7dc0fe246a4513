// Counting access-code tries on disk.
#include "store/try_counter.h"

#include "core/failure.h"
#include "store/store_admin.h"
#include "store/store_files.h"
#include "store/store_secrets.h"

namespace corvsec::store {

Code unwrap_counting_try(const std::filesystem::path &dir, const StoreLock &exclusive, const PublicPart &part,
                         const TryState &state, ByteView code, SecretBytes &data_key, int &tries_left) {
    tries_left = state.tries_left;
    if (!exclusive.held()) return Code::internal_error;
    if (state.tries_left <= 0) return CORVSEC_FAIL(Code::blocked, "no access-code try is left");
    // The administrator code's failures are carried over unchanged.
    TryState spent = state;
    --spent.tries_left;
    // With 3 tries left, 2 is on disk before the code is tried, so a process killed during the key
    // derivation has still spent its try.
    CORVSEC_TRY(save_tries(dir, part, spent));
    tries_left = spent.tries_left;

    SecretBytes key;
    CORVSEC_TRY(unwrap_data_key(part.profile, part.store_id, part.access_wrap, code, key));
    TryState restored = state;
    restored.tries_left = kMaxTries;
    // If this write fails, the error is returned although the code was right: `data_key` stays
    // unset and `tries_left` keeps the spent count.
    CORVSEC_TRY(save_tries(dir, part, restored));
    tries_left = restored.tries_left;
    data_key = std::move(key);
    return Code::ok;
}

std::uint64_t admin_code_wait(const TryState &state, std::uint64_t now) {
    const std::uint64_t delay = admin_code_delay(state.admin_failures);
    // The clock may have been set back; testing for it first keeps the unsigned subtraction below
    // from wrapping.
    if (delay == 0 || now < state.last_admin_failure) return 0;
    const std::uint64_t waited = now - state.last_admin_failure;
    // With a delay of 60, a failure at 1000 and `now` at 1045, 15 seconds are left; from 1060 on,
    // none.
    return waited < delay ? delay - waited : 0;
}

}  // namespace corvsec::store
