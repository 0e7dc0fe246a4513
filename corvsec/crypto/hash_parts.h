// The per-algorithm halves of hash.h's state-area functions.
#pragma once

#include "core/code.h"
#include "core/secret.h"

namespace corvsec::crypto::detail {

Code sha1_start(MutableByteView state);
Code sha1_update(MutableByteView state, ByteView data);
Code sha1_finish(MutableByteView state);

Code mdc2_start(MutableByteView state);
Code mdc2_update(MutableByteView state, ByteView data);
Code mdc2_finish(MutableByteView state);

}  // namespace corvsec::crypto::detail

#include <initializer_list>

namespace corvsec::crypto::detail {

// SHA-1 of the concatenation of `parts` (for the RSA constructions); false
// if OpenSSL failed.
bool sha1_of(std::initializer_list<ByteView> parts, std::span<std::uint8_t, 20> digest);

}  // namespace corvsec::crypto::detail
