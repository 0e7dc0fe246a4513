// Caller-kept hash states: D_HASH and D_HASH_END over a state area the
// fuzzer makes: a fresh one with bytes flipped, raw bytes, or a fresh one
// with its body altered and its header (and check word) rewritten, so that
// even states that pass the check word reach the algorithms' own checks.
// Properties:
//  - D_HASH and D_HASH_END accept a state exactly when the layer's
//    hash_update (and hash_finish) accept it with the same data;
//  - a refused call leaves the caller's area as it was; an accepted one
//    leaves what the layer computes, and never writes past the area's size
//    (the area is a heap block of exactly that size);
//  - a state that is accepted hashes data cut in two the same as uncut;
//  - an untouched fresh SHA-1 state gives OpenSSL's SHA-1 of the data;
//  - a finished state is refused by D_HASH and D_HASH_END.
//
// Input: byte 0: bit 0 SHA-1 (else DES-MDC), bits 1-2 how the area is made
// (0 fresh, then XORed with the mask; 1 the mask itself; 2 fresh, XORed,
// header rewritten for a running state of the right algorithm with a byte
// count of the input's; 3 the same with magic and phase of the input's too),
// bit 3 the first call is D_HASH_END; the mask (one state long); 8 bytes of
// count, 4 of magic, 4 of phase; a 2-byte length; the first data; the rest is
// the second data.
#include <cstring>

#include <openssl/sha.h>

#include "corvsec.h"
#include "crypto/hash.h"
#include "crypto/hash_state.h"
#include "fuzz_support.h"

using namespace corvsec;
using crypto::HashAlgorithm;

namespace {

using Area = std::unique_ptr<std::uint8_t[]>;

// The two areas' layouts as the algorithms use them (body: SHA_CTX, or A, B
// and the pending block); every fresh area checks that these copies agree.
using Sha1Layout = crypto::detail::AreaLayout<crypto::kSha1StateSize, sizeof(SHA_CTX), crypto::detail::kMagicSha1>;
using MdcLayout = crypto::detail::AreaLayout<crypto::kMdcStateSize, 24, crypto::detail::kMagicMdc>;

template <class Layout>
bool check_word_agrees(const std::uint8_t *area) {
    return crypto::detail::load_state_word(area + crypto::detail::kCheckOffset) == Layout::check_word(area);
}

std::uint64_t big_endian(ByteView bytes) {
    std::uint64_t v = 0;
    for (std::uint8_t b : bytes) v = (v << 8) | b;
    return v;
}

Area copy_of(const Area &area, std::size_t size) {
    Area copy(new std::uint8_t[size]);
    std::memcpy(copy.get(), area.get(), size);
    return copy;
}

std::uint8_t call(bool finish, std::uint8_t *area, std::int32_t algorithm, ByteView data) {
    std::uint8_t status = 0xff;
    const std::uint8_t none = 0;
    (finish ? D_HASH_END : D_HASH)(&status, area, algorithm, CORVSEC_HASH_MODE,
                                   fuzz::length_of(data), 0, CORVSEC_LOCATION_MEMORY,
                                   data.empty() ? &none : data.data());
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const std::uint8_t variant = in.byte();
    const bool sha1 = (variant & 1) != 0;
    const HashAlgorithm algorithm = sha1 ? HashAlgorithm::sha1 : HashAlgorithm::des_mdc;
    const std::int32_t number = sha1 ? CORVSEC_HASH_SHA1 : CORVSEC_HASH_DES_MDC;
    const std::size_t state_size = crypto::state_size(algorithm);
    const int origin = (variant >> 1) & 3;
    const bool finish_first = (variant & 8) != 0;
    const Bytes mask = in.exactly(state_size);
    crypto::detail::StateHeader header;
    header.count = big_endian(in.take(8));
    header.magic = static_cast<std::uint32_t>(big_endian(in.take(4)));
    header.phase = static_cast<std::uint32_t>(big_endian(in.take(4)));
    const ByteView first = in.take(in.u16());
    const ByteView second = in.rest();

    Area area(new std::uint8_t[state_size]);
    MutableByteView area_view(area.get(), state_size);
    if (origin != 1) {
        FUZZ_CHECK(crypto::hash_start(algorithm, area_view) == Code::ok);
        FUZZ_CHECK(sha1 ? check_word_agrees<Sha1Layout>(area.get()) : check_word_agrees<MdcLayout>(area.get()));
    } else {
        std::memset(area.get(), 0, state_size);
    }
    for (std::size_t i = 0; i < state_size; ++i) area[i] ^= mask[i];
    if (origin >= 2) {
        if (origin == 2) {
            header.magic = sha1 ? crypto::detail::kMagicSha1 : crypto::detail::kMagicMdc;
            header.phase = crypto::detail::kPhaseRunning;
        }
        if (sha1) crypto::detail::write_header<Sha1Layout>(area_view, header);
        else crypto::detail::write_header<MdcLayout>(area_view, header);
    }
    const bool untouched = origin == 0 && std::all_of(mask.begin(), mask.end(), [](std::uint8_t b) { return b == 0; });

    const Area before = copy_of(area, state_size);
    const Area layer = copy_of(area, state_size);
    MutableByteView layer_view(layer.get(), state_size);
    Code layer_code = crypto::hash_update(algorithm, layer_view, first);
    if (layer_code == Code::ok && finish_first) layer_code = crypto::hash_finish(algorithm, layer_view);

    const std::uint8_t status = call(finish_first, area.get(), number, first);
    FUZZ_CHECK((status == CORVSEC_OK) == (layer_code == Code::ok));
    if (status != CORVSEC_OK) {
        FUZZ_CHECK(status == CORVSEC_BAD_ARGUMENT);
        FUZZ_CHECK(std::memcmp(area.get(), before.get(), state_size) == 0);
        return 0;
    }
    FUZZ_CHECK(std::memcmp(area.get(), layer.get(), state_size) == 0);

    if (!finish_first) {
        FUZZ_CHECK(call(false, area.get(), number, second) == CORVSEC_OK);
        FUZZ_CHECK(call(true, area.get(), number, {}) == CORVSEC_OK);
        Bytes whole(first.begin(), first.end());
        whole.insert(whole.end(), second.begin(), second.end());
        const Area uncut = copy_of(before, state_size);
        FUZZ_CHECK(call(false, uncut.get(), number, whole) == CORVSEC_OK);
        FUZZ_CHECK(call(true, uncut.get(), number, {}) == CORVSEC_OK);
        FUZZ_CHECK(std::memcmp(area.get(), uncut.get(), state_size) == 0);
        if (sha1 && untouched) {
            const crypto::Sha1Digest expected = fuzz::reference_sha1({first, second});
            FUZZ_CHECK(std::equal(expected.begin(), expected.end(), area.get()));
        }
    }

    const Area finished = copy_of(area, state_size);
    const std::uint8_t byte = 'x';
    FUZZ_CHECK(call(false, area.get(), number, ByteView(&byte, 1)) == CORVSEC_BAD_ARGUMENT);
    FUZZ_CHECK(call(true, area.get(), number, {}) == CORVSEC_BAD_ARGUMENT);
    FUZZ_CHECK(std::memcmp(area.get(), finished.get(), state_size) == 0);
    return 0;
}
