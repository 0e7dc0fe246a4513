#include "token/token_layout.h"

#include <algorithm>

namespace corvsec::token {
namespace {

constexpr std::array<std::uint8_t, 4> kRecordMagic{'C', 'V', 'T', 'K'};
constexpr std::uint8_t kRecordLayout = 1;

}  // namespace

std::string key_label(int pair) { return std::string(kLabelPrefix) + "key " + std::to_string(pair); }

std::string accreditation_label(int number) {
    return std::string(kLabelPrefix) + "accreditation " + std::to_string(number);
}

Bytes encode_device_record(const DeviceRecord &record) {
    Bytes bytes(kRecordMagic.begin(), kRecordMagic.end());
    bytes.push_back(kRecordLayout);
    bytes.push_back(device::profile_byte(record.profile));
    bytes.push_back(0);
    bytes.push_back(0);
    bytes.insert(bytes.end(), record.id.begin(), record.id.end());
    return bytes;
}

Code decode_device_record(ByteView bytes, DeviceRecord &out) {
    if (bytes.size() != kDeviceRecordSize ||
        !std::equal(kRecordMagic.begin(), kRecordMagic.end(), bytes.begin()) ||
        bytes[4] != kRecordLayout || bytes[6] != 0 || bytes[7] != 0)
        return Code::store_corrupt;
    DeviceRecord record;
    if (!device::profile_from_byte(bytes[5], record.profile)) return Code::store_corrupt;
    std::copy(bytes.begin() + 8, bytes.end(), record.id.begin());
    out = record;
    return Code::ok;
}

}  // namespace corvsec::token
