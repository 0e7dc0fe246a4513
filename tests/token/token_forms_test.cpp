// The forms a token's device objects take, on SoftHSMv2 through the fault
// module, which can refuse public data objects and certificates as tokens
// that keep only private data do, and advertise a narrower key-size range
// than the token has: what the probe finds before anything is made, the
// console run in each form, the layout tokens provisioned before the forms
// existed, the templates read back, and the token's answer in the messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvsec.h"
#include "device/accreditation.h"
#include "support/console_expectations.h"
#include "support/soft_token.h"
#include "token/token_admin.h"
#include "token/token_objects.h"

namespace {

namespace token = corvsec::token;
using corvsec::Bytes;
using corvsec::Code;
using corvsec::device::Profile;
using corvsec::e2e::CommandOutput;
using namespace corvsec::support;

constexpr char kRefuseData[] = "refuse-public=CKO_DATA";
constexpr char kRefusePublic[] = "refuse-public=CKO_DATA,CKO_CERTIFICATE";

class TokenForms : public ::testing::Test {
protected:
    void SetUp() override {
        if (!soft_tokens_available()) GTEST_SKIP() << "softhsm2-util is not installed";
        // A test that wants a different or a fresh token resets this one before it makes the next.
        token_ = std::make_unique<SoftToken>(CORVFAULT_LIBRARY);
    }

    // Provisioning through the fault module under `rules`.
    int provision(Profile profile, const std::string &rules, std::string &detail) {
        // The rules stand only while this call runs. A later step in the same process, or a
        // console started afterwards, has to set its own.
        ScopedEnvironment environment("CORVFAULT_RULES", rules);
        return token_->provision(profile, detail, CORVFAULT_LIBRARY);
    }

    // The console is a separate process, so its rules travel on the command line. The single
    // quotes keep the shell from cutting a rule list at its semicolons, which also means that no
    // rule may contain a single quote. Standard error is joined to the output, so a stray message
    // shows up among the compared lines.
    CommandOutput run_console(const std::string &rules) const {
        return corvsec::e2e::run_command("env -u LD_LIBRARY_PATH " + token_->environment_prefix() +
                                         " CORVFAULT_RULES='" + rules + "' '" CORVCHK_BIN_DIR "/corvchk' " +
                                         kDeviceName + " " + kUserPin + " 2>&1");
    }

    // A logged-in session of the test's own, through SoftHSMv2 itself.
    void open_session() {
        // The entry names the SoftHSMv2 module itself and not the fault module, so the rules of a
        // test do not bend what this session sees.
        const token::DeviceEntry entry{kDeviceName, "softhsm2", kTokenLabel, "", 0};
        // A failed ASSERT returns from this helper alone. Callers wrap it in
        // ASSERT_NO_FATAL_FAILURE, as they would otherwise go on to use a null session_.
        ASSERT_EQ(token::Module::load(entry.module, token::ModuleUse::provisioning, module_), Code::ok);
        CK_SLOT_ID slot = 0;
        CK_TOKEN_INFO info{};
        ASSERT_EQ(token::find_token(*module_, entry, slot, info), Code::ok);
        ASSERT_EQ(token::Session::open(*module_, slot, true, session_), Code::ok);
        ASSERT_EQ(session_->login(view(kUserPin)), Code::ok);
    }
    void close_session() {
        // The session was opened on *module_, so it has to end before the module goes.
        session_.reset();
        module_.reset();
    }

    // Every token object on the token, of any class.
    std::size_t token_objects() {
        // CKA_TOKEN is the only attribute in the template, so objects of every class match and
        // session objects do not. PKCS#11 shows private objects only to a logged-in session, so
        // without the login in open_session() the count could miss some.
        CK_BBOOL yes = CK_TRUE;
        std::vector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(session_->find({{CKA_TOKEN, &yes, sizeof yes}}, found), Code::ok);
        return found.size();
    }

