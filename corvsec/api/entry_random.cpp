// Random bytes: D_ALEA.
#include "api/arguments.h"
#include "api/boundary.h"
#include "api/outputs.h"
#include "corvsec.h"
#include "crypto/random.h"

using namespace corvsec;
using namespace corvsec::api;

extern "C" {

void D_ALEA(uint8_t *status, int32_t count, uint8_t *output) {
    run_entry(status, "D_ALEA", {}, [&](LogLine &log) {
        log.number("count", count);
        CORVSEC_TRY(require_pointers({output}));
        CORVSEC_TRY(require_length(count, 0, CORVSEC_MAX_RANDOM_COUNT));
        SecretBytes bytes(static_cast<std::size_t>(count));
        CORVSEC_TRY(crypto::random_bytes(bytes));
        return deliver_exact(bytes, bytes.size(), output);
    });
}

}  // extern "C"
