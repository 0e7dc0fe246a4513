// Random bytes from OpenSSL's generator.
#pragma once

#include "core/code.h"
#include "core/secret.h"

namespace corvsec::crypto {

Code random_bytes(MutableByteView out);  // random_failure on failure

}  // namespace corvsec::crypto