    // Members are destroyed in reverse order. When a failed ASSERT skips close_session(), the
    // session still ends first, then the module, then the token beneath them.
    std::unique_ptr<SoftToken> token_;
    std::unique_ptr<token::Module> module_;
    std::unique_ptr<token::Session> session_;
};

// The console passes line for line whatever form the objects take; where
// they are private, the values wait for the code, which the console
// presents before it reads an accreditation.
TEST_F(TokenForms, TheConsolePassesInEveryForm) {
    struct Case {
        const char *rules;
        token::Form form;
        Profile profile;
    };
    const Case cases[] = {
        {kRefuseData, token::Form::x509_certificate, Profile::short_key},
        {kRefusePublic, token::Form::private_data, Profile::short_key},
        {kRefusePublic, token::Form::private_data, Profile::long_key},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rules);
        // Assigning the new token directly would construct it while the old one still lives, and
        // the old one's destructor would then run after the new one had set up its environment.
        token_.reset();
        token_ = std::make_unique<SoftToken>(CORVFAULT_LIBRARY);
        std::string detail;
        ASSERT_EQ(provision(c.profile, c.rules, detail), CORVSEC_OK) << detail;
        ASSERT_NO_FATAL_FAILURE(open_session());
        token::TokenIdentity identity;
        // The form is checked twice: the objects must be found when looked up in the expected
        // form, and the device record read from them must name that same form.
        EXPECT_EQ(token::read_identity(*session_, c.form, identity), Code::ok);
        EXPECT_EQ(identity.record.form, c.form);
        close_session();

        // The console gets the rules the token was provisioned under, so it meets the same
        // refusals. The test's own session is closed by then.
        const CommandOutput run = run_console(c.rules);
        EXPECT_EQ(run.exit_status, 0);
        corvsec::e2e::expect_lines(run.lines, corvsec::e2e::expected_run(c.profile, kDeviceName));
    }
}

// This runs the library inside the test process and follows one device through its states: opened
// without a code, refused a wrong code, given the right one, then logged out with D_RET.
TEST_F(TokenForms, PrivateValuesAnswerCodeNotPresentedUntilTheCode) {
    std::string detail;
    ASSERT_EQ(provision(Profile::short_key, kRefusePublic, detail), CORVSEC_OK) << detail;
    // provision() has already dropped its rules, and the library loads the module in this process,
    // so they are set again here and last to the end of the test.
    ScopedEnvironment rules("CORVFAULT_RULES", std::string(kRefusePublic));
    // The start value is no success code, so a call that never wrote its status could not pass for
    // one.
    uint8_t status = 0xff;
    int32_t handle = 0;
    uint8_t context[CORVSEC_CONTEXT_SIZE];
    OP_DEV(&status, 4, kDeviceName, &handle, context);
    ASSERT_EQ(status, CORVSEC_OK);
    uint8_t info[CORVSEC_INTRO_INFO_SIZE];
    int32_t value = 0;
    D_INTRO(&status, info, &value, context);
    EXPECT_EQ(status, CORVSEC_OK);
    EXPECT_EQ(info[9], 1) << "the profile is known from the keys";
    uint8_t accreditation[CORVSEC_MAX_ACCREDITATION_SIZE];
    int32_t length = 0;
    L_ACCR(&status, 0, &length, accreditation);
    EXPECT_EQ(status, CORVSEC_CODE_NOT_PRESENTED);
    uint8_t escrow_info[CORVSEC_ESCROW_INFO_SIZE];
    uint8_t escrow[CORVSEC_ESCROW_KEY_SIZE];
    L_CLESEQ(&status, escrow_info, &length, escrow);
    EXPECT_EQ(status, CORVSEC_CODE_NOT_PRESENTED);
    int32_t tries = 0;
    // A refused code must not count as presented: the same L_ACCR call is repeated right after it
    // and has to give the same answer as before.
    V_CODE(&status, 4, "9999", &tries);
    EXPECT_EQ(status, CORVSEC_WRONG_CODE);
    L_ACCR(&status, 0, &length, accreditation);
    EXPECT_EQ(status, CORVSEC_CODE_NOT_PRESENTED);
    V_CODE(&status, 4, kUserPin, &tries);
    ASSERT_EQ(status, CORVSEC_OK);
    L_ACCR(&status, 0, &length, accreditation);
    EXPECT_EQ(status, CORVSEC_OK);
    // Once read and checked, the values stay known after D_RET.
    D_RET(&status);
    // L_CLESEQ was refused before the code and has not been called since; only accreditation 0 was
    // read in between. Its success here shows that the escrow values were taken in along with the
    // rest while the login lasted.
    L_CLESEQ(&status, escrow_info, &length, escrow);
    EXPECT_EQ(status, CORVSEC_OK);
    CL_DEV(&status, &handle);
}

