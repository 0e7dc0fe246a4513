// The C interface on a SoftHSMv2 token provisioned for each test: opening by
// device name, the code, every private-key operation checked with the
// public-key operations the console uses, and each way an open can fail.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "corvsec.h"
#include "device/profile.h"
#include "crypto/rsa.h"
#include "device/accreditation.h"
#include "support/console_expectations.h"
#include "support/soft_token.h"
#include "token/token_objects.h"
#include "token/token_admin.h"

namespace {

using corvsec::device::Profile;
using namespace corvsec::support;

// The status starts at 0xff so that a call that never writes it is not taken for a success. A
// failed open is expected to leave the handle at 0, the value the fixture reads as nothing open.
struct Opened {
    uint8_t status = 0xff;
    int32_t handle = 0;
    uint8_t context[CORVSEC_CONTEXT_SIZE] = {};
};

Opened open_device(const std::string &name) {
    Opened opened;
    OP_DEV(&opened.status, static_cast<int32_t>(name.size()), name.data(), &opened.handle,
           opened.context);
    return opened;
}

// V_CODE takes no handle: the code goes to the device opened last, so open_device must have
// succeeded before. The count of tries is received but not returned; tests that care about it read
// it through D_INTRO.
uint8_t present(const std::string &code) {
    uint8_t status = 0xff;
    int32_t tries = -2;
    V_CODE(&status, static_cast<int32_t>(code.size()), code.data(), &tries);
    return status;
}

// Owns the token and remembers the one device a test has open. A test stores the handle in
// opened_handle_ as soon as the open succeeds, so that TearDown closes the device even after a
// failed assertion, while the token's folder and environment still exist.
class TokenDevice : public ::testing::Test {
protected:
    void SetUp() override {
        if (!soft_tokens_available()) GTEST_SKIP() << "softhsm2-util is not installed";
        token_ = std::make_unique<SoftToken>();
    }
    void TearDown() override {
        if (opened_handle_ != 0) close_opened();
    }

    // CL_DEV on the device this test opened; its code.
    uint8_t close_opened() {
        uint8_t status = 0xff;
        int32_t handle = opened_handle_;
        CL_DEV(&status, &handle);
        // Cleared whatever CL_DEV answered, so that TearDown does not close the same handle a
        // second time.
        opened_handle_ = 0;
        return status;
    }

    void provision(Profile profile) {
        std::string detail;
        ASSERT_EQ(token_->provision(profile, detail), CORVSEC_OK) << detail;
    }
    // Provisions through a named module, so that the objects are created under the rules that
    // module applies and not under SoftHSMv2's own behaviour.
    void provision_through(Profile profile, const std::string &module) {
        std::string detail;
        ASSERT_EQ(token_->provision(profile, detail, module), CORVSEC_OK) << detail;
    }

    void open_and_unlock() {
        const Opened opened = open_device(kDeviceName);
        ASSERT_EQ(opened.status, CORVSEC_OK);
        // Stored before the code is presented: if the code is refused, the assertion below leaves
        // the helper and TearDown still closes the device.
        opened_handle_ = opened.handle;
        ASSERT_EQ(present(kUserPin), CORVSEC_OK);
    }

    // The public-key field inside accreditation `number`.
    std::string field_of(int number, int32_t &field_length) {
        uint8_t status = 0xff;
        int32_t length = 0;
        uint8_t accreditation[CORVSEC_MAX_ACCREDITATION_SIZE];
        L_ACCR(&status, number, &length, accreditation);
        EXPECT_EQ(status, CORVSEC_OK);
        // The accreditation's length tells the profile: 168 bytes hold a 66-byte field, the
        // long-key form a 132-byte one. The field starts at offset 37 in both.
        field_length = length == 168 ? 66 : 132;
        return std::string(reinterpret_cast<char *>(accreditation) + 37, field_length);
    }

