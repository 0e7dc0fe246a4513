// tries.dat: decode_tries against encode_tries for a store id fixed here
// (the properties every store file keeps are in support/store_file_checks.h;
// version-1 files are refused there). Also:
//  - a count that decodes is one of 0 to 3;
//  - a file that decodes for this store is refused for any other store;
//  - where version-1 files are accepted, a file decodes as it does otherwise,
//    or it is a version-1 file (40 bytes) with no administrator failures.
#include "store/store_layout.h"
#include "store_file_checks.h"

using namespace corvsec;
using store::TryState;

namespace {

bool same(const TryState &a, const TryState &b) {
    return a.tries_left == b.tries_left && a.admin_failures == b.admin_failures &&
           a.last_admin_failure == b.last_admin_failure;
}

Code decode_for(ByteView file, const store::StoreId &id, bool accept_version_1, TryState &state) {
    const Code code = store::decode_tries(file, id, accept_version_1, state);
    if (code == Code::ok) FUZZ_CHECK(state.tries_left >= 0 && state.tries_left <= store::kMaxTries);
    return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto decode = [](ByteView file, TryState &state) {
        return decode_for(file, fuzz::kFuzzStoreId, false, state);
    };
    const auto encode = [](const TryState &state) { return store::encode_tries(fuzz::kFuzzStoreId, state); };
    const Bytes file = fuzz::check_store_file<TryState>(data, size, decode, encode);

    TryState strict, lenient;
    const bool strict_ok = decode(file, strict) == Code::ok;
    const bool lenient_ok = decode_for(file, fuzz::kFuzzStoreId, true, lenient) == Code::ok;
    if (strict_ok) {
        FUZZ_CHECK(lenient_ok && same(strict, lenient));
        store::StoreId other = fuzz::kFuzzStoreId;
        for (std::size_t i = 0; i < other.size(); ++i) {
            other[i] ^= 0x01;
            TryState elsewhere;
            FUZZ_CHECK(decode_for(file, other, true, elsewhere) == Code::store_corrupt);
            other[i] ^= 0x01;
        }
    } else if (lenient_ok) {
        FUZZ_CHECK(file.size() == store::kTriesFileSizeVersion1);
        FUZZ_CHECK(lenient.admin_failures == 0 && lenient.last_admin_failure == 0);
    }
    return 0;
}
