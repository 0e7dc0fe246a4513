// A whole `corvchk DISK <code>` run in each key profile against the real
// library, found through the console's RUNPATH, over a store made for the
// run; and a run with a wrong access code.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/code.h"
#include "store/disk_device.h"
#include "store/store_admin.h"
#include "support/test_store.h"
#include "console_expectations.h"

namespace {

namespace fs = std::filesystem;
using corvsec::e2e::expect_lines;
using corvsec::e2e::expected_run;
using corvsec::Code;
using corvsec::store::Profile;

constexpr const char *kAccessCode = "e2e-Code-4711";

class E2eConsoleRun : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(root_ / "drives"); }

    void make_store(Profile profile) {
        ASSERT_EQ(corvsec::store::create_store(corvsec::support::test_store_options(
                      root_ / "store", root_ / "escrow.pem", profile, kAccessCode, "e2e-Admin-0815")),
                  Code::ok);
    }

    // Runs the console with the store and drives of this test, with no
    // LD_LIBRARY_PATH, so that it loads the library named by its RUNPATH.
    corvsec::e2e::CommandOutput run_console(const std::string &code) const {
        const std::string command = "env -u LD_LIBRARY_PATH -u CORVSEC_LOG CORVSEC_STORE='" +
                                    (root_ / "store").string() + "' CORVSEC_DRIVES='" +
                                    (root_ / "drives").string() + "' '" CORVCHK_PATH "' DISK '" + code + "'";
        return corvsec::e2e::run_command(command);
    }

    const corvsec::support::TempFolder folder_{"corvsec_e2e"};
    const fs::path root_ = folder_.path();
};

class E2eConsoleProfiles : public E2eConsoleRun, public ::testing::WithParamInterface<Profile> {};

TEST_P(E2eConsoleProfiles, EveryStepOfTheProfileSucceeds) {
    ASSERT_NO_FATAL_FAILURE(make_store(GetParam()));
    const corvsec::e2e::CommandOutput run = run_console(kAccessCode);
    expect_lines(run.lines, expected_run(GetParam(), "DISK"));
    // The two files stay behind: T1 the ciphertext, T2 the 22 plaintext bytes.
    const fs::path drive = root_ / "drives" / "c";
    ASSERT_TRUE(fs::exists(drive / "T1.OUT"));
    ASSERT_TRUE(fs::exists(drive / "T2.OUT"));
    EXPECT_EQ(fs::file_size(drive / "T1.OUT"), 24u);
    EXPECT_EQ(fs::file_size(drive / "T2.OUT"), 22u);
}

INSTANTIATE_TEST_SUITE_P(BothProfiles, E2eConsoleProfiles, ::testing::Values(Profile::short_key, Profile::long_key),
                         corvsec::e2e::profile_name);

TEST_F(E2eConsoleRun, WrongCodeStopsAfterTheCodeLine) {
    ASSERT_NO_FATAL_FAILURE(make_store(Profile::short_key));
    const corvsec::e2e::CommandOutput run = run_console("not-the-code");
    expect_lines(run.lines, {"Corvane V2.1 Security Test ", "*", "TEST00: OP_DEV DISK  =0 ", "TEST01:  D_INTRO =0 ",
                       "TEST02: GET_VER =21 ",
                       "TEST02: V_CODE =" + std::to_string(static_cast<int>(Code::wrong_code)) + " ",
                       "End of Corvane V2.1 Tests"});
    EXPECT_FALSE(fs::exists(root_ / "drives" / "c" / "T1.OUT"));
}

}  // namespace