// A token provisioned before the forms existed: public data objects made
// with that code's templates and a device record of layout 1.
TEST_F(TokenForms, ATokenOfTheFirstLayoutStillOpens) {
    token_.reset();  // its environment is put back before the next one's is set
    token_ = std::make_unique<SoftToken>();
    std::string detail;
    ASSERT_EQ(token_->provision(Profile::short_key, detail), CORVSEC_OK) << detail;
    ASSERT_NO_FATAL_FAILURE(open_session());
    token::TokenIdentity identity;
    ASSERT_EQ(token::read_identity(*session_, token::Form::data, identity), Code::ok);
    // The expected record is spelled out byte by byte, eight fixed bytes followed by the
    // identifier, so that a change in encode_device_record() shows up as a difference instead of
    // changing both sides.
    Bytes record{'C', 'V', 'T', 'K', 1, 1, 0, 0};
    record.insert(record.end(), identity.record.id.begin(), identity.record.id.end());
    EXPECT_EQ(token::encode_device_record(identity.record), record) << "the data form writes layout 1";

    // Replaces one object by another with the same label and the given value. The old one is
    // destroyed first, so there is never more than one match for the label. The values come from
    // the identity already read into memory, so destroying the objects loses nothing.
    const auto rewrite = [&](const token::TokenObject &object, const Bytes &value) {
        std::vector<CK_OBJECT_HANDLE> found;
        ASSERT_EQ(token::find_value_objects(*session_, token::Form::data, object, found), Code::ok);
        ASSERT_EQ(found.size(), 1u);
        ASSERT_EQ(session_->destroy(found[0]), Code::ok);
        CK_OBJECT_CLASS data_class = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        std::string application = "corvsec";
        std::string label = object.label;
        // The attributes hold pointers to the locals above and to the caller's value, all of which
        // have to live until C_CreateObject returns.
        CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, &data_class, sizeof data_class},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_PRIVATE, &no, sizeof no},
            {CKA_MODIFIABLE, &no, sizeof no},
            {CKA_APPLICATION, application.data(), application.size()},
            {CKA_LABEL, label.data(), label.size()},
            {CKA_VALUE, const_cast<uint8_t *>(value.data()), value.size()},
        };
        CK_OBJECT_HANDLE made = 0;
        // The call goes straight to the module's function table, so the object gets exactly this
        // template and not the one the library uses today.
        ASSERT_EQ(session_->functions().C_CreateObject(session_->handle(), attributes, std::size(attributes), &made),
                  CKR_OK);
    };
    for (const auto &[number, accreditation] : identity.accreditations)
        rewrite(token::accreditation_object(number), accreditation);
    rewrite(token::kAuthorityObject, identity.authority_field);
    rewrite(token::kEscrowObject, identity.escrow_field);
    rewrite(token::kEscrowCertificateObject, identity.escrow_certificate);
    rewrite(token::kIdentitySealObject, identity.identity_seal);
    // The device object gets the hand-built record, while the objects before it get back the
    // values that were read from them.
    rewrite(token::kDeviceObject, record);
    close_session();

    const CommandOutput run = run_console("");
    EXPECT_EQ(run.exit_status, 0);
    corvsec::e2e::expect_lines(run.lines, corvsec::e2e::expected_run(Profile::short_key, kDeviceName));
}

