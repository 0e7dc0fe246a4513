/*
 * Signs and decrypts with RSA keys known only by their handle, using one PKCS#11 init call and one
 * operation per request on the caller's session. sign_message_on_token asks scheme_for whether the
 * data goes in raw or as a digest, then hands it to sign_on_token; decrypt_on_token stands apart.
 * Both workers clear their output first and fill it at the very end, so a failed call leaves it
 * empty.
 */
#include "token/token_sign.h"

namespace corvsec::token {

SignScheme scheme_for(std::size_t modulus_size, std::size_t size) {
    return crypto::signs_with_recovery(modulus_size, size) ? SignScheme::pkcs1 : SignScheme::pss;
}

Code sign_on_token(Session &session, SignScheme scheme, CK_OBJECT_HANDLE key,
                   std::size_t modulus_size, ByteView input, Bytes &signature) {
    signature.clear();
    // The PSS mechanism points at this struct, so it must live until C_SignInit has run; declared
    // inside the choice below, it would leave a dangling pointer.
    CK_RSA_PKCS_PSS_PARAMS parameters{CKM_SHA_1, CKG_MGF1_SHA1, crypto::kPssSaltSize};
    CK_MECHANISM mechanism = scheme == SignScheme::pkcs1
                                 ? CK_MECHANISM{CKM_RSA_PKCS, nullptr, 0}
                                 : CK_MECHANISM{CKM_RSA_PKCS_PSS, &parameters, sizeof parameters};
    CK_FUNCTION_LIST &f = session.functions();
    CORVSEC_TRY(CORVSEC_CKR(f.C_SignInit(session.handle(), &mechanism, key), "C_SignInit refused the private key"));
    Bytes out(modulus_size);
    // Goes in as the room in the buffer and comes back as the bytes written.
    CK_ULONG length = out.size();
    // Data of length 0 still needs a valid pointer.
    static CK_BYTE nothing = 0;
    CK_BYTE *data = input.empty() ? &nothing : const_cast<CK_BYTE *>(input.data());
    CORVSEC_TRY(CORVSEC_CKR(f.C_Sign(session.handle(), data, input.size(), out.data(), &length), "C_Sign failed"));
    if (length != modulus_size) return CORVSEC_FAIL(Code::token_failure, "C_Sign returned a signature of the wrong size");
    signature = std::move(out);
    return Code::ok;
}

Code decrypt_on_token(Session &session, CK_OBJECT_HANDLE key, std::size_t modulus_size, ByteView envelope,
                      SecretBytes &material) {
    material.clear();
    CK_FUNCTION_LIST &f = session.functions();
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    CORVSEC_TRY(CORVSEC_CKR(f.C_DecryptInit(session.handle(), &mechanism, key), "C_DecryptInit refused the private key"));
    SecretBytes out(modulus_size);
    CK_ULONG length = out.size();
    // The raw answer is kept because the Code alone cannot tell the four token_failure cases
    // below, reported as bad_format, from the others.
    const CK_RV rv = f.C_Decrypt(session.handle(), const_cast<CK_BYTE *>(envelope.data()), envelope.size(),
                                 out.data(), &length);
    const Code code = CORVSEC_CKR(rv, "C_Decrypt refused the envelope");
    if (code == Code::token_failure && (rv == CKR_GENERAL_ERROR || rv == CKR_FUNCTION_FAILED ||
                                        rv == CKR_DATA_INVALID || rv == CKR_DATA_LEN_RANGE))
        return Code::bad_format;
    CORVSEC_TRY(code);
    // A PKCS#1 v1.5 block holds 11 bytes of padding at least.
    if (length == 0 || length + 11 > modulus_size)
        return CORVSEC_FAIL(Code::bad_format, "C_Decrypt returned material of an impossible length");
    // With a 128-byte modulus at most 117 bytes get here (117 + 11 = 128); lengths of 118 or 0
    // have already failed.
    out.resize(length);
    material = std::move(out);
    return Code::ok;
}

Code sign_message_on_token(Session &session, CK_OBJECT_HANDLE key, std::size_t modulus_size,
                           ByteView data, Bytes &signature) {
    if (scheme_for(modulus_size, data.size()) == SignScheme::pkcs1)
        return sign_on_token(session, SignScheme::pkcs1, key, modulus_size, data, signature);
    // CKM_RSA_PKCS_PSS signs a finished digest, so the hashing has to be done here.
    crypto::Sha1Digest digest;
    CORVSEC_TRY(crypto::signature_digest(data, digest));
    return sign_on_token(session, SignScheme::pss, key, modulus_size, digest, signature);
}

}  // namespace corvsec::token
