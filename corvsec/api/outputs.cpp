#include "api/outputs.h"

#include <cstring>

namespace corvsec::api {

Code deliver(ByteView bytes, std::size_t room, std::uint8_t *out, std::int32_t *length_cell) {
    if (bytes.size() > room) return Code::internal_error;
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    *length_cell = static_cast<std::int32_t>(bytes.size());
    return Code::ok;
}

Code deliver_exact(ByteView bytes, std::size_t size, std::uint8_t *out) {
    if (bytes.size() != size) return Code::internal_error;
    if (size != 0) std::memcpy(out, bytes.data(), size);
    return Code::ok;
}

}  // namespace corvsec::api