// What the probe finds is refused before anything is made: a token that
// takes no form of the objects, a key size outside the advertised range
// whose trial fails. A size outside the range whose trial works is
// provisioned, and the device then lets the token decide.
TEST_F(TokenForms, ProvisioningTriesFirstAndLeavesNothingWhenRefused) {
    struct Case {
        const char *rules;
        int code;
        const char *detail;
    };
    // A rule without a count holds for each call of the function, and @2 picks the second call. In
    // the first row both C_CreateObject and C_GenerateKeyPair would fail, and the expected message
    // speaks of the objects: the forms are tried before any key pair. With the range 1024-4096,
    // the short profile's 512-bit keys fall outside, which is what brings on the trial key. In the
    // @2 row no range is set, so call 1 makes key pair 0 and call 2 fails on key pair 1.
    const Case cases[] = {
        {"C_CreateObject=CKR_DEVICE_MEMORY;C_GenerateKeyPair=CKR_GENERAL_ERROR", CORVSEC_TOKEN_FAILURE,
         "accepts no form of the device's objects (public data objects: C_CreateObject refused a trial object: "
         "CKR_DEVICE_MEMORY"},
        {"key-sizes=1024-4096;C_Sign=CKR_KEY_SIZE_RANGE", CORVSEC_MECHANISM_MISSING,
         "a trial key of that size failed: C_Sign failed: CKR_KEY_SIZE_RANGE"},
        {"key-sizes=1024-4096;C_GenerateKeyPair=CKR_ATTRIBUTE_VALUE_INVALID", CORVSEC_MECHANISM_MISSING,
         "a trial key of that size failed: C_GenerateKeyPair refused a trial key pair: CKR_ATTRIBUTE_VALUE_INVALID"},
        {"key-sizes=1024-4096;C_Decrypt=CKR_KEY_SIZE_RANGE", CORVSEC_MECHANISM_MISSING,
         "a trial key of that size failed: C_Decrypt refused the envelope: CKR_KEY_SIZE_RANGE"},
        {"key-sizes=1024-4096;C_GenerateKeyPair=CKR_KEY_SIZE_RANGE", CORVSEC_MECHANISM_MISSING,
         "C_GenerateKeyPair refused a trial key pair: CKR_KEY_SIZE_RANGE"},
        // The token made the objects of the failed call but gave no handle.
        {"C_GenerateKeyPair@2=after:CKR_GENERAL_ERROR", CORVSEC_TOKEN_FAILURE,
         "C_GenerateKeyPair refused key pair 1: CKR_GENERAL_ERROR"},
        {"C_CreateObject@5=after:CKR_DEVICE_ERROR", CORVSEC_TOKEN_FAILURE,
         "C_CreateObject refused accreditation 9: CKR_DEVICE_ERROR"},
    };
    // The cases share one token, so each must leave it empty for the next, and the last one for
    // the successful provisioning after the loop.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rules);
        std::string detail;
        EXPECT_EQ(provision(Profile::short_key, c.rules, detail), c.code);
        EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
        ASSERT_NO_FATAL_FAILURE(open_session());
        // The count is taken through SoftHSMv2 itself, so it shows what is really stored,
        // including objects whose making was answered with an error.
        EXPECT_EQ(token_objects(), 0u) << "nothing stays on the token";
        close_session();
    }
    // The range alone makes nothing fail. The trial of a 512-bit key works, and provisioning and
    // the console both have to go through under it.
    const char *narrow = "key-sizes=1024-4096";
    std::string detail;
    ASSERT_EQ(provision(Profile::short_key, narrow, detail), CORVSEC_OK) << detail;
    const CommandOutput run = run_console(narrow);
    corvsec::e2e::expect_lines(run.lines, corvsec::e2e::expected_run(Profile::short_key, kDeviceName));
}