    std::unique_ptr<SoftToken> token_;
    int32_t opened_handle_ = 0;
};

// A session of the test's own on the token, through SoftHSMv2 itself.
struct TokenSession {
    // Declared before the session so that it is destroyed after it; the session works through this
    // module's functions until its end.
    std::unique_ptr<corvsec::token::Module> module;
    std::unique_ptr<corvsec::token::Session> session;
    void open(bool read_write = true) {
        namespace token = corvsec::token;
        // The entry is built here and not read from the devices file, so this session bypasses a
        // fault module that the file may name.
        const token::DeviceEntry entry{kDeviceName, "softhsm2", kTokenLabel, "", 0};
        ASSERT_EQ(token::Module::load(entry.module, token::ModuleUse::provisioning, module), corvsec::Code::ok);
        CK_SLOT_ID slot = 0;
        CK_TOKEN_INFO info{};
        ASSERT_EQ(token::find_token(*module, entry, slot, info), corvsec::Code::ok);
        ASSERT_EQ(token::Session::open(*module, slot, read_write, session), corvsec::Code::ok);
    }
    void open_logged_in() {
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_EQ(session->login(view(kUserPin)), corvsec::Code::ok);
    }
};

// Whether this process is logged in to the token, read through a session of
// another module instance: the login belongs to the whole application.
bool logged_in_elsewhere() {
    TokenSession observer;
    observer.open(false);
    // Starts as true so that a query that fails without writing it cannot pass a check that
    // expects the token to be logged out.
    bool logged_in = true;
    EXPECT_EQ(observer.session->user_logged_in(logged_in), corvsec::Code::ok);
    return logged_in;
}

class TokenDeviceProfiles : public TokenDevice, public ::testing::WithParamInterface<Profile> {};

// Takes every key through signing, authentication and key unwrapping. The private half runs on the
// token, and the result is checked with the public-key field taken from that key's accreditation,
// so a mismatch between key and accreditation fails here too.
TEST_P(TokenDeviceProfiles, PrivateKeyOperationsCheckWithThePublicKeys) {
    ASSERT_NO_FATAL_FAILURE(provision(GetParam()));
    ASSERT_NO_FATAL_FAILURE(open_and_unlock());
    // The modulus size in bytes, which is also the length of a signature and of an envelope: 64
    // for a 512-bit key, 128 for a 1024-bit key.
    const std::size_t k = GetParam() == Profile::short_key ? 64 : 128;

    // Key number 9 is valid beside the pairs 0 to 2. The numbers are not a plain range: 3 is
    // refused in a later test.
    for (int number : {0, 1, 2, 9}) {
        SCOPED_TRACE("key " + std::to_string(number));
        int32_t field_length = 0;
        const std::string field = field_of(number, field_length);
        uint8_t status = 0xff;
        uint8_t accreditation[CORVSEC_MAX_ACCREDITATION_SIZE];
        int32_t length = 0;
        L_ACCR(&status, number, &length, accreditation);
        // The status read here is D_ACCR's; field_of has already checked that the same
        // accreditation can be loaded.
        D_ACCR(&status, length, accreditation);
        EXPECT_EQ(status, CORVSEC_OK);

        // Short data: message recovery; long data: PSS.
        for (std::size_t size : {std::size_t{20}, k - 11, k - 10, std::size_t{1000}}) {
            SCOPED_TRACE("data of " + std::to_string(size));
            std::string data(size, 'a');
            // Varies from byte to byte (1, 8, 15 and so on), so that data cut short or shifted
            // would not look the same.
            for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 1);
            uint8_t signature[CORVSEC_MAX_SIGNATURE_SIZE];
            int32_t signature_length = 0;
            D_SIGN(&status, number, static_cast<int32_t>(size),
                   reinterpret_cast<const uint8_t *>(data.data()), &signature_length, signature);
            ASSERT_EQ(status, CORVSEC_OK);
            EXPECT_EQ(signature_length, static_cast<int32_t>(k));
            uint8_t recovered[CORVSEC_MAX_RECOVERED_SIZE];
            int32_t recovered_length = 0;
            V_SIGN(&status, field_length, reinterpret_cast<const uint8_t *>(field.data()),
                   static_cast<int32_t>(size), reinterpret_cast<const uint8_t *>(data.data()),
                   signature_length, signature, &recovered_length, recovered);
            EXPECT_EQ(status, CORVSEC_OK);
        }

        const uint8_t challenge[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        uint8_t authenticator[CORVSEC_MAX_AUTHENTICATOR_SIZE];
        int32_t authenticator_length = 0;
        D_AUTH(&status, number, sizeof challenge, challenge, &authenticator_length, authenticator);
        ASSERT_EQ(status, CORVSEC_OK);
        DV_AUTH(&status, field_length, reinterpret_cast<const uint8_t *>(field.data()),
                sizeof challenge, challenge, authenticator_length, authenticator);
        EXPECT_EQ(status, CORVSEC_OK);

        uint8_t key[16];
        uint8_t envelope[CORVSEC_MAX_ENVELOPE_SIZE];
        int32_t envelope_length = 0;
        // D_K1 needs only the public field: it makes a key, hands it out in clear and seals it in
        // the envelope that the private key must open below.
        D_K1(&status, field_length, reinterpret_cast<const uint8_t *>(field.data()), 1, 8, 8, key,
             &envelope_length, envelope);
        ASSERT_EQ(status, CORVSEC_OK);
        uint8_t unwrapped[CORVSEC_MAX_ENVELOPE_SIZE];
        int32_t unwrapped_length = 0;
        A_K1(&status, number, static_cast<int32_t>(k), envelope, &unwrapped_length, unwrapped);
        ASSERT_EQ(status, CORVSEC_OK);
        EXPECT_EQ(unwrapped_length, 16);
        EXPECT_EQ(std::memcmp(unwrapped, key, 16), 0);
        // A_K1 returns the 16-byte key alone, while A_K2 returns the whole decrypted block, with
        // the key in its last 16 bytes: from offset 48 when k is 64, from 112 when k is 128.
        A_K2(&status, number, static_cast<int32_t>(k), envelope, &unwrapped_length, unwrapped);
        ASSERT_EQ(status, CORVSEC_OK);
        EXPECT_EQ(unwrapped_length, static_cast<int32_t>(k));
        EXPECT_EQ(std::memcmp(unwrapped + k - 16, key, 16), 0);
        // A damaged envelope does not open.
        envelope[k / 2] ^= 0x40;
        A_K1(&status, number, static_cast<int32_t>(k), envelope, &unwrapped_length, unwrapped);
        EXPECT_NE(status, CORVSEC_OK);
        EXPECT_EQ(unwrapped_length, 0);
    }

    uint8_t info[CORVSEC_ESCROW_INFO_SIZE];
    uint8_t escrow[CORVSEC_ESCROW_KEY_SIZE];
    int32_t escrow_length = 0;
    uint8_t status = 0xff;
    // The escrow key belongs to the device and not to a key number, so it is read once, outside
    // the loop.
    L_CLESEQ(&status, info, &escrow_length, escrow);
    EXPECT_EQ(status, CORVSEC_OK);
    EXPECT_EQ(escrow_length, CORVSEC_ESCROW_KEY_SIZE);
}

INSTANTIATE_TEST_SUITE_P(BothProfiles, TokenDeviceProfiles,
                         ::testing::Values(Profile::short_key, Profile::long_key),
                         corvsec::e2e::profile_name);

// After each step the login is read back through a session of another
// module instance: the token is logged in exactly while the device holds
// the code.
TEST_F(TokenDevice, TheTokensCodeGatesThePrivateKeys) {
    ASSERT_NO_FATAL_FAILURE(provision(Profile::short_key));
    const Opened opened = open_device(kDeviceName);
    ASSERT_EQ(opened.status, CORVSEC_OK);
    opened_handle_ = opened.handle;
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t signature[CORVSEC_MAX_SIGNATURE_SIZE];
    // Starts at a value no signature here has, so that the 0 checked after the refusal must have
    // been written by D_SIGN.
    int32_t length = 99;
    uint8_t status = 0xff;

    EXPECT_FALSE(logged_in_elsewhere());
    D_SIGN(&status, 0, sizeof data, data, &length, signature);
    EXPECT_EQ(status, CORVSEC_CODE_NOT_PRESENTED);
    EXPECT_EQ(length, 0);
    // A wrong code on a locked device must not leave a login behind, and D_SIGN must still answer
    // that no code was presented.
    EXPECT_EQ(present("9999"), CORVSEC_WRONG_CODE);
    EXPECT_FALSE(logged_in_elsewhere());
    D_SIGN(&status, 0, sizeof data, data, &length, signature);
    EXPECT_EQ(status, CORVSEC_CODE_NOT_PRESENTED);
    ASSERT_EQ(present(kUserPin), CORVSEC_OK);
    EXPECT_TRUE(logged_in_elsewhere());
    D_SIGN(&status, 0, sizeof data, data, &length, signature);
    EXPECT_EQ(status, CORVSEC_OK);
    // A wrong code after a right one locks the device again.
    EXPECT_EQ(present("9999"), CORVSEC_WRONG_CODE);
    EXPECT_FALSE(logged_in_elsewhere());
    D_SIGN(&status, 0, sizeof data, data, &length, signature);
    EXPECT_EQ(status, CORVSEC_CODE_NOT_PRESENTED);
    ASSERT_EQ(present(kUserPin), CORVSEC_OK);
    EXPECT_TRUE(logged_in_elsewhere());
    // D_RET drops the code but keeps the device open: the same handle takes the PIN again a few
    // lines below.
    D_RET(&status);
    EXPECT_EQ(status, CORVSEC_OK);
    EXPECT_FALSE(logged_in_elsewhere()) << "D_RET logs the token out";
    D_SIGN(&status, 0, sizeof data, data, &length, signature);
    EXPECT_EQ(status, CORVSEC_CODE_NOT_PRESENTED);
    // The key number is checked before the code: key 3 is reported as unknown although the device
    // is locked at this point.
    D_SIGN(&status, 3, sizeof data, data, &length, signature);
    EXPECT_EQ(status, CORVSEC_NO_SUCH_KEY);
    // Unlocks once more so that CL_DEV has a login to end; otherwise the check after it would
    // prove nothing.
    ASSERT_EQ(present(kUserPin), CORVSEC_OK);
    ASSERT_EQ(close_opened(), CORVSEC_OK);
    EXPECT_FALSE(logged_in_elsewhere()) << "CL_DEV ends the login";

    // Opens the device afresh, because the fields checked below describe a device to which no code
    // has been presented.
    const Opened again = open_device(kDeviceName);
    ASSERT_EQ(again.status, CORVSEC_OK);
    opened_handle_ = again.handle;
    uint8_t info[CORVSEC_INTRO_INFO_SIZE];
    int32_t value = 0;
    uint8_t context[CORVSEC_CONTEXT_SIZE];
    std::memcpy(context, again.context, sizeof context);
    D_INTRO(&status, info, &value, context);
    EXPECT_EQ(status, CORVSEC_OK);
    EXPECT_EQ(info[9], 1);     // short-key profile
    EXPECT_EQ(value, -1);      // a token does not tell its tries
    EXPECT_EQ(info[10], 255);
    EXPECT_EQ(info[11], 4);    // a token, no code presented
}

// A private key replaced on the token by another with the same label and
// id (anyone with the PIN can do it): the code is refused, for the key pair
// that seals the identity and for those only their accreditations certify.
TEST_F(TokenDevice, AReplacedPrivateKeyRefusesTheCode) {
    namespace token = corvsec::token;
    for (int pair : {0, 1, 2}) {
        SCOPED_TRACE("key pair " + std::to_string(pair));
        // The old token must be gone before the new one is built. With a plain assignment the new
        // constructor would run first, and the old token's destructor would then put back its
        // saved environment over the new settings.
        token_.reset();
        token_ = std::make_unique<SoftToken>();
        ASSERT_NO_FATAL_FAILURE(provision(Profile::short_key));
        {
            // The block ends this session before the device is opened, so the library meets the
            // changed token without a session of the test's beside it.
            TokenSession on_token;
            ASSERT_NO_FATAL_FAILURE(on_token.open_logged_in());
            token::Session &session = *on_token.session;
            CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
            ASSERT_EQ(token::find_key(session, CKO_PRIVATE_KEY, pair, key), corvsec::Code::ok);
            // Only the private key goes. The accreditations stay as provisioned and still certify
            // the public half of the destroyed key.
            ASSERT_EQ(session.destroy(key), corvsec::Code::ok);
            CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
            CK_KEY_TYPE rsa = CKK_RSA;
            CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
            // The same size as a short-key pair, so the new key differs in its value and not in
            // its length.
            CK_ULONG bits = 512;
            CK_BYTE exponent[] = {0x01, 0x00, 0x01};
            CK_BYTE id = static_cast<CK_BYTE>(pair);
            std::string label = token::key_label(pair);
            // The public half is a session object and disappears with the session; only the
            // private key, marked CKA_TOKEN, stays on the token.
            CK_ATTRIBUTE public_template[] = {{CKA_TOKEN, &no, sizeof no},
                                              {CKA_MODULUS_BITS, &bits, sizeof bits},
                                              {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
            CK_ATTRIBUTE private_template[] = {{CKA_CLASS, &private_class, sizeof private_class},
                                               {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                               {CKA_TOKEN, &yes, sizeof yes},
                                               {CKA_PRIVATE, &yes, sizeof yes},
                                               {CKA_SIGN, &yes, sizeof yes},
                                               {CKA_DECRYPT, &yes, sizeof yes},
                                               {CKA_ID, &id, sizeof id},
                                               {CKA_LABEL, label.data(), label.size()}};
            CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
            CK_OBJECT_HANDLE made_public = 0, made_private = 0;
            ASSERT_EQ(session.functions().C_GenerateKeyPair(session.handle(), &mechanism, public_template,
                                                            std::size(public_template), private_template,
                                                            std::size(private_template), &made_public,
                                                            &made_private),
                      CKR_OK);
            // The login is shared by the whole process, so it is ended explicitly before the
            // library opens the token.
            ASSERT_EQ(session.logout(), corvsec::Code::ok);
        }
        const Opened opened = open_device(kDeviceName);
        // Opening succeeds because the private keys cannot be seen before the login. The exchange
        // can only come to light once the PIN is given.
        ASSERT_EQ(opened.status, CORVSEC_OK);
        opened_handle_ = opened.handle;
        // The PIN itself is right, so the answer is a corrupt store and not a wrong code, and the
        // login it caused must be undone.
        EXPECT_EQ(present(kUserPin), CORVSEC_STORE_CORRUPT);
        EXPECT_FALSE(logged_in_elsewhere());
        const uint8_t data[8] = {};
        uint8_t signature[CORVSEC_MAX_SIGNATURE_SIZE];
        int32_t length = 0;
        uint8_t status = 0xff;
        D_SIGN(&status, pair, sizeof data, data, &length, signature);
        EXPECT_EQ(status, CORVSEC_CODE_NOT_PRESENTED);
        // Closes the device while its token still exists, since the next round starts by
        // destroying the token.
        close_opened();
    }
}

// Walks through the causes of a failed open, from the devices file by way of the module to the
// token. The token is never provisioned in this test, which the last case relies on.
TEST_F(TokenDevice, OpeningFailsWithTheCodeOfItsCause) {
    struct Case {
        const char *what;
        std::string devices;
        std::string name;
        int code;
    };
    const std::string module = "module = softhsm2\n";
    const Case cases[] = {
        {"name in no entry", "[OTHER]\n" + module + "token = corvsec-test\n", kDeviceName,
         CORVSEC_UNKNOWN_DEVICE},
        {"malformed file", "[CARD]\nmodule softhsm2\n", kDeviceName, CORVSEC_DEVICES_FILE_INVALID},
        {"entry without token", "[CARD]\n" + module, kDeviceName, CORVSEC_DEVICES_FILE_INVALID},
        {"module file absent", "[CARD]\nmodule = /nonexistent/module.so\ntoken = corvsec-test\n",
         kDeviceName, CORVSEC_MODULE_NOT_LOADED},
        {"module name unknown", "[CARD]\nmodule = no-such-module\ntoken = corvsec-test\n",
         kDeviceName, CORVSEC_MODULE_NOT_LOADED},
        {"token label absent", "[CARD]\n" + module + "token = another-token\n", kDeviceName,
         CORVSEC_TOKEN_ABSENT},
        {"token serial absent", "[CARD]\n" + module + "serial = 0000\n", kDeviceName,
         CORVSEC_TOKEN_ABSENT},
        {"token not provisioned", "[CARD]\n" + module + "token = corvsec-test\n", kDeviceName,
         CORVSEC_NOT_PROVISIONED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The library finds this file through CORVSEC_DEVICES, which stays the same; only the
        // contents change from case to case.
        token_->write_devices(c.devices);
        const Opened opened = open_device(c.name);
        EXPECT_EQ(opened.status, c.code);
        EXPECT_EQ(opened.handle, 0);
    }
    // The disk device is not looked up in the devices file.
    token_->write_devices("[CARD]\nmodule softhsm2\n");
    ScopedEnvironment store("CORVSEC_STORE", (token_->root() / "no-store").string());
    EXPECT_EQ(open_device("DISK").status, CORVSEC_STORE_MISSING);
}

// Public objects can be replaced on many tokens without the PIN. An authority
// of the forger's own, certifying other keys or the token's own keys beside
// another escrow key, must not pass for the device's; nor an escrow key
// replaced alone. The checks hold in every form the objects take: on a token
// that refuses public data objects (the fault module's refuse-public rule)
// they are certificates, on one that refuses public certificates too they
// are private and read at V_CODE; after a refused code the token is logged
// out again.
TEST_F(TokenDevice, ReplacedObjectsAreRefusedInEveryForm) {
    namespace token = corvsec::token;
    using corvsec::Bytes;
    using corvsec::Code;
    // The first two replace the authority and everything it certifies, so the public objects agree
    // among themselves. The last replaces the escrow key only and leaves the device's own
    // authority and certificate in place.
    enum class Forgery { other_keys, own_keys_other_escrow, escrow_alone };
    struct FormCase {
        const char *rules;
        token::Form form;
    };
    // Each row refuses one more kind of public object, which pushes provisioning to the next form.
    // The form is named here so that the test can confirm which one was chosen.
    const FormCase forms[] = {
        {"", token::Form::data},
        // SoftHSMv2 refuses a certificate type of corvsec's own: X.509.
        {"refuse-public=CKO_DATA", token::Form::x509_certificate},
        {"refuse-public=CKO_DATA,CKO_CERTIFICATE", token::Form::private_data},
    };
    struct Case {
        const char *what;
        Forgery forgery;
        bool refused_at_open;  // where the values are public
    };
    // Only a lone escrow key contradicts the certificate beside it, which shows without the PIN.
    // The other two sets are consistent in themselves and can be told apart only with the token's
    // private keys.
    const Case cases[] = {
        {"an authority certifying other keys", Forgery::other_keys, false},
        {"an authority certifying the token's keys and another escrow key", Forgery::own_keys_other_escrow, false},
        {"another escrow key under the device's authority", Forgery::escrow_alone, true},
    };
    for (const FormCase &f : forms)
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + " / rules '" + f.rules + "'");
            token_.reset();  // its environment is put back before the next one's is set
            token_ = std::make_unique<SoftToken>(CORVFAULT_LIBRARY);
            // Set before provisioning, since the rules decide the form, and kept to the end of the
            // round, so that the library opens the token under the same refusals.
            ScopedEnvironment rules("CORVFAULT_RULES", std::string(f.rules));
            ASSERT_NO_FATAL_FAILURE(provision_through(Profile::short_key, CORVFAULT_LIBRARY));
            {
                // This session goes through SoftHSMv2 itself, so the rules do not apply to the
                // objects the test writes.
                TokenSession on_token;
                ASSERT_NO_FATAL_FAILURE(on_token.open_logged_in());
                token::Session &session = *on_token.session;
                token::TokenIdentity identity;
                // Reading the identity in the expected form proves that provisioning used it, and
                // supplies the genuine values that the forged set is built from.
                ASSERT_EQ(token::read_identity(session, f.form, identity), Code::ok) << "the form chosen";
                // Swaps one object for another of the same kind and form. Exactly one must be
                // found, or a genuine copy could stay beside the forged one. A failed assertion
                // leaves only the lambda, but the test is still marked as failed.
                const auto replace = [&](const token::TokenObject &object, const Bytes &value) {
                    std::vector<CK_OBJECT_HANDLE> found;
                    ASSERT_EQ(token::find_value_objects(session, f.form, object, found), Code::ok);
                    ASSERT_EQ(found.size(), 1u);
                    ASSERT_EQ(session.destroy(found[0]), Code::ok);
                    CK_OBJECT_HANDLE made = 0;
                    ASSERT_EQ(token::create_value_object(session, f.form, object, value, true, made), Code::ok);
                };
                std::unique_ptr<corvsec::crypto::RsaKey> authority, other, escrow;
                ASSERT_EQ(corvsec::crypto::RsaKey::generate(512, authority), Code::ok);
                ASSERT_EQ(corvsec::crypto::RsaKey::generate(512, other), Code::ok);
                ASSERT_EQ(corvsec::crypto::RsaKey::generate(1024, escrow), Code::ok);
                // When other keys are certified, the genuine escrow field is kept and written back
                // unchanged, so that the keys are the only difference; the other two forgeries put
                // a new escrow key in its place.
                Bytes escrow_field = identity.escrow_field;
                if (c.forgery != Forgery::other_keys) escrow_field = escrow->public_field();
                replace(token::kEscrowObject, escrow_field);
                if (c.forgery != Forgery::escrow_alone) {
                    replace(token::kAuthorityObject, authority->public_field());
                    // Reissues every accreditation under its own number and the token's own id,
                    // signed by the forged authority. The field inside is either a foreign key or
                    // the one copied from the genuine accreditation.
                    for (const auto &[number, real] : identity.accreditations) {
                        Bytes field = other->public_field();
                        if (c.forgery == Forgery::own_keys_other_escrow) {
                            const corvsec::ByteView inside =
                                corvsec::device::accreditation_field(Profile::short_key, real);
                            field.assign(inside.begin(), inside.end());
                        }
                        Bytes accreditation;
                        ASSERT_EQ(corvsec::device::make_accreditation(*authority, Profile::short_key,
                                                                      {number, field, identity.record.id, 1},
                                                                      accreditation),
                                  Code::ok);
                        replace(token::accreditation_object(number), accreditation);
                    }
                    Bytes certificate;
                    // Certifies whichever escrow field was written above, so that the forged
                    // authority, its accreditations and the escrow key fit together.
                    ASSERT_EQ(corvsec::device::make_escrow_certificate(*authority, Profile::short_key,
                                                                       identity.record.id, escrow_field, certificate),
                              Code::ok);
                    replace(token::kEscrowCertificateObject, certificate);
                }
                ASSERT_EQ(session.logout(), Code::ok);
            }
            // Private objects cannot be read before the login, so in that form even the lone
            // escrow key gets past the open and is refused at V_CODE.
            const bool values_public = f.form != token::Form::private_data;
            const Opened opened = open_device(kDeviceName);
            if (values_public && c.refused_at_open) {
                EXPECT_EQ(opened.status, CORVSEC_STORE_CORRUPT);
                EXPECT_EQ(opened.handle, 0);
                // The open failed and gave no handle, so there is nothing to unlock or close in
                // this round.
                continue;
            }
            ASSERT_EQ(opened.status, CORVSEC_OK);
            opened_handle_ = opened.handle;
            EXPECT_EQ(present(kUserPin), CORVSEC_STORE_CORRUPT);
            EXPECT_FALSE(logged_in_elsewhere()) << "the refused code leaves no login behind";
            const uint8_t data[8] = {};
            uint8_t signature[CORVSEC_MAX_SIGNATURE_SIZE];
            int32_t length = 0;
            uint8_t status = 0xff;
            D_SIGN(&status, 0, sizeof data, data, &length, signature);
            EXPECT_EQ(status, CORVSEC_CODE_NOT_PRESENTED);
            // Must come before the next round, which destroys the token this device is open on.
            close_opened();
        }
}

// A module this process already initialized is used as it is, and CL_DEV
// leaves it initialized for its other user.
TEST_F(TokenDevice, AModuleInitializedElsewhereIsUsedAndLeftInitialized) {
    namespace token = corvsec::token;
    ASSERT_NO_FATAL_FAILURE(provision(Profile::short_key));
    // Loaded before the device is opened, so that the library finds the module already initialized
    // and is not the one that did it.
    std::unique_ptr<token::Module> other_user;
    ASSERT_EQ(token::Module::load("softhsm2", token::ModuleUse::device, other_user), corvsec::Code::ok);
    ASSERT_NO_FATAL_FAILURE(open_and_unlock());
    ASSERT_EQ(close_opened(), CORVSEC_OK);
    CK_ULONG count = 0;
    // Had CL_DEV finalized the module, this call would answer CKR_CRYPTOKI_NOT_INITIALIZED. The
    // null list asks for the number of slots only.
    EXPECT_EQ(other_user->functions().C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_GT(count, 0u);
}

TEST_F(TokenDevice, ReopeningAfterCloseWorks) {
    ASSERT_NO_FATAL_FAILURE(provision(Profile::long_key));
    // The token is provisioned once and then opened, unlocked and closed three times, so anything
    // a close leaves behind would make a later round fail.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(open_and_unlock());
        EXPECT_EQ(close_opened(), CORVSEC_OK);
    }
}

}  // namespace
