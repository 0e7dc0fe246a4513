// What SoftHSMv2 cannot show by itself, through a fault-injecting module that
// forwards to it (faultmodule/): locked and refused PINs, a card pulled or a
// session lost in the middle of a run, modules that are missing functions or
// fail to initialize. Each gives its code, nothing crashes, and the next
// OP_DEV works again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvsec.h"
#include "support/console_expectations.h"
#include "support/soft_token.h"

namespace {

using corvsec::device::Profile;
using corvsec::e2e::CommandOutput;
using namespace corvsec::support;

namespace transcript = corvsec::support::transcript;

// The lines of a clean short-key run before the first line that starts with
// `tag`, then the closing line: a run that stops inside that step.
std::vector<std::string> run_stopping_at(const std::string &tag) {
    std::vector<std::string> lines;
    for (const std::string &line : corvsec::e2e::expected_run(Profile::short_key, kDeviceName)) {
        if (line.rfind(tag, 0) == 0 || line == transcript::kClosing) break;
        lines.push_back(line);
    }
    lines.push_back(transcript::kClosing);
    return lines;
}

std::vector<std::string> with_before_end(std::vector<std::string> lines,
                                         const std::vector<std::string> &more) {
    lines.insert(lines.end() - 1, more.begin(), more.end());
    return lines;
}

std::vector<std::string> open_fails(int code) { return transcript::open_refused(kDeviceName, code, "*"); }

std::vector<std::string> code_fails(int code) { return transcript::code_refused(kDeviceName, code, "*"); }

class TokenFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (!soft_tokens_available()) GTEST_SKIP() << "softhsm2-util is not installed";
        token_ = std::make_unique<SoftToken>(CORVFAULT_LIBRARY);
        std::string detail;
        ASSERT_EQ(token_->provision(Profile::short_key, detail), CORVSEC_OK) << detail;
    }

    CommandOutput run_console(const std::string &rules, const std::string &module = "") const {
        if (!module.empty())
            token_->write_devices("[CARD]\nmodule = " + module + "\ntoken = " + kTokenLabel + "\n");
        return corvsec::e2e::run_command("env -u LD_LIBRARY_PATH -u CORVSEC_LOG " +
                                         token_->environment_prefix() + " CORVFAULT_RULES='" + rules +
                                         "' '" CORVCHK_BIN_DIR "/corvchk' CARD " + kUserPin + " 2>&1");
    }

    std::unique_ptr<SoftToken> token_;
};

TEST_F(TokenFaults, EachFaultStopsTheRunWithItsCode) {
    struct Case {
        const char *rules;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", corvsec::e2e::expected_run(Profile::short_key, kDeviceName)},
        {"C_Login=CKR_PIN_LOCKED", code_fails(CORVSEC_BLOCKED)},
        {"C_Login=CKR_PIN_INCORRECT", code_fails(CORVSEC_WRONG_CODE)},
        {"C_Login=CKR_PIN_LEN_RANGE", code_fails(CORVSEC_CODE_REFUSED)},
        {"C_Login=CKR_PIN_EXPIRED", code_fails(CORVSEC_CODE_EXPIRED)},
        {"C_Login=CKR_DEVICE_ERROR", code_fails(CORVSEC_TOKEN_FAILURE)},
        {"removed-after=C_Login", code_fails(CORVSEC_TOKEN_REMOVED)},
        {"C_Initialize=CKR_GENERAL_ERROR", open_fails(CORVSEC_MODULE_NOT_LOADED)},
        {"C_GetFunctionList=CKR_GENERAL_ERROR", open_fails(CORVSEC_MODULE_NOT_LOADED)},
        {"removed-after=C_GetSlotList", open_fails(CORVSEC_TOKEN_ABSENT)},
        {"C_OpenSession=CKR_DEVICE_REMOVED", open_fails(CORVSEC_TOKEN_REMOVED)},
        {"C_FindObjectsInit=CKR_GENERAL_ERROR", open_fails(CORVSEC_TOKEN_FAILURE)},
        // Mid-run: the card is pulled at the first signature, the session is
        // lost at the second, the first envelope cannot be opened.
        {"removed-after=C_Sign@1", run_stopping_at("TEST05")},
        {"C_Sign@2=CKR_SESSION_HANDLE_INVALID", run_stopping_at("TEST07")},
        {"C_SignInit@3=CKR_SESSION_CLOSED", run_stopping_at("TEST09")},
        {"C_Decrypt=CKR_DEVICE_REMOVED", run_stopping_at("TEST10")},
        {"C_GetTokenInfo@3=CKR_TOKEN_NOT_PRESENT",
         {transcript::kBanner, "*", transcript::test00(kDeviceName, 0), transcript::test01(21), transcript::kClosing}},
        // Lost right after the login: the next step's calls show it.
        {"C_GetTokenInfo@4=CKR_TOKEN_NOT_PRESENT",
         with_before_end(run_stopping_at("TEST03"), {transcript::test03(21), transcript::test04(21)})},
        // A token that offers no mechanism: the first signature cannot be made.
        {"C_GetMechanismInfo=CKR_MECHANISM_INVALID", run_stopping_at("TEST05")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rules);
        const CommandOutput run = run_console(c.rules);
        EXPECT_EQ(run.exit_status, 0);
        corvsec::e2e::expect_lines(run.lines, c.lines);
    }
}

