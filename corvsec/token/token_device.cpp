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
// Operations run side by side, each on a session of its own from the
// device's pool (session_pool.h); logging in and out, and reading a private
// form's values, happen on the session the device was opened with, while no
// operation is in flight (the device session sees to that). Once the module
// reports the token removed or a session lost, on whichever session, every
// operation answers token_removed without calling it again; the next OP_DEV
// drops this device and opens the token anew.
//
// A token whose value objects are private (FORMAT.md) opens with only its
// key pairs' profile known: the accreditations, the escrow key and their
// checks wait for V_CODE, and until then the operations that need them
// answer code_not_presented.
#include "token/token_device.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "core/failure.h"
#include "device/accreditation.h"
#include "token/pkcs11_module.h"
#include "token/session_pool.h"
#include "token/token_objects.h"
#include "token/token_sign.h"

namespace corvsec::token {
namespace {

enum Need : std::size_t { sign_pkcs1, decrypt_pkcs1, sign_pss, need_count };

class TokenDevice final : public device::Device {
public:
    // `identity` is read and checked already unless `form` is private, when
    // only its profile is known.
    TokenDevice(std::unique_ptr<Module> module, CK_SLOT_ID slot, std::unique_ptr<Session> session, Form form,
                TokenIdentity identity)
        : module_(std::move(module)), slot_(slot), session_(std::move(session)),
          pool_(std::make_unique<SessionPool>(*module_, slot_)), form_(form), identity_(std::move(identity)),
          values_read_(!form_spec(form).is_private) {
        static_assert(std::size(kDeviceMechanisms) == need_count);
        // A key size outside the advertised range was tried when the token
        // was provisioned: the token's own answer decides.
        for (std::size_t i = 0; i < need_count; ++i)
            offered_[i] = offer_of(*module_, slot_, kDeviceMechanisms[i], device::key_bits(profile())) != Offer::absent;
    }

    ~TokenDevice() override {
        // Closing the sessions ends the login; then the module is finalized.
        pool_.reset();
        session_.reset();
    }

    device::Profile profile() const override { return identity_.record.profile; }

    Code status(device::DeviceStatus &out) override {
        CORVSEC_TRY(usable());
        CK_TOKEN_INFO info{};
        CORVSEC_TRY(track_loss(CORVSEC_CKR(module_->functions().C_GetTokenInfo(slot_, &info), "C_GetTokenInfo failed")));
        out.profile = profile();
        out.blocked = (info.flags & CKF_USER_PIN_LOCKED) != 0;
        out.tries_left = out.blocked                              ? 0
                         : (info.flags & CKF_USER_PIN_FINAL_TRY) ? 1
                                                                  : device::kTriesUnknown;
        out.code_presented = logged_in_ && !lost_.load();
        out.token = true;
        out.tries_count_low = (info.flags & CKF_USER_PIN_COUNT_LOW) != 0;
        return Code::ok;
    }

    Code accreditation(int number, Bytes &out) override {
        CORVSEC_TRY(values());
        for (const auto &[n, bytes] : identity_.accreditations)
            if (n == number) {
                out = bytes;
                return Code::ok;
            }
        return Code::no_such_key;
    }

    Code check_accreditation(ByteView accreditation) override {
        CORVSEC_TRY(values());
        return device::check_accreditation_bytes(*identity_.authority, profile(), accreditation);
    }

    Code escrow_info(Bytes &out) override {
        CORVSEC_TRY(values());
        out = identity_.escrow_info;
        return Code::ok;
    }

    Code escrow_public_field(Bytes &out) override {
        CORVSEC_TRY(values());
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
        if (logged_in_ && !lost_) (void)track_loss(session_->logout());
        logged_in_ = false;
        keys_.fill(CK_INVALID_HANDLE);
    }

    Code sign(int number, ByteView data, Bytes &signature) override {
        signature.clear();
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        CORVSEC_TRY(private_key(number, key));
        const std::size_t k = device::modulus_size(profile());
        CORVSEC_TRY(require(scheme_for(k, data.size()) == SignScheme::pkcs1 ? sign_pkcs1 : sign_pss));
        SessionPool::Lease lease;
        CORVSEC_TRY(operation_session(lease));
        return track_loss(sign_message_on_token(lease.session(), key, k, data, signature));
    }

    Code authenticate(int number, ByteView challenge, Bytes &authenticator) override {
        authenticator.clear();
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        CORVSEC_TRY(private_key(number, key));
        crypto::Sha1Digest digest;
        CORVSEC_TRY(crypto::authenticator_digest(challenge, digest));
        CORVSEC_TRY(require(sign_pss));
        SessionPool::Lease lease;
        CORVSEC_TRY(operation_session(lease));
        return track_loss(sign_on_token(lease.session(), SignScheme::pss, key, device::modulus_size(profile()),
                                        digest, authenticator));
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
        SecretBytes out;
        SessionPool::Lease lease;
        CORVSEC_TRY(operation_session(lease));
        CORVSEC_TRY(track_loss(decrypt_on_token(lease.session(), key, k, envelope, out)));
        const std::size_t length = out.size();
        // The token hands out the material, not its padding: the block reads
        // 00 02, zeros, then the material at its end.
        block.assign(k, 0);
        block[1] = 0x02;
        std::copy(out.begin(), out.end(), block.end() - static_cast<std::ptrdiff_t>(length));
        material = std::move(out);
        return Code::ok;
    }

private:
    // Logs in and finds the checked private keys (and reads the values a
    // private form holds); logged out again when they are not the device's.
    Code log_in(ByteView code) {
        CORVSEC_TRY(usable());
        forget_code();
        CORVSEC_TRY(track_loss(session_->login(code)));
        // Nothing of the device is used until its objects are checked; on
        // any fault the token is logged out again.
        TokenIdentity read;
        std::array<CK_OBJECT_HANDLE, std::size(device::kKeyPairNumbers)> keys{};
        Code found = values_read_ ? Code::ok : read_private_identity(read);
        if (found == Code::ok) found = find_checked_keys(values_read_ ? identity_ : read, keys);
        if (found != Code::ok) {
            if (track_loss(found) != Code::token_removed) (void)track_loss(session_->logout());
            return found;
        }
        if (!values_read_) {
            identity_ = std::move(read);
            values_read_ = true;
        }
        keys_ = keys;
        logged_in_ = true;
        return Code::ok;
    }

