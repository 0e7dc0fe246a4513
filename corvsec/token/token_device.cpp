// The token device. Private keys never leave the token: signatures,
// authenticators and envelopes are made with C_Sign and C_Decrypt in the same
// formats as the disk device's (crypto/rsa.h), so a verifier cannot tell the
// two apart:
//   - data of at most k - 11 bytes: CKM_RSA_PKCS over the raw data (a type-1
//     block, the same bytes the disk device makes);
//   - longer data and authenticators: CKM_RSA_PKCS_PSS (SHA-1, MGF1 SHA-1,
//     20-byte salt) over the digest crypto::signature_digest() or
//     crypto::authenticator_digest() gives;
//   - envelopes: CKM_RSA_PKCS decryption.
// The token keeps its own try counter; the library keeps none.
//
// Once the module reports the token removed or the session lost, every
// operation answers token_removed without calling it again; the next OP_DEV
// drops this device and opens the token anew.
#include "token/token_device.h"

#include <algorithm>
#include <array>

#include "device/accreditation.h"
#include "token/pkcs11_module.h"
#include "token/token_objects.h"
#include "token/token_sign.h"

namespace corvsec::token {
namespace {

enum Need : std::size_t { sign_pkcs1, decrypt_pkcs1, sign_pss, need_count };

class TokenDevice final : public device::Device {
public:
    TokenDevice(std::unique_ptr<Module> module, CK_SLOT_ID slot, std::unique_ptr<Session> session,
                TokenIdentity identity)
        : module_(std::move(module)), slot_(slot), session_(std::move(session)),
          identity_(std::move(identity)) {
        static_assert(std::size(kDeviceMechanisms) == need_count);
        for (std::size_t i = 0; i < need_count; ++i)
            offered_[i] = offers(*module_, slot_, kDeviceMechanisms[i], device::key_bits(profile()));
    }

    ~TokenDevice() override {
        // Closing the session ends its login; then the module is finalized.
        session_.reset();
    }

    device::Profile profile() const override { return identity_.record.profile; }

    Code status(device::DeviceStatus &out) override {
        CORVSEC_TRY(usable());
        CK_TOKEN_INFO info{};
        CORVSEC_TRY(track_loss(code_of(module_->functions().C_GetTokenInfo(slot_, &info))));
        out.profile = profile();
        out.blocked = (info.flags & CKF_USER_PIN_LOCKED) != 0;
        out.tries_left = out.blocked                              ? 0
                         : (info.flags & CKF_USER_PIN_FINAL_TRY) ? 1
                                                                  : device::kTriesUnknown;
        out.code_presented = logged_in_;
        out.token = true;
        out.tries_count_low = (info.flags & CKF_USER_PIN_COUNT_LOW) != 0;
        return Code::ok;
    }

    Code accreditation(int number, Bytes &out) override {
        CORVSEC_TRY(usable());
        for (const auto &[n, bytes] : identity_.accreditations)
            if (n == number) {
                out = bytes;
                return Code::ok;
            }
        return Code::no_such_key;
    }

    Code check_accreditation(ByteView accreditation) override {
        CORVSEC_TRY(usable());
        return device::check_accreditation_bytes(*identity_.authority, profile(), accreditation);
    }

    Code escrow_info(Bytes &out) override {
        CORVSEC_TRY(usable());
        out = identity_.escrow_info;
        return Code::ok;
    }

    Code escrow_public_field(Bytes &out) override {
        CORVSEC_TRY(usable());
        out = identity_.escrow_field;
        return Code::ok;
    }

    Code present_code(ByteView code, int &tries_left) override {
        const Code outcome = log_in(code);
        // What the token tells of its PIN counter now.
        device::DeviceStatus now;
        tries_left = status(now) == Code::ok ? now.tries_left : 0;
        return outcome;
    }

    void forget_code() override {
        if (logged_in_ && !lost_) session_->logout();
        logged_in_ = false;
        keys_.fill(CK_INVALID_HANDLE);
    }

    Code sign(int number, ByteView data, Bytes &signature) override {
        signature.clear();
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        CORVSEC_TRY(private_key(number, key));
        const std::size_t k = device::modulus_size(profile());
        CORVSEC_TRY(require(scheme_for(k, data.size()) == SignScheme::pkcs1 ? sign_pkcs1 : sign_pss));
        return track_loss(sign_message_on_token(*session_, key, k, data, signature));
    }

    Code authenticate(int number, ByteView challenge, Bytes &authenticator) override {
        authenticator.clear();
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        CORVSEC_TRY(private_key(number, key));
        crypto::Sha1Digest digest;
        CORVSEC_TRY(crypto::authenticator_digest(challenge, digest));
        CORVSEC_TRY(require(sign_pss));
        return track_loss(sign_on_token(*session_, SignScheme::pss, key, device::modulus_size(profile()), digest,
                                  authenticator));
    }

