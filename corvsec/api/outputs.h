// Hands computed results to the caller's buffers. Results are computed in
// the library's own storage first, so a failed operation writes nothing.
#pragma once

#include <cstdint>

#include "core/code.h"
#include "core/secret.h"

namespace corvsec::api {

// Copies `bytes` to `out` and their count to `length_cell`. A result larger
// than `room` is a fault of the library, not of the caller: internal_error,
// nothing written.
Code deliver(ByteView bytes, std::size_t room, std::uint8_t *out, std::int32_t *length_cell);
// Copies exactly `size` bytes to `out`; internal_error for a result of
// another size.
Code deliver_exact(ByteView bytes, std::size_t size, std::uint8_t *out);

}  // namespace corvsec::api
