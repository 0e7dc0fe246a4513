#include "core/secret.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define CORVSEC_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVSEC_LEAK_CHECKED 1
#endif
#endif
#ifdef CORVSEC_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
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
#ifdef CORVSEC_LEAK_CHECKED
// The leak checker scans the ordinary heap, stacks and globals, not other
// mappings: objects that only the secure heap points to (OpenSSL keeps parts
// of its generator and keys there) would read as leaked. The mapping that
// holds a secure allocation is handed to it as a root to scan.
void let_leak_checker_scan_secure_heap() {
    void *probe = OPENSSL_secure_malloc(1);
    if (probe == nullptr) return;
    const auto at = reinterpret_cast<std::uintptr_t>(probe);
    OPENSSL_secure_free(probe);
    FILE *maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return;
    unsigned long start = 0, end = 0;
    char rest[512];
    while (std::fscanf(maps, "%lx-%lx", &start, &end) == 2) {
        if (start <= at && at < end) {
            __lsan_register_root_region(reinterpret_cast<void *>(start), end - start);
            break;
        }
        if (std::fgets(rest, sizeof rest, maps) == nullptr) break;
    }
    std::fclose(maps);
}
#endif

bool secure_heap_ready() {
    static const bool ready = [] {
        if (CRYPTO_secure_malloc_initialized() == 1) return true;
        const bool made = CRYPTO_secure_malloc_init(kSecureHeapSize, kSecureHeapMinimum) != 0;
#ifdef CORVSEC_LEAK_CHECKED
        if (made) let_leak_checker_scan_secure_heap();
#endif
        return made;
    }();
    return ready;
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
    // Frees from the heap it came from, the secure one or the ordinary one.
    OPENSSL_secure_clear_free(data, size == 0 ? 1 : size);
}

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
