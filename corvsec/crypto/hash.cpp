// Dispatch of the state-area hash functions and the one-shot forms.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/hash.h"

#include <array>

#include <openssl/sha.h>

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


namespace corvsec::crypto::detail {

bool sha1_of(std::initializer_list<ByteView> parts, std::span<std::uint8_t, 20> digest) {
    // OpenSSL's own SHA-1 functions, as hash_sha1.cpp uses: no context to
    // allocate for a few small parts.
    SHA_CTX ctx;
    bool ok = SHA1_Init(&ctx) == 1;
    for (ByteView part : parts)
        if (ok && !part.empty()) ok = SHA1_Update(&ctx, part.data(), part.size()) == 1;
    ok = ok && SHA1_Final(digest.data(), &ctx) == 1;
    wipe(&ctx, sizeof ctx);
    return ok;
}

}  // namespace corvsec::crypto::detail