    Code usable() const {
        return lost_.load() ? CORVSEC_FAIL(Code::token_removed, "the token was lost earlier in this session") : Code::ok;
    }
    // The values a private form holds are read at V_CODE.
    Code values() const {
        CORVSEC_TRY(usable());
        return values_read_ ? Code::ok
                            : CORVSEC_FAIL(Code::code_not_presented, "the token's device objects are read after the code");
    }

    // The value objects of a private form, read once logged in; the profile
    // of the keys the device was opened with must be the record's.
    Code read_private_identity(TokenIdentity &read) {
        CORVSEC_TRY(read_identity(*session_, form_, read));
        if (read.record.profile != identity_.record.profile)
            return CORVSEC_FAIL(Code::store_corrupt, "the device record's profile is not its keys' size");
        return Code::ok;
    }

    // Remembers a lost token, so that nothing more is asked of it by any
    // operation.
    Code track_loss(Code code) {
        if (code == Code::token_removed) lost_.store(true);
        return code;
    }

    // A session of the pool for one operation.
    Code operation_session(SessionPool::Lease &lease) { return track_loss(pool_->take(lease)); }

    Code private_key(int number, CK_OBJECT_HANDLE &key) {
        const int pair = device::key_pair_of_accreditation(number);
        if (pair < 0) return Code::no_such_key;
        CORVSEC_TRY(usable());
        if (!logged_in_) return CORVSEC_FAIL(Code::code_not_presented, "a private-key operation before the code");
        key = keys_[static_cast<std::size_t>(pair)];
        return Code::ok;
    }

    // The private keys of the logged-in user: they must be the ones the
    // accreditations certify, and key pair 0 must have sealed this authority
    // and escrow key.
    Code find_checked_keys(const TokenIdentity &identity,
                           std::array<CK_OBJECT_HANDLE, std::size(device::kKeyPairNumbers)> &keys) const {
        for (int pair : device::kKeyPairNumbers)
            CORVSEC_TRY(find_key(*session_, CKO_PRIVATE_KEY, pair, keys[static_cast<std::size_t>(pair)]));
        for (const auto &[number, accreditation] : identity.accreditations) {
            Bytes field;
            const auto pair = static_cast<std::size_t>(device::key_pair_of_accreditation(number));
            CORVSEC_TRY(public_field_of_key(*session_, keys[pair], field));
            const ByteView certified = device::accreditation_field(profile(), accreditation);
            if (!std::equal(field.begin(), field.end(), certified.begin(), certified.end()))
                return CORVSEC_FAIL(Code::store_corrupt, "a private key is not the one its accreditation certifies");
        }
        return check_identity_seal(identity);
    }

    Code check_identity_seal(const TokenIdentity &identity) const {
        Bytes accreditation0;
        for (const auto &[number, bytes] : identity.accreditations)
            if (number == 0) accreditation0 = bytes;
        std::unique_ptr<crypto::RsaKey> pair0;
        if (crypto::RsaKey::from_public_field(device::accreditation_field(profile(), accreditation0), pair0) !=
            Code::ok)
            return CORVSEC_FAIL(Code::store_corrupt, "accreditation 0 holds no usable key");
        Bytes recovered;
        return crypto::verify(*pair0, identity_message(identity), identity.identity_seal, recovered) == Code::ok
                   ? Code::ok
                   : CORVSEC_FAIL(Code::store_corrupt, "the identity seal does not verify under key pair 0");
    }

    Code require(Need need) const {
        return offered_[need] ? Code::ok : CORVSEC_FAIL(Code::mechanism_missing, "the token lacks a mechanism the operation needs");
    }

    std::unique_ptr<Module> module_;
    CK_SLOT_ID slot_;
    std::unique_ptr<Session> session_;  // logs in and out, reads a private form's values
    std::unique_ptr<SessionPool> pool_;  // the operations' sessions
    Form form_;
    TokenIdentity identity_;
    bool values_read_;
    std::array<bool, need_count> offered_{};
    std::array<CK_OBJECT_HANDLE, std::size(device::kKeyPairNumbers)> keys_{};
    // Changed only while no operation is in flight, as are identity_ and
    // values_read_.
    bool logged_in_ = false;
    std::atomic<bool> lost_{false};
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
    Form form = Form::data;
    CORVSEC_TRY(find_device_form(*session, form));
    TokenIdentity identity;
    if (form_spec(form).is_private) CORVSEC_TRY(profile_of_keys(*session, identity.record.profile));
    else CORVSEC_TRY(read_identity(*session, form, identity));
    out = std::make_unique<TokenDevice>(std::move(module), slot, std::move(session), form, std::move(identity));
    return Code::ok;
}

Code open_named_device(std::string_view name, std::unique_ptr<device::Device> &out) {
    DeviceEntry entry;
    CORVSEC_TRY(find_device_entry(name, entry));
    return open_token_device(entry, out);
}

}  // namespace corvsec::token
