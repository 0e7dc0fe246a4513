// Dispatch of the state-area hash functions and the one-shot forms.
#include "crypto/hash.h"

#include <array>

#include "crypto/hash_parts.h"

namespace corvsec::crypto {

std::size_t state_size(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::des_mdc: return kMdcStateSize;
        case HashAlgorithm::sha1: return kSha1StateSize;
    }
    return 0;
}

std::size_t digest_size(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::des_mdc: return kMdcDigestSize;
        case HashAlgorithm::sha1: return kSha1DigestSize;
    }
    return 0;
}

Code hash_start(HashAlgorithm algorithm, MutableByteView state) {
    switch (algorithm) {
        case HashAlgorithm::des_mdc: return detail::mdc2_start(state);
        case HashAlgorithm::sha1: return detail::sha1_start(state);
    }
    return Code::bad_argument;
}

Code hash_update(HashAlgorithm algorithm, MutableByteView state, ByteView data) {
    switch (algorithm) {
        case HashAlgorithm::des_mdc: return detail::mdc2_update(state, data);
        case HashAlgorithm::sha1: return detail::sha1_update(state, data);
    }
    return Code::bad_argument;
}

Code hash_finish(HashAlgorithm algorithm, MutableByteView state) {
    switch (algorithm) {
        case HashAlgorithm::des_mdc: return detail::mdc2_finish(state);
        case HashAlgorithm::sha1: return detail::sha1_finish(state);
    }
    return Code::bad_argument;
}

namespace {

// Runs the state-area functions once; empty result if the hash failed.
Bytes hash_once(HashAlgorithm algorithm, ByteView data) {
    std::array<std::uint8_t, kSha1StateSize> state{};
    Bytes digest;
    if (hash_start(algorithm, state) == Code::ok &&
        hash_update(algorithm, state, data) == Code::ok &&
        hash_finish(algorithm, state) == Code::ok)
        digest.assign(state.begin(), state.begin() + digest_size(algorithm));
    wipe(state.data(), state.size());
    return digest;
}

}  // namespace

Bytes sha1(ByteView data) { return hash_once(HashAlgorithm::sha1, data); }
Bytes mdc2(ByteView data) { return hash_once(HashAlgorithm::des_mdc, data); }

}  // namespace corvsec::crypto

#include <memory>

#include "crypto/openssl_context.h"

namespace corvsec::crypto::detail {

bool sha1_of(std::initializer_list<ByteView> parts, std::span<std::uint8_t, 20> digest) {
    const Algorithms *set = algorithms();
    if (set == nullptr) return false;
    ErrorQueueGuard guard;
    std::unique_ptr<EVP_MD_CTX, MdContextFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), set->sha1, nullptr) != 1) return false;
    for (ByteView part : parts)
        if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1)
            return false;
    unsigned int len = 0;
    return EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) == 1 && len == 20;
}

}  // namespace corvsec::crypto::detail