// Each function a device needs, missing alone from the module's list: the
// open fails before anything is asked of the token; and each one only
// provisioning needs fails provisioning, with nothing made.
TEST_F(TokenFaults, AModuleLackingAnyNeededFunctionIsIncomplete) {
    const char *device_functions[] = {
        "C_Initialize",      "C_Finalize",    "C_GetSlotList",       "C_GetTokenInfo", "C_GetMechanismList",
        "C_GetMechanismInfo", "C_OpenSession", "C_CloseSession",      "C_GetSessionInfo", "C_Login",
        "C_Logout",          "C_FindObjectsInit", "C_FindObjects",   "C_FindObjectsFinal", "C_GetAttributeValue",
        "C_SignInit",        "C_Sign",        "C_DecryptInit",       "C_Decrypt",
    };
    for (const char *function : device_functions) {
        SCOPED_TRACE(function);
        corvsec::e2e::expect_lines(run_console(std::string("missing=") + function).lines,
                                   open_fails(CORVSEC_MODULE_INCOMPLETE));
    }
    for (const char *function : {"C_GenerateKeyPair", "C_CreateObject", "C_DestroyObject"}) {
        SCOPED_TRACE(function);
        token_.reset();
        token_ = std::make_unique<SoftToken>(CORVFAULT_LIBRARY);
        ScopedEnvironment rules("CORVFAULT_RULES", std::string("missing=") + function);
        std::string detail;
        EXPECT_EQ(token_->provision(Profile::short_key, detail, CORVFAULT_LIBRARY), CORVSEC_MODULE_INCOMPLETE)
            << detail;
        rules.set("CORVFAULT_RULES", std::nullopt);
        EXPECT_EQ(token_->provision(Profile::short_key, detail), CORVSEC_OK) << "nothing was made: " << detail;
    }
}

// A removal the module reports from any one call, at any of its calls
// after the open, is remembered: every later operation answers
// token_removed without the module being asked again (the rule fails only
// that call, so an operation that reached the module would succeed).
TEST_F(TokenFaults, ARemovalReportedByAnyCallIsRemembered) {
    const char *functions[] = {"C_GetTokenInfo", "C_Login",   "C_Logout", "C_FindObjectsInit", "C_FindObjects",
                               "C_FindObjectsFinal", "C_GetAttributeValue", "C_SignInit", "C_Sign",
                               "C_DecryptInit", "C_Decrypt"};
    // The field and an envelope of key 0, from a run without faults.
    uint8_t status = 0xff;
    int32_t handle = 0;
    uint8_t context[CORVSEC_CONTEXT_SIZE];
    uint8_t accreditation[CORVSEC_MAX_ACCREDITATION_SIZE];
    int32_t length = 0;
    OP_DEV(&status, 4, kDeviceName, &handle, context);
    ASSERT_EQ(status, CORVSEC_OK);
    L_ACCR(&status, 0, &length, accreditation);
    ASSERT_EQ(status, CORVSEC_OK);
    CL_DEV(&status, &handle);
    uint8_t key[16];
    uint8_t envelope[CORVSEC_MAX_ENVELOPE_SIZE];
    int32_t envelope_length = 0;
    D_K1(&status, 66, accreditation + 37, 1, 8, 8, key, &envelope_length, envelope);
    ASSERT_EQ(status, CORVSEC_OK);

    // Each operation's code in turn; D_RET answers ok whatever happens.
    const auto run = [&](std::vector<int> &codes) {
        codes.clear();
        OP_DEV(&status, 4, kDeviceName, &handle, context);
        if (status != CORVSEC_OK) return;
        const uint8_t short_data[20] = {};
        const uint8_t long_data[100] = {};
        uint8_t out[CORVSEC_MAX_SIGNATURE_SIZE];
        uint8_t opened[CORVSEC_MAX_ENVELOPE_SIZE];
        int32_t out_length = 0, tries = 0, value = 0;
        uint8_t info[CORVSEC_INTRO_INFO_SIZE];
        D_INTRO(&status, info, &value, context);
        codes.push_back(status);
        V_CODE(&status, 4, kUserPin, &tries);
        codes.push_back(status);
        L_ACCR(&status, 1, &out_length, accreditation);
        codes.push_back(status);
        D_SIGN(&status, 0, sizeof short_data, short_data, &out_length, out);
        codes.push_back(status);
        D_SIGN(&status, 1, sizeof long_data, long_data, &out_length, out);
        codes.push_back(status);
        D_AUTH(&status, 2, 16, short_data, &out_length, out);
        codes.push_back(status);
        A_K1(&status, 0, envelope_length, envelope, &out_length, opened);
        codes.push_back(status);
        D_RET(&status);
        V_CODE(&status, 4, kUserPin, &tries);
        codes.push_back(status);
        D_SIGN(&status, 0, sizeof short_data, short_data, &out_length, out);
        codes.push_back(status);
        CL_DEV(&status, &handle);
        EXPECT_EQ(status, CORVSEC_OK);
    };
    for (const char *function : functions) {
        bool reached = false;
        for (int call = 1; call < 200; ++call) {
            const std::string rule = std::string(function) + "@" + std::to_string(call) + "=CKR_DEVICE_REMOVED";
            SCOPED_TRACE(rule);
            ScopedEnvironment rules("CORVFAULT_RULES", rule);
            std::vector<int> codes;
            run(codes);
            const auto lost = std::find(codes.begin(), codes.end(), CORVSEC_TOKEN_REMOVED);
            if (codes.empty()) continue;  // the open met the removal
            if (lost == codes.end()) break;  // the rule fired after the last operation
            reached = true;
            for (auto later = lost; later != codes.end(); ++later)
                EXPECT_EQ(*later, CORVSEC_TOKEN_REMOVED) << "operation " << later - codes.begin();
        }
        EXPECT_TRUE(reached) << function << " is used after the open";
    }
}

