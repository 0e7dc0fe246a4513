// Counting access-code tries on disk.
#include "store/try_counter.h"

#include "store/store_files.h"
#include "store/store_secrets.h"

namespace corvsec::store {

Code unwrap_counting_try(const std::filesystem::path &dir, const StoreLock &exclusive, const PublicPart &part,
                         ByteView code, SecretBytes &data_key) {
    if (!exclusive.held()) return Code::internal_error;
    TryState state;
    CORVSEC_TRY(load_tries(dir, part, state));
    if (state.tries_left <= 0) return Code::blocked;
    // The administrator code's failures are carried over unchanged.
    TryState spent = state;
    --spent.tries_left;
    CORVSEC_TRY(save_tries(dir, part, spent));

    SecretBytes key;
    CORVSEC_TRY(unwrap_data_key(part.profile, part.store_id, part.access_wrap, code, key));
    TryState restored = state;
    restored.tries_left = kMaxTries;
    CORVSEC_TRY(save_tries(dir, part, restored));
    data_key = std::move(key);
    return Code::ok;
}

std::uint64_t admin_code_wait(const TryState &state, std::uint64_t now) {
    const std::uint64_t delay = admin_code_delay(state.admin_failures);
    if (delay == 0 || now < state.last_admin_failure) return 0;
    const std::uint64_t waited = now - state.last_admin_failure;
    return waited < delay ? delay - waited : 0;
}

}  // namespace corvsec::store