// devices and check report what the probe finds, without a PIN.
TEST_F(TokenForms, TheReportTellsTheFormAndTheProfiles) {
    struct Case {
        const char *rules;
        const char *form;
        std::vector<std::string> refused;
        std::vector<std::string> profiles;
    };
    const std::string refused_data = "public data objects: C_CreateObject refused a trial object: "
                                     "CKR_ATTRIBUTE_VALUE_INVALID";
    // The rows show the order in which the forms are tried: public data, certificates of corvsec's
    // own type, X.509 certificates, private data. Refusing CKO_DATA alone therefore leaves two
    // refusals behind the X.509 form.
    const Case cases[] = {
        {"", "public data objects", {}, {"short", "long"}},
        {kRefuseData, "public X.509 certificate objects", {refused_data, "public certificate objects of corvsec's own type: C_CreateObject refused a trial object: CKR_ATTRIBUTE_VALUE_INVALID"}, {"short", "long"}},
        {kRefusePublic, "private data objects, read after login", {}, {"short", "long"}},
        // A token that makes no object before a login is not held to refuse.
        {"C_CreateObject=CKR_USER_NOT_LOGGED_IN", "found at init --device (the token makes no object before a login)",
         {}, {"short", "long"}},
        {"key-sizes=1024-4096", "public data objects", {},
         {"short (512-bit keys outside the advertised range of CKM_RSA_PKCS (sign), CKM_RSA_PKCS (decrypt), "
          "CKM_RSA_PKCS_PSS (sign), CKM_RSA_PKCS_KEY_PAIR_GEN: init --device tries them)",
          "long"}},
    };
    // Unlike the entry in open_session(), this one names the fault module, since the report has to
    // see the token as the rules present it.
    token::DeviceEntry entry{kDeviceName, CORVFAULT_LIBRARY, kTokenLabel, "", 0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rules);
        ScopedEnvironment rules("CORVFAULT_RULES", std::string(c.rules));
        token::TokenReport report;
        // The token is inspected once per row and must be found unprovisioned each time, so a
        // trial object left behind by one inspection could disturb the next.
        ASSERT_EQ(token::inspect_token(entry, report), Code::ok);
        EXPECT_EQ(report.provisioned, Code::not_provisioned);
        EXPECT_EQ(report.form, c.form);
        // For kRefusePublic the table's list of refusals is not compared; only their number is,
        // three, one for each public form.
        if (std::string(c.rules) != kRefusePublic) EXPECT_EQ(report.refused_forms, c.refused);
        else EXPECT_EQ(report.refused_forms.size(), 3u);
        EXPECT_EQ(report.profiles, c.profiles);
    }
    std::string detail;
    ASSERT_EQ(provision(Profile::long_key, kRefusePublic, detail), CORVSEC_OK) << detail;
    ScopedEnvironment rules("CORVFAULT_RULES", std::string(kRefusePublic));
    token::TokenReport report;
    ASSERT_EQ(token::inspect_token(entry, report), Code::ok);
    EXPECT_EQ(report.provisioned, Code::code_not_presented) << "only a login tells more";
    // The values are private and no code was given, yet the profile is told, because it is known
    // from the keys.
    EXPECT_EQ(report.profile, Profile::long_key);
    EXPECT_EQ(report.form, "private data objects, read after login");
}

