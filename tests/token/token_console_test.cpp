// `corvchk CARD <PIN>` end to end against a SoftHSMv2 token provisioned for
// the run, and OpenSC's pkcs11-tool as an outside witness of what the token
// holds: keys that never leave it, and signatures V_SIGN accepts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "corvsec.h"
#include "support/console_expectations.h"
#include "support/soft_token.h"
#include "token/pkcs11_module.h"
#include "token/token_objects.h"

namespace {

namespace fs = std::filesystem;
using corvsec::device::Profile;
using namespace corvsec::support;
using corvsec::e2e::CommandOutput;

// Each test gets a token of its own, created but not yet provisioned, so a test picks its profile
// by calling provision first. A skip in SetUp keeps the test body from running, which is why the
// bodies use token_ without checking it.
class TokenConsole : public ::testing::Test {
protected:
    void SetUp() override {
        if (!soft_tokens_available()) GTEST_SKIP() << "softhsm2-util is not installed";
        token_ = std::make_unique<SoftToken>();
    }

    // The ASSERT returns from this helper only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void provision(Profile profile) {
        std::string detail;
        ASSERT_EQ(token_->provision(profile, detail), CORVSEC_OK) << detail;
    }

    // Runs the program as a child with the token's settings spelled out in the command.
    // CORVSEC_LOG is removed and stderr is joined to stdout, so the lines returned hold whatever
    // the program prints on either stream.
    CommandOutput run_console(const std::string &pin) const {
        return corvsec::e2e::run_command("env -u LD_LIBRARY_PATH -u CORVSEC_LOG " +
                                         token_->environment_prefix() + " '" CORVCHK_BIN_DIR
                                         "/corvchk' " + kDeviceName + " '" + pin + "' 2>&1");
    }

    // pkcs11-tool on the test's token, logged in with the user PIN.
    CommandOutput pkcs11_tool(const std::string &arguments) const {
        // The library's own lookup turns the module name into a path, so pkcs11-tool loads the
        // file the library would load. EXPECT is used because ASSERT cannot be used in a function
        // that returns a value.
        fs::path module;
        EXPECT_EQ(corvsec::token::resolve_module_path("softhsm2", module), corvsec::Code::ok);
        return corvsec::e2e::run_command("env " + token_->environment_prefix() +
                                         " pkcs11-tool --module '" + module.string() +
                                         "' --token-label " + kTokenLabel + " --login --pin " +
                                         kUserPin + " " + arguments + " 2>&1");
    }

    std::unique_ptr<SoftToken> token_;
};

class TokenConsoleProfiles : public TokenConsole, public ::testing::WithParamInterface<Profile> {};

TEST_P(TokenConsoleProfiles, EveryStepOfTheProfileSucceeds) {
    ASSERT_NO_FATAL_FAILURE(provision(GetParam()));
    const CommandOutput run = run_console(kUserPin);
    EXPECT_EQ(run.exit_status, 0);
    // The same parameter picks the provisioning and the expected transcript, so each profile is
    // compared with its own lines.
    corvsec::e2e::expect_lines(run.lines, corvsec::e2e::expected_run(GetParam(), kDeviceName));
}

INSTANTIATE_TEST_SUITE_P(BothProfiles, TokenConsoleProfiles,
                         ::testing::Values(Profile::short_key, Profile::long_key),
                         corvsec::e2e::profile_name);

TEST_F(TokenConsole, WrongPinStopsAfterTheCodeLine) {
    ASSERT_NO_FATAL_FAILURE(provision(Profile::short_key));
    // The PIN set on the token is 1234, so 0000 is refused by the token itself and the transcript
    // must end at the code line.
    const CommandOutput run = run_console("0000");
    corvsec::e2e::expect_lines(run.lines, corvsec::e2e::code_refused_run(kDeviceName, CORVSEC_WRONG_CODE));
}

