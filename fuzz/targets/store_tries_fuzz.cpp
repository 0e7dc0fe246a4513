// tries.dat: decode_tries against encode_tries (the properties are in
// support/store_file_checks.h); a count that decodes is one of 0 to 3.
#include "store/store_layout.h"
#include "store_file_checks.h"

using namespace corvsec;

namespace {

Code decode_in_range(ByteView file, int &tries) {
    const Code code = store::decode_tries(file, tries);
    if (code == Code::ok) FUZZ_CHECK(tries >= 0 && tries <= store::kMaxTries);
    return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::check_store_file<int>(data, size, decode_in_range, store::encode_tries);
    return 0;
}