TEST_F(TokenFaults, AFileWithoutPkcs11EntryPointsIsNoModule) {
    corvsec::e2e::expect_lines(run_console("", CORVNOTP11_LIBRARY).lines,
                               open_fails(CORVSEC_MODULE_NOT_LOADED));
}

// In one process: after the token is lost every operation on it answers
// token_removed without touching the module, and OP_DEV opens it anew.
TEST_F(TokenFaults, TheLibraryStaysUsableAfterTheTokenIsLost) {
    ScopedEnvironment rules("CORVFAULT_RULES", std::string("removed-after=C_Sign@2"));
    uint8_t status = 0xff;
    int32_t handle = 0;
    uint8_t context[CORVSEC_CONTEXT_SIZE];
    const auto open_and_login = [&] {
        OP_DEV(&status, 4, kDeviceName, &handle, context);
        ASSERT_EQ(status, CORVSEC_OK);
        int32_t tries = 0;
        V_CODE(&status, 4, kUserPin, &tries);
        ASSERT_EQ(status, CORVSEC_OK);
    };
    const uint8_t data[20] = {};
    uint8_t signature[CORVSEC_MAX_SIGNATURE_SIZE];
    int32_t length = 0;
    ASSERT_NO_FATAL_FAILURE(open_and_login());
    D_SIGN(&status, 0, sizeof data, data, &length, signature);
    EXPECT_EQ(status, CORVSEC_OK);
    D_SIGN(&status, 0, sizeof data, data, &length, signature);
    EXPECT_EQ(status, CORVSEC_TOKEN_REMOVED);
    EXPECT_EQ(length, 0);

    uint8_t accreditation[CORVSEC_MAX_ACCREDITATION_SIZE];
    L_ACCR(&status, 0, &length, accreditation);
    EXPECT_EQ(status, CORVSEC_TOKEN_REMOVED);
    int32_t tries = 0;
    V_CODE(&status, 4, kUserPin, &tries);
    EXPECT_EQ(status, CORVSEC_TOKEN_REMOVED);
    uint8_t info[CORVSEC_INTRO_INFO_SIZE];
    int32_t value = 0;
    D_INTRO(&status, info, &value, context);
    EXPECT_EQ(status, CORVSEC_TOKEN_REMOVED);
    D_RET(&status);
    EXPECT_EQ(status, CORVSEC_OK);

    // The card is back: the next open starts from a fresh C_Initialize.
    rules.set("CORVFAULT_RULES", std::nullopt);
    ASSERT_NO_FATAL_FAILURE(open_and_login());
    D_SIGN(&status, 0, sizeof data, data, &length, signature);
    EXPECT_EQ(status, CORVSEC_OK);
    CL_DEV(&status, &handle);
    EXPECT_EQ(status, CORVSEC_OK);
}

}  // namespace
