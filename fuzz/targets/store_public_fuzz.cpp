// public.dat: decode_public_part against encode_public_part (the properties
// are in support/store_file_checks.h).
#include "store/store_layout.h"
#include "store_file_checks.h"

using namespace corvsec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::check_store_file<store::PublicPart>(data, size, store::decode_public_part,
                                              store::encode_public_part);
    return 0;
}
