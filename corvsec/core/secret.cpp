#include "core/secret.h"

#include <openssl/crypto.h>

#include <new>

#include "core/test_seams.h"

#if defined(__SANITIZE_ADDRESS__)
#define CORVSEC_ADDRESS_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVSEC_ADDRESS_CHECKED 1
#endif
#endif

namespace corvsec {
namespace {

// Big enough for the unlocked keys, the codes and the cipher calls' secret
// buffers of a few threads at once; a power of two, as OpenSSL requires.
constexpr std::size_t kSecureHeapSize = std::size_t{1} << 21;
constexpr std::size_t kSecureHeapMinimum = 16;

// The secure heap is one per process. One the host program set up is used as
// it is; otherwise it is made here, once. CRYPTO_secure_malloc_init answers 2
// when the pages could be made but not locked (RLIMIT_MEMLOCK): they are still
// left out of core dumps and guarded, so that counts as ready too.
//
// A build for the address sanitizer keeps secrets on the ordinary heap, which
// the sanitizer watches: an overflow of a secret buffer is then caught, which
// inside the secure heap it would not be.
bool secure_heap_ready() {
#ifdef CORVSEC_ADDRESS_CHECKED
    return false;
#else
    static const bool ready = [] {
        if (CRYPTO_secure_malloc_initialized() == 1) return true;
        return CRYPTO_secure_malloc_init(kSecureHeapSize, kSecureHeapMinimum) != 0;
    }();
    return ready;
#endif
}

}  // namespace

void *allocate_secret(std::size_t size) {
    if (size == 0) size = 1;
    void *data = secure_heap_ready() ? OPENSSL_secure_malloc(size) : nullptr;
    if (data == nullptr) data = OPENSSL_malloc(size);
    if (data == nullptr) throw std::bad_alloc();
    return data;
}

void release_secret(void *data, std::size_t size) noexcept {
    if (data == nullptr) return;
    if (size == 0) size = 1;
    wipe(data, size);
    detail::observe_secret_release(data, size);
    // Freed to the heap it came from; the secure heap wipes its whole block
    // once more as it takes it back.
    if (CRYPTO_secure_allocated(data) == 1) OPENSSL_secure_free(data);
    else OPENSSL_free(data);
}

bool secrets_use_secure_heap() noexcept { return secure_heap_ready(); }

bool in_secure_heap(const void *data) noexcept {
    return data != nullptr && CRYPTO_secure_allocated(data) == 1;
}

void wipe(void *data, std::size_t size) {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool equal_constant_time(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvsec
