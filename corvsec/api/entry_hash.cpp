// Hashes: D_HASH_INIT, D_HASH, D_HASH_END. Each call takes data of its own,
// from memory or from a file. The state is worked on in a copy and handed
// back only when the whole call succeeded, so a failing call (a short file,
// say) leaves the caller's state as it was.
#include <cstring>

#include "api/arguments.h"
#include "api/boundary.h"
#include "corvsec.h"
#include "crypto/hash.h"

namespace corvsec::api {
namespace {

enum class HashStep { start, add, finish };

Code run_hash_step(HashStep step, std::uint8_t *state, std::int32_t algorithm_number,
                   std::int32_t mode, std::int32_t length, std::int32_t name_length,
                   std::int32_t location, const void *data) {
    CORVSEC_TRY(require_pointers({state}));
    crypto::HashAlgorithm algorithm{};
    CORVSEC_TRY(parse_hash_selector(algorithm_number, mode, algorithm));
    InputDescriptor input;
    CORVSEC_TRY(parse_input(length, name_length, location, data, input));
    std::unique_ptr<InputStream> stream;
    CORVSEC_TRY(InputStream::open(input, stream));

    SecretBytes work(crypto::state_size(algorithm));
    if (step == HashStep::start) {
        CORVSEC_TRY(crypto::hash_start(algorithm, work));
    } else {
        std::memcpy(work.data(), state, work.size());
        // Empty data gives no piece below: the caller's state is checked all
        // the same, so a state that was never started or is finished is
        // refused whatever the data.
        CORVSEC_TRY(crypto::hash_update(algorithm, work, {}));
    }
    CORVSEC_TRY(for_each_piece(*stream, [&](ByteView piece) {
        return crypto::hash_update(algorithm, work, piece);
    }));
    if (step == HashStep::finish) CORVSEC_TRY(crypto::hash_finish(algorithm, work));
    std::memcpy(state, work.data(), work.size());
    return Code::ok;
}

void hash_entry(const char *name, HashStep step, std::uint8_t *status, std::uint8_t *state,
                std::int32_t algorithm, std::int32_t mode, std::int32_t length,
                std::int32_t name_length, std::int32_t location, const void *data) {
    run_entry(status, name, {}, [&](LogLine &log) {
        log.number("algorithm", algorithm);
        log.number("mode", mode);
        log.input("in", location, length, name_length);
        return run_hash_step(step, state, algorithm, mode, length, name_length, location, data);
    });
}

}  // namespace
}  // namespace corvsec::api

using namespace corvsec::api;

extern "C" {

void D_HASH_INIT(uint8_t *status, uint8_t *state, int32_t algorithm, int32_t mode,
                 int32_t length, int32_t name_length, int32_t location, const void *data) {
    hash_entry("D_HASH_INIT", HashStep::start, status, state, algorithm, mode, length,
               name_length, location, data);
}

void D_HASH(uint8_t *status, uint8_t *state, int32_t algorithm, int32_t mode, int32_t length,
            int32_t name_length, int32_t location, const void *data) {
    hash_entry("D_HASH", HashStep::add, status, state, algorithm, mode, length, name_length,
               location, data);
}

void D_HASH_END(uint8_t *status, uint8_t *state, int32_t algorithm, int32_t mode,
                int32_t length, int32_t name_length, int32_t location, const void *data) {
    hash_entry("D_HASH_END", HashStep::finish, status, state, algorithm, mode, length,
               name_length, location, data);
}

}  // extern "C"
