// Random bytes from OpenSSL's public generator of the library's own context:
// the process's default context, and its generators, stay the host's.
#include "crypto/random.h"

#include <algorithm>

#include <openssl/rand.h>

#include "crypto/openssl_context.h"

namespace corvsec::crypto {

Code random_bytes(MutableByteView out) {
    if (out.data() == nullptr && !out.empty()) return Code::bad_argument;
    const detail::Algorithms *set = detail::algorithms();
    if (set == nullptr) return Code::random_failure;
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    for (std::size_t done = 0; done < out.size(); done += kPiece) {
        std::size_t n = std::min(kPiece, out.size() - done);
        if (RAND_bytes_ex(set->context.get(), out.data() + done, n, 0) != 1) return Code::random_failure;
    }
    return Code::ok;
}

}  // namespace corvsec::crypto