// Checks the keys twice: first through what pkcs11-tool lists, then through direct attribute
// queries in a session of the test's own.
TEST_F(TokenConsole, PrivateKeysAreSensitiveAndNeverExtractable) {
    if (std::system("command -v pkcs11-tool >/dev/null") != 0)
        GTEST_SKIP() << "pkcs11-tool is not installed";
    ASSERT_NO_FATAL_FAILURE(provision(Profile::long_key));
    const CommandOutput listed = pkcs11_tool("--list-objects --type privkey");
    std::string all;
    int keys = 0;
    for (const std::string &line : listed.lines) {
        // The whole listing is kept so that a wrong key count below prints what the tool showed.
        all += line + "\n";
        if (line.find("Private Key Object") != std::string::npos) ++keys;
        if (line.find("Access:") != std::string::npos) {
            EXPECT_NE(line.find("sensitive"), std::string::npos) << line;
            EXPECT_NE(line.find("never extractable"), std::string::npos) << line;
        }
        // Signing and decryption, and nothing else.
        if (line.find("Usage:") != std::string::npos) {
            EXPECT_NE(line.find("sign"), std::string::npos) << line;
            EXPECT_NE(line.find("decrypt"), std::string::npos) << line;
            // Searching for "wrap" also catches "unwrap", so one word rules out both usages.
            for (const char *other : {"wrap", "derive"}) EXPECT_EQ(line.find(other), std::string::npos) << line;
        }
    }
    EXPECT_EQ(keys, 3) << all;
    // Asked directly, the token refuses each private key's secret parts.
    corvsec::token::DeviceEntry entry{kDeviceName, "softhsm2", kTokenLabel, "", 0};
    std::unique_ptr<corvsec::token::Module> module;
    ASSERT_EQ(corvsec::token::Module::load(entry.module, corvsec::token::ModuleUse::device, module),
              corvsec::Code::ok);
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info{};
    ASSERT_EQ(corvsec::token::find_token(*module, entry, slot, info), corvsec::Code::ok);
    std::unique_ptr<corvsec::token::Session> session;
    ASSERT_EQ(corvsec::token::Session::open(*module, slot, false, session), corvsec::Code::ok);
    // Private objects are hidden from a session until the user logs in, so find_key below depends
    // on this login.
    ASSERT_EQ(session->login(view(kUserPin)), corvsec::Code::ok);
    for (int pair : {0, 1, 2}) {
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        ASSERT_EQ(corvsec::token::find_key(*session, CKO_PRIVATE_KEY, pair, key), corvsec::Code::ok);
        for (CK_ATTRIBUTE_TYPE type : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2}) {
            // The long-key modulus has 128 bytes, so 256 bytes hold any of the three values; the
            // refusal therefore cannot come from a short buffer.
            std::uint8_t value[256];
            CK_ATTRIBUTE query{type, value, sizeof value};
            EXPECT_EQ(session->functions().C_GetAttributeValue(session->handle(), key, &query, 1),
                      CKR_ATTRIBUTE_SENSITIVE);
        }
        for (CK_ATTRIBUTE_TYPE type : {CKA_SENSITIVE, CKA_PRIVATE, CKA_TOKEN}) {
            // Both flags start at the opposite of the expected value, so a call that leaves them
            // untouched fails the check.
            bool set = false;
            ASSERT_EQ(session->bool_attribute(key, type, set), corvsec::Code::ok);
            EXPECT_TRUE(set);
        }
        bool extractable = true;
        ASSERT_EQ(session->bool_attribute(key, CKA_EXTRACTABLE, extractable), corvsec::Code::ok);
        EXPECT_FALSE(extractable);
    }
}

TEST_F(TokenConsole, ASignatureMadeByPkcs11ToolVerifiesWithVSign) {
    if (std::system("command -v pkcs11-tool >/dev/null") != 0)
        GTEST_SKIP() << "pkcs11-tool is not installed";
    ASSERT_NO_FATAL_FAILURE(provision(Profile::short_key));
    // These 26 bytes fit the padding of a 64-byte RSA block, which leaves room for 53, so the
    // signature can carry the data itself and V_SIGN can give it back.
    const std::string data = "signed outside the library";
    write_text(token_->root() / "data.bin", data);
    for (int pair : {0, 1, 2}) {
        SCOPED_TRACE("key pair " + std::to_string(pair));
        const fs::path signature_file = token_->root() / ("signature" + std::to_string(pair));
        // The id is given in hexadecimal, so pair 2 becomes "02", the single byte 0x02.
        const CommandOutput signed_run = pkcs11_tool(
            "--sign -m RSA-PKCS --id 0" + std::to_string(pair) + " --input-file '" +
            (token_->root() / "data.bin").string() + "' --output-file '" + signature_file.string() + "'");
        ASSERT_EQ(signed_run.exit_status, 0);
        const corvsec::Bytes signature = read_bytes(signature_file);
        ASSERT_EQ(signature.size(), 64u);

        // The public-key field comes from the device's own accreditation.
        uint8_t status = 0xff;
        int32_t handle = 0;
        uint8_t context[CORVSEC_CONTEXT_SIZE];
        // The name is passed with its length, 4 for "CARD", without the closing null.
        OP_DEV(&status, 4, kDeviceName, &handle, context);
        ASSERT_EQ(status, CORVSEC_OK);
        uint8_t accreditation[CORVSEC_MAX_ACCREDITATION_SIZE];
        int32_t length = 0;
        // No code has been presented here: accreditations can be read from a device that is open
        // but still locked.
        L_ACCR(&status, pair, &length, accreditation);
        ASSERT_EQ(status, CORVSEC_OK);
        uint8_t recovered[CORVSEC_MAX_RECOVERED_SIZE];
        int32_t recovered_length = 0;
        // In a short-key accreditation the public-key field is the 66 bytes that start at offset
        // 37.
        V_SIGN(&status, 66, accreditation + 37, static_cast<int32_t>(data.size()),
               reinterpret_cast<const uint8_t *>(data.data()), static_cast<int32_t>(signature.size()),
               signature.data(), &recovered_length, recovered);
        EXPECT_EQ(status, CORVSEC_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(recovered), recovered_length), data);
        // Closed in each round, because the next key pair opens the device again.
        CL_DEV(&status, &handle);
    }
}

}  // namespace
