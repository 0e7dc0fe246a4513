// Signatures and challenge authenticators.
//
// sign() chooses the scheme from the data length alone, so verify() never has
// to guess: data of at most k - 11 bytes is signed with message recovery
// (PKCS#1 v1.5 type-1 block over the raw data, which public_raw() shows at
// the end of the block); longer data with RSASSA-PSS over SHA-1(data), MGF1
// SHA-1, 20-byte salt.
//
// An authenticator is RSASSA-PSS (SHA-1, salt 20) over
//     M = "corvsec authenticator\0" || SHA-1(challenge)      (42 bytes)
// and is kept apart from signatures by length:
//  - a PSS signature covers data longer than k - 11 >= 53 bytes, never a
//    42-byte M, so a signature equals an authenticator only if SHA-1(data) =
//    SHA-1(M) for data != M, which is a SHA-1 second preimage (M's hashed
//    challenge is not under anyone's control);
//  - sign(M) itself takes the recovery path (42 <= k - 11): a type-1 block,
//    which PSS verification does not accept;
//  - conversely an authenticator, a PSS block, does not decode as a type-1
//    block, and for long data it is a PSS signature of M, not of the data.
// So no caller-chosen data yields a valid authenticator and no challenge
// yields a valid signature.
#include <openssl/rsa.h>

#include "crypto/hash_parts.h"
#include "crypto/rsa_parts.h"

namespace corvsec::crypto {
namespace {

constexpr std::size_t kRecoveryOverhead = 11;  // 00 01, >= 8 bytes FF, 00
constexpr std::uint8_t kAuthenticatorPrefix[] = "corvsec authenticator";  // with its NUL

bool recovery_mode(const RsaKey &key, std::size_t data_size) {
    return signs_with_recovery(key.modulus_size(), data_size);
}

Code pss_sign_digest(const RsaKey &key, const Sha1Digest &digest, Bytes &signature) {
    detail::ContextLease ctx;
    CORVSEC_TRY(key.parts().lease(detail::RsaOperation::sign_pss, ctx));
    signature.resize(key.modulus_size());
    std::size_t len = signature.size();
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &len, digest.data(), digest.size()) != 1 ||
        len != key.modulus_size()) {
        ctx.discard();
        signature.clear();
        return Code::internal_error;
    }
    return Code::ok;
}

Code pss_verify_digest(const RsaKey &key, const Sha1Digest &digest, ByteView signature) {
    detail::ContextLease ctx;
    CORVSEC_TRY(key.parts().lease(detail::RsaOperation::verify_pss, ctx));
    if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) != 1) {
        ctx.discard();
        return Code::verification_failed;
    }
    return Code::ok;
}

Code recovery_sign(const RsaKey &key, ByteView data, Bytes &signature) {
    detail::ContextLease ctx;
    CORVSEC_TRY(key.parts().lease(detail::RsaOperation::sign_type1, ctx));
    signature.resize(key.modulus_size());
    std::size_t len = signature.size();
    // No digest set: OpenSSL pads the raw bytes as a type-1 block.
    static const std::uint8_t kNothing = 0;
    const std::uint8_t *in = data.empty() ? &kNothing : data.data();
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &len, in, data.size()) != 1 || len != key.modulus_size()) {
        ctx.discard();
        signature.clear();
        return Code::internal_error;
    }
    return Code::ok;
}

Code recovery_verify(const RsaKey &key, ByteView data, ByteView signature, Bytes &recovered) {
    detail::ContextLease ctx;
    CORVSEC_TRY(key.parts().lease(detail::RsaOperation::verify_type1, ctx));
    Bytes out(key.modulus_size());
    std::size_t len = out.size();
    if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &len, signature.data(), signature.size()) != 1) {
        ctx.discard();
        return Code::verification_failed;
    }
    if (len != data.size() || !equal_constant_time(ByteView(out.data(), len), data))
        return Code::verification_failed;
    out.resize(len);
    recovered = std::move(out);
    return Code::ok;
}

bool valid_view(ByteView v) { return v.data() != nullptr || v.empty(); }

}  // namespace

bool signs_with_recovery(std::size_t modulus_size, std::size_t data_size) {
    return data_size + kRecoveryOverhead <= modulus_size;
}

Code signature_digest(ByteView data, Sha1Digest &digest) {
    if (!valid_view(data)) return Code::bad_argument;
    return detail::sha1_of({data}, digest) ? Code::ok : Code::internal_error;
}

Code authenticator_digest(ByteView challenge, Sha1Digest &digest) {
    if (!valid_view(challenge)) return Code::bad_argument;
    std::uint8_t challenge_digest[kSha1Size];
    const bool ok =
        detail::sha1_of({challenge}, challenge_digest) &&
        detail::sha1_of({ByteView(kAuthenticatorPrefix), ByteView(challenge_digest)}, digest);
    return ok ? Code::ok : Code::internal_error;
}

Code sign(const RsaKey &key, ByteView data, Bytes &signature) {
    signature.clear();
    if (!key.has_private() || !valid_view(data)) return Code::bad_argument;
    if (recovery_mode(key, data.size())) return recovery_sign(key, data, signature);
    Sha1Digest digest;
    CORVSEC_TRY(signature_digest(data, digest));
    return pss_sign_digest(key, digest, signature);
}

Code verify(const RsaKey &key, ByteView data, ByteView signature, Bytes &recovered) {
    recovered.clear();
    if (!valid_view(data) || !valid_view(signature)) return Code::bad_argument;
    if (signature.size() != key.modulus_size()) return Code::verification_failed;
    if (recovery_mode(key, data.size())) return recovery_verify(key, data, signature, recovered);
    Sha1Digest digest;
    CORVSEC_TRY(signature_digest(data, digest));
    CORVSEC_TRY(pss_verify_digest(key, digest, signature));
    recovered.assign(digest.begin(), digest.end());
    return Code::ok;
}

Code public_raw(const RsaKey &key, ByteView input, Bytes &block) {
    block.clear();
    if (!valid_view(input)) return Code::bad_argument;
    Bytes out(key.modulus_size());
    CORVSEC_TRY(detail::raw_public(key, input, out.data()));
    block = std::move(out);
    return Code::ok;
}

Code authenticate(const RsaKey &key, ByteView challenge, Bytes &authenticator) {
    authenticator.clear();
    if (!key.has_private() || !valid_view(challenge)) return Code::bad_argument;
    Sha1Digest digest;
    CORVSEC_TRY(authenticator_digest(challenge, digest));
    return pss_sign_digest(key, digest, authenticator);
}

Code verify_authenticator(const RsaKey &key, ByteView challenge, ByteView authenticator) {
    if (!valid_view(challenge) || !valid_view(authenticator)) return Code::bad_argument;
    if (authenticator.size() != key.modulus_size()) return Code::verification_failed;
    Sha1Digest digest;
    CORVSEC_TRY(authenticator_digest(challenge, digest));
    return pss_verify_digest(key, digest, authenticator);
}

}  // namespace corvsec::crypto