    Code open_envelope(int number, ByteView envelope, SecretBytes &block,
                       SecretBytes &material) override {
        block.clear();
        material.clear();
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        CORVSEC_TRY(private_key(number, key));
        const std::size_t k = device::modulus_size(profile());
        if (envelope.size() != k) return Code::bad_format;
        CORVSEC_TRY(require(decrypt_pkcs1));
        CK_FUNCTION_LIST &f = session_->functions();
        CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
        CORVSEC_TRY(track_loss(code_of(f.C_DecryptInit(session_->handle(), &mechanism, key))));
        SecretBytes out(k);
        CK_ULONG length = out.size();
        const CK_RV rv = f.C_Decrypt(session_->handle(), const_cast<CK_BYTE *>(envelope.data()),
                                     envelope.size(), out.data(), &length);
        if (rv != CKR_OK) return track_loss(decrypt_code(rv));
        // A PKCS#1 v1.5 block holds 11 bytes of padding at least.
        if (length == 0 || length + 11 > k) return Code::bad_format;
        out.resize(length);
        // The token hands out the material, not its padding: the block reads
        // 00 02, zeros, then the material at its end.
        block.assign(k, 0);
        block[1] = 0x02;
        std::copy(out.begin(), out.end(), block.end() - static_cast<std::ptrdiff_t>(length));
        material = std::move(out);
        return Code::ok;
    }

private:
    // Logs in and finds the checked private keys; logged out again when
    // they are not the device's.
    Code log_in(ByteView code) {
        CORVSEC_TRY(usable());
        forget_code();
        CORVSEC_TRY(track_loss(session_->login(code)));
        std::array<CK_OBJECT_HANDLE, std::size(device::kKeyPairNumbers)> keys{};
        if (const Code found = find_checked_keys(keys); found != Code::ok) {
            session_->logout();
            return track_loss(found);
        }
        keys_ = keys;
        logged_in_ = true;
        return Code::ok;
    }

    Code usable() const { return lost_ ? Code::token_removed : Code::ok; }

    // Passes `code` on; a lost token is remembered, so that nothing more is
    // asked of it.
    Code track_loss(Code code) {
        if (code == Code::token_removed) {
            lost_ = true;
            logged_in_ = false;
        }
        return code;
    }

    // Modules report a padding fault in many ways; all of them mean the
    // envelope does not open.
    static Code decrypt_code(CK_RV rv) {
        const Code code = code_of(rv);
        if (code == Code::token_failure && (rv == CKR_GENERAL_ERROR || rv == CKR_FUNCTION_FAILED ||
                                            rv == CKR_DATA_INVALID || rv == CKR_DATA_LEN_RANGE))
            return Code::bad_format;
        return code;
    }

    Code private_key(int number, CK_OBJECT_HANDLE &key) {
        const int pair = device::key_pair_of_accreditation(number);
        if (pair < 0) return Code::no_such_key;
        CORVSEC_TRY(usable());
        if (!logged_in_) return Code::code_not_presented;
        key = keys_[static_cast<std::size_t>(pair)];
        return Code::ok;
    }

    // The private keys of the logged-in user: they must be the ones the
    // accreditations certify, and key pair 0 must have sealed this authority
    // and escrow key.
    Code find_checked_keys(std::array<CK_OBJECT_HANDLE, std::size(device::kKeyPairNumbers)> &keys) {
        for (int pair : device::kKeyPairNumbers)
            CORVSEC_TRY(find_key(*session_, CKO_PRIVATE_KEY, pair, keys[static_cast<std::size_t>(pair)]));
        for (const auto &[number, accreditation] : identity_.accreditations) {
            Bytes field;
            const auto pair = static_cast<std::size_t>(device::key_pair_of_accreditation(number));
            CORVSEC_TRY(public_field_of_key(*session_, keys[pair], field));
            const ByteView certified = device::accreditation_field(profile(), accreditation);
            if (!std::equal(field.begin(), field.end(), certified.begin(), certified.end()))
                return Code::store_corrupt;
        }
        return check_identity_seal();
    }

    Code check_identity_seal() const {
        Bytes accreditation0;
        for (const auto &[number, bytes] : identity_.accreditations)
            if (number == 0) accreditation0 = bytes;
        std::unique_ptr<crypto::RsaKey> pair0;
        if (crypto::RsaKey::from_public_field(device::accreditation_field(profile(), accreditation0), pair0) !=
            Code::ok)
            return Code::store_corrupt;
        Bytes recovered;
        return crypto::verify(*pair0, identity_message(identity_), identity_.identity_seal, recovered) == Code::ok
                   ? Code::ok
                   : Code::store_corrupt;
    }

    Code require(Need need) const { return offered_[need] ? Code::ok : Code::mechanism_missing; }

    std::unique_ptr<Module> module_;
    CK_SLOT_ID slot_;
    std::unique_ptr<Session> session_;
    TokenIdentity identity_;
    std::array<bool, need_count> offered_{};
    std::array<CK_OBJECT_HANDLE, std::size(device::kKeyPairNumbers)> keys_{};
    bool logged_in_ = false;
    bool lost_ = false;
};

}  // namespace

Code open_token_device(const DeviceEntry &entry, std::unique_ptr<device::Device> &out) {
    std::unique_ptr<Module> module;
    CORVSEC_TRY(Module::load(entry.module, ModuleUse::device, module));
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info{};
    CORVSEC_TRY(find_token(*module, entry, slot, info));
    std::unique_ptr<Session> session;
    CORVSEC_TRY(Session::open(*module, slot, false, session));
    TokenIdentity identity;
    CORVSEC_TRY(read_identity(*session, identity));
    out = std::make_unique<TokenDevice>(std::move(module), slot, std::move(session),
                                        std::move(identity));
    return Code::ok;
}

Code open_named_device(std::string_view name, std::unique_ptr<device::Device> &out) {
    DeviceEntry entry;
    CORVSEC_TRY(find_device_entry(name, entry));
    return open_token_device(entry, out);
}

}  // namespace corvsec::token
