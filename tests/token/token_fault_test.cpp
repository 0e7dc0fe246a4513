// What SoftHSMv2 cannot show by itself, through a fault-injecting module that
// forwards to it (faultmodule/): locked and refused PINs, a card pulled or a
// session lost in the middle of a run, modules that are missing functions or
// fail to initialize. Each gives its code, nothing crashes, and the next
// OP_DEV works again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_expectations.h"
#include "corvsec.h"
#include "support/soft_token.h"

namespace {

using corvsec::device::Profile;
using corvsec::e2e::CommandOutput;
using namespace corvsec::support;

const std::string kBanner = "Corvane V2.1 Security Test ";
const std::string kEnd = "End of Corvane V2.1 Tests";

// The lines of a clean short-key run before the first line that starts with
// `tag`, then the closing line: a run that stops inside that step.
std::vector<std::string> run_stopping_at(const std::string &tag) {
    std::vector<std::string> lines;
    for (const std::string &line : corvsec::e2e::expected_run(Profile::short_key, kDeviceName)) {
        if (line.rfind(tag, 0) == 0 || line == kEnd) break;
        lines.push_back(line);
    }
    lines.push_back(kEnd);
    return lines;
}

std::vector<std::string> with_before_end(std::vector<std::string> lines,
                                         const std::vector<std::string> &more) {
    lines.insert(lines.end() - 1, more.begin(), more.end());
    return lines;
}

std::vector<std::string> open_fails(int code) {
    return {kBanner, "*", "TEST00: OP_DEV CARD  =" + std::to_string(code) + " ", kEnd};
}

std::vector<std::string> code_fails(int code) {
    return {kBanner, "*", "TEST00: OP_DEV CARD  =0 ", "TEST01:  D_INTRO =0 ", "TEST02: GET_VER =21 ",
            "TEST02: V_CODE =" + std::to_string(code) + " ", kEnd};
}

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
        {"missing=C_Sign", open_fails(CORVSEC_MODULE_INCOMPLETE)},
        {"missing=C_Decrypt,C_Logout", open_fails(CORVSEC_MODULE_INCOMPLETE)},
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
         {kBanner, "*", "TEST00: OP_DEV CARD  =0 ", "TEST01:  D_INTRO =21 ", kEnd}},
        // Lost right after the login: the next step's calls show it.
        {"C_GetTokenInfo@4=CKR_TOKEN_NOT_PRESENT",
         with_before_end(run_stopping_at("TEST03"), {"TEST03: L_ACCR 0= 21 ", "TEST04: D_ACCR 0=  21 "})},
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
