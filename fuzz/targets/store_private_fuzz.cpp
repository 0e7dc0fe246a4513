// private.dat: decode_private_part against encode_private_part (the
// properties are in support/store_file_checks.h).
#include "store/store_layout.h"
#include "store_file_checks.h"

using namespace corvsec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::check_store_file<store::PrivatePart>(data, size, store::decode_private_part,
                                               store::encode_private_part);
    return 0;
}