// Nothing is left to the token's defaults: read back through the module.
TEST_F(TokenForms, KeysAndObjectsHoldTheAttributesAskedFor) {
    for (const char *rules : {"", kRefusePublic}) {
        SCOPED_TRACE(rules);
        token_.reset();
        token_ = std::make_unique<SoftToken>(CORVFAULT_LIBRARY);
        std::string detail;
        ASSERT_EQ(provision(Profile::short_key, rules, detail), CORVSEC_OK) << detail;
        ASSERT_NO_FATAL_FAILURE(open_session());
        for (int pair : {0, 1, 2}) {
            SCOPED_TRACE("key pair " + std::to_string(pair));
            CK_OBJECT_HANDLE private_key = CK_INVALID_HANDLE, public_key = CK_INVALID_HANDLE;
            ASSERT_EQ(token::find_key(*session_, CKO_PRIVATE_KEY, pair, private_key), Code::ok);
            ASSERT_EQ(token::find_key(*session_, CKO_PUBLIC_KEY, pair, public_key), Code::ok);
            // The same pair serves for signing and for decryption, so both are expected on the
            // private key, while unwrapping and derivation must be off. Each attribute is read
            // back from the token, so one that a template left to the token's default would show
            // here if that default differed.
            const struct {
                CK_OBJECT_HANDLE object;
                CK_ATTRIBUTE_TYPE type;
                const char *name;
                bool expected;
            } expectations[] = {
                {private_key, CKA_PRIVATE, "CKA_PRIVATE", true},
                {private_key, CKA_SENSITIVE, "CKA_SENSITIVE", true},
                {private_key, CKA_EXTRACTABLE, "CKA_EXTRACTABLE", false},
                {private_key, CKA_SIGN, "CKA_SIGN", true},
                {private_key, CKA_DECRYPT, "CKA_DECRYPT", true},
                {private_key, CKA_UNWRAP, "CKA_UNWRAP", false},
                {private_key, CKA_DERIVE, "CKA_DERIVE", false},
                {private_key, CKA_MODIFIABLE, "CKA_MODIFIABLE", false},
                {public_key, CKA_PRIVATE, "CKA_PRIVATE (public)", false},
                {public_key, CKA_WRAP, "CKA_WRAP (public)", false},
                {public_key, CKA_DERIVE, "CKA_DERIVE (public)", false},
                {public_key, CKA_MODIFIABLE, "CKA_MODIFIABLE (public)", false},
            };
            for (const auto &e : expectations) {
                // Starting from the opposite of the expected value makes the check fail if
                // bool_attribute() answers ok without writing a result.
                bool value = !e.expected;
                ASSERT_EQ(session_->bool_attribute(e.object, e.type, value), Code::ok) << e.name;
                EXPECT_EQ(value, e.expected) << e.name;
            }
        }
        // The lookup needs the form, and the form follows from which rules the token was
        // provisioned under.
        const token::Form form = std::string(rules).empty() ? token::Form::data : token::Form::private_data;
        for (const token::TokenObject *object : {&token::kDeviceObject, &token::kAuthorityObject,
                                                 &token::kEscrowObject, &token::kIdentitySealObject}) {
            std::vector<CK_OBJECT_HANDLE> found;
            ASSERT_EQ(token::find_value_objects(*session_, form, *object, found), Code::ok);
            ASSERT_EQ(found.size(), 1u) << object->label;
            // Starts as true for the same reason: only a value really read from the token can turn
            // it to false.
            bool modifiable = true;
            ASSERT_EQ(session_->bool_attribute(found[0], CKA_MODIFIABLE, modifiable), Code::ok);
            EXPECT_FALSE(modifiable) << object->label;
        }
        close_session();
    }
}

// The log line of an operation names the call, the object and the CKR_*
// value the token answered; never the PIN.
TEST_F(TokenForms, TheLogLineNamesTheTokensAnswer) {
    std::string detail;
    ASSERT_EQ(token_->provision(Profile::short_key, detail), CORVSEC_OK) << detail;
    const auto log = token_->root() / "corvsec.log";
    // The command is written out here because run_console() sets no CORVSEC_LOG and passes
    // kUserPin. The rule makes C_Login fail whatever PIN is given, so the one used here need not
    // be the token's.
    const CommandOutput run = corvsec::e2e::run_command(
        "env -u LD_LIBRARY_PATH " + token_->environment_prefix() + " CORVSEC_LOG='" + log.string() +
        "' CORVFAULT_RULES='C_Login=CKR_DEVICE_ERROR' '" CORVCHK_BIN_DIR "/corvchk' " + kDeviceName +
        " 58213 2>&1");
    // The console exits with 0 although the login was refused, so the exit status says nothing
    // about the failure and the log has to be read.
    EXPECT_EQ(run.exit_status, 0);
    const std::string text = read_text(log);
    EXPECT_NE(text.find("V_CODE"), std::string::npos) << text;
    // The match stops at "token/", which leaves open what follows it in the log line.
    EXPECT_NE(text.find("-> CORVSEC_TOKEN_FAILURE (C_Login refused the user PIN: CKR_DEVICE_ERROR; token/"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("58213"), std::string::npos) << "the PIN is never logged";
}

}  // namespace
