// SHA-1 with OpenSSL's SHA_CTX kept in the caller's state area. SHA_CTX is
// plain data, so it is copied out of the area, advanced and copied back; the
// EVP interface keeps its state behind a pointer and cannot live there.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <cstring>

#include <openssl/sha.h>

#include "crypto/hash.h"
#include "crypto/hash_parts.h"
#include "crypto/hash_state.h"

namespace corvsec::crypto::detail {
namespace {

static_assert(kBodyOffset + sizeof(SHA_CTX) <= kSha1StateSize, "SHA_CTX must fit the area");

// Copies of SHA_CTX on the stack are wiped when they go out of scope.
struct Sha1Context {
    SHA_CTX ctx{};
    ~Sha1Context() { wipe(&ctx, sizeof ctx); }
};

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

}  // namespace

Code sha1_start(MutableByteView state) {
    if (state.data() == nullptr || state.size() < kSha1StateSize) return Code::bad_argument;
    Sha1Context c;
    if (SHA1_Init(&c.ctx) != 1) return Code::internal_error;
    start_state(state, kSha1StateSize, kMagicSha1);
    std::memcpy(state.data() + kBodyOffset, &c.ctx, sizeof c.ctx);
    write_header(state, kSha1StateSize, StateHeader{kMagicSha1, kPhaseRunning, 0});
    return Code::ok;
}

Code sha1_update(MutableByteView state, ByteView data) {
    StateHeader header;
    CORVSEC_TRY(read_update_header(state, kSha1StateSize, kMagicSha1, data, header));
    Sha1Context c;
    std::memcpy(&c.ctx, state.data() + kBodyOffset, sizeof c.ctx);
    if (!consistent(c.ctx, header.count)) return Code::bad_argument;
    if (!data.empty() && SHA1_Update(&c.ctx, data.data(), data.size()) != 1)
        return Code::internal_error;
    header.count += data.size();
    std::memcpy(state.data() + kBodyOffset, &c.ctx, sizeof c.ctx);
    write_header(state, kSha1StateSize, header);
    return Code::ok;
}

Code sha1_finish(MutableByteView state) {
    StateHeader header;
    CORVSEC_TRY(read_running_header(state, kSha1StateSize, kMagicSha1, header));
    Sha1Context c;
    std::memcpy(&c.ctx, state.data() + kBodyOffset, sizeof c.ctx);
    if (!consistent(c.ctx, header.count)) return Code::bad_argument;
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    if (SHA1_Final(digest, &c.ctx) != 1) return Code::internal_error;
    finish_state(state, kSha1StateSize, kMagicSha1, ByteView(digest, sizeof digest));
    wipe(digest, sizeof digest);
    return Code::ok;
}

}  // namespace corvsec::crypto::detail
