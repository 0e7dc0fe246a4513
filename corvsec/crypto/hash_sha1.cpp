// SHA-1 with OpenSSL's SHA_CTX kept in the caller's state area (the EVP
// interface keeps its state behind a pointer and cannot live there). SHA_CTX
// is plain data: it is used where it lies when the area is aligned for it,
// else on a copy that is written back and wiped.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <cstdint>
#include <cstring>
#include <new>

#include <openssl/sha.h>

#include "crypto/hash.h"
#include "crypto/hash_parts.h"
#include "crypto/hash_state.h"

namespace corvsec::crypto::detail {
namespace {

static_assert(kBodyOffset + sizeof(SHA_CTX) <= kSha1StateSize, "SHA_CTX must fit the area");
static_assert(sizeof(SHA_CTX) % 8 == 0, "the body is whole words");

using Layout = AreaLayout<kSha1StateSize, sizeof(SHA_CTX), kMagicSha1>;

// A SHA_CTX read from the area must agree with the byte count in the header:
// `num` indexes the 64-byte block buffer, so a wrong value would make OpenSSL
// write outside it.
bool consistent(const SHA_CTX &ctx, std::uint64_t count) {
    if (ctx.num >= SHA_CBLOCK) return false;
    if (ctx.num != static_cast<unsigned int>(count % SHA_CBLOCK)) return false;
    if (ctx.Nl != static_cast<SHA_LONG>(count << 3)) return false;
    if (ctx.Nh != static_cast<SHA_LONG>(count >> 29)) return false;
    return true;
}

// Runs `step(ctx)` (true when OpenSSL succeeded) on the area's SHA_CTX once
// it is found consistent with the count.
template <class Step>
Code on_context(RunningArea<Layout> &area, Step &&step) {
    std::uint8_t *body = area.body();
    if (reinterpret_cast<std::uintptr_t>(body) % alignof(SHA_CTX) == 0) {
        SHA_CTX &ctx = *std::launder(reinterpret_cast<SHA_CTX *>(body));
        if (!consistent(ctx, area.count())) return Code::bad_argument;
        return step(ctx) ? Code::ok : Code::internal_error;
    }
    SHA_CTX ctx;
    std::memcpy(&ctx, body, sizeof ctx);
    Code code = Code::bad_argument;
    if (consistent(ctx, area.count())) {
        code = step(ctx) ? Code::ok : Code::internal_error;
        if (code == Code::ok) std::memcpy(body, &ctx, sizeof ctx);
    }
    wipe(&ctx, sizeof ctx);
    return code;
}

}  // namespace

Code sha1_start(MutableByteView state) {
    if (state.data() == nullptr || state.size() < kSha1StateSize) return Code::bad_argument;
    SHA_CTX ctx;
    if (SHA1_Init(&ctx) != 1) return Code::internal_error;
    start_state<Layout>(state);
    std::memcpy(state.data() + kBodyOffset, &ctx, sizeof ctx);
    write_header<Layout>(state, StateHeader{kMagicSha1, kPhaseRunning, 0});
    return Code::ok;
}

Code sha1_update(MutableByteView state, ByteView data) {
    RunningArea<Layout> area;
    CORVSEC_TRY(area.open_for_update(state, data));
    CORVSEC_TRY(on_context(area, [&](SHA_CTX &ctx) {
        return data.empty() || SHA1_Update(&ctx, data.data(), data.size()) == 1;
    }));
    area.commit(area.count() + data.size());
    return Code::ok;
}

Code sha1_finish(MutableByteView state) {
    RunningArea<Layout> area;
    CORVSEC_TRY(area.open(state));
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    CORVSEC_TRY(on_context(area, [&](SHA_CTX &ctx) { return SHA1_Final(digest, &ctx) == 1; }));
    finish_state<Layout>(state, ByteView(digest, sizeof digest));
    wipe(digest, sizeof digest);
    return Code::ok;
}

}  // namespace corvsec::crypto::detail
