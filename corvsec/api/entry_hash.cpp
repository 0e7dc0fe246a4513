// Hashes: D_HASH_INIT, D_HASH, D_HASH_END. Each call takes data of its own,
// from memory or from a file. A failing call (a short file, say) leaves the
// caller's state as it was: data in memory is hashed in the caller's area
// itself, which the hash checks before it changes anything and which nothing
// can fail after that check; a file is hashed in a copy, handed back only when
// the whole file was read.
#include <array>
#include <cstring>

#include "api/arguments.h"
#include "api/boundary.h"
#include "corvsec.h"
#include "crypto/hash.h"

namespace corvsec::api {
namespace {

enum class HashStep { start, add, finish };

Code hash_step(HashStep step, crypto::HashAlgorithm algorithm, MutableByteView area,
               InputStream *file, ByteView memory) {
    if (step == HashStep::start) CORVSEC_TRY(crypto::hash_start(algorithm, area));
    if (file == nullptr)
        CORVSEC_TRY(crypto::hash_update(algorithm, area, memory));
    else
        CORVSEC_TRY(for_each_piece(*file, [&](ByteView piece) { return crypto::hash_update(algorithm, area, piece); }));
    if (step == HashStep::finish) CORVSEC_TRY(crypto::hash_finish(algorithm, area));
    return Code::ok;
}

// The step in a copy of the area, handed back only when it succeeded.
Code hash_step_in_copy(HashStep step, crypto::HashAlgorithm algorithm, std::uint8_t *state,
                       InputStream *file, ByteView memory) {
    std::array<std::uint8_t, crypto::kSha1StateSize> work;
    const MutableByteView copy(work.data(), crypto::state_size(algorithm));
    if (step != HashStep::start) std::memcpy(copy.data(), state, copy.size());
    const Code code = hash_step(step, algorithm, copy, file, memory);
    if (code == Code::ok) std::memcpy(state, copy.data(), copy.size());
    wipe(copy.data(), copy.size());
    return code;
}

Code run_hash_step(HashStep step, std::uint8_t *state, std::int32_t algorithm_number,
                   std::int32_t mode, std::int32_t length, std::int32_t name_length,
                   std::int32_t location, const void *data) {
    CORVSEC_TRY(require_pointers({state}));
    crypto::HashAlgorithm algorithm{};
    CORVSEC_TRY(parse_hash_selector(algorithm_number, mode, algorithm));
    InputDescriptor input;
    CORVSEC_TRY(parse_input(length, name_length, location, data, input));
    if (input.location == Location::memory) {
        // Starting overwrites the area before the data is hashed.
        if (step == HashStep::start) return hash_step_in_copy(step, algorithm, state, nullptr, input.memory);
        return hash_step(step, algorithm, MutableByteView(state, crypto::state_size(algorithm)), nullptr,
                         input.memory);
    }
    InputStream stream;
    CORVSEC_TRY(stream.open(input));
    return hash_step_in_copy(step, algorithm, state, &stream, {});
}

void hash_entry(const char *name, HashStep step, std::uint8_t *status, std::uint8_t *state,
                std::int32_t algorithm, std::int32_t mode, std::int32_t length,
                std::int32_t name_length, std::int32_t location, const void *data) {
    run_entry<OpenSslErrors::none>(status, name, {}, [&](LogLine &log) {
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
