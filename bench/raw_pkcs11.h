// The token baseline of the thread benchmarks: the PKCS#11 module that the
// library has already loaded, called directly, one session per thread. The
// token's login belongs to the whole process, so a session opened after the
// library presented the PIN may use the private keys at once.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvsec::bench::raw {

class TokenModule {
public:
    // The module loaded in this process whose file name contains `file_part`
    // (e.g. "softhsm2"), and the slot of the token labelled `label`.
    TokenModule(const std::string &file_part, const std::string &label);

    class Session {
    public:
        // A fresh session with the handles of private keys 0 and 1
        // (CKA_ID 0 and 1).
        explicit Session(const TokenModule &module);
        ~Session();
        Session(const Session &) = delete;
        Session &operator=(const Session &) = delete;

        // CKM_RSA_PKCS signature with key 0; k bytes to `out`.
        void sign_pkcs1(const std::uint8_t *data, std::size_t size, std::uint8_t *out);
        // CKM_RSA_PKCS_PSS (SHA-1, MGF1 SHA-1, salt 20) over a digest, key 0.
        void sign_pss(const std::uint8_t digest[20], std::uint8_t *out);
        // CKM_RSA_PKCS decryption of a k-byte envelope with key 1.
        std::size_t decrypt_pkcs1(const std::uint8_t *in, std::size_t size, std::uint8_t *out);

    private:
        CK_OBJECT_HANDLE key(std::uint8_t id) const;

        CK_FUNCTION_LIST *f_;
        CK_SESSION_HANDLE session_ = 0;
        CK_OBJECT_HANDLE key0_ = 0, key1_ = 0;
    };

private:
    CK_FUNCTION_LIST *functions_ = nullptr;
    CK_SLOT_ID slot_ = 0;
};

}  // namespace corvsec::bench::raw
