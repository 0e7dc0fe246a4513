// The token's device record (token/token_layout.h, token/FORMAT.md):
// decode_device_record. Properties:
//  - decoding gives ok or store_corrupt, and leaves its output untouched on
//    failure;
//  - it accepts exactly the 24-byte records "CVTK", layout 1 or 2, profile 1
//    or 2, the form (0 in layout 1, 2 to 4 in layout 2), a zero byte, a
//    16-byte identifier (restated here);
//  - a record that decodes re-encodes to the same bytes.
#include <array>

#include "fuzz_support.h"
#include "token/token_layout.h"

using namespace corvsec;

namespace {

bool follows_layout(ByteView bytes) {
    const std::array<std::uint8_t, 4> magic{'C', 'V', 'T', 'K'};
    if (bytes.size() != 24 || !std::equal(magic.begin(), magic.end(), bytes.begin())) return false;
    const bool form_known = (bytes[4] == 1 && bytes[6] == 0) || (bytes[4] == 2 && bytes[6] >= 2 && bytes[6] <= 4);
    return form_known && (bytes[5] == 1 || bytes[5] == 2) && bytes[7] == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const ByteView bytes(data, size);
    token::DeviceRecord record;
    record.profile = device::Profile::short_key;
    record.id.fill(0x5a);
    const Bytes untouched = token::encode_device_record(record);
    const Code code = token::decode_device_record(bytes, record);
    FUZZ_CHECK(code == Code::ok || code == Code::store_corrupt);
    FUZZ_CHECK((code == Code::ok) == follows_layout(bytes));
    const Bytes encoded = token::encode_device_record(record);
    if (code == Code::ok)
        FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end()));
    else
        FUZZ_CHECK(encoded == untouched);
    return 0;
}
