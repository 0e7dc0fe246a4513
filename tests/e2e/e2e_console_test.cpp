// A whole `corvchk DISK <code>` run in each key profile against the real
// library, found through the console's RUNPATH, over a store made for the
// run; and a run with a wrong access code.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/code.h"
#include "support/console_expectations.h"
#include "support/test_store.h"

namespace {

namespace fs = std::filesystem;
using corvsec::e2e::expect_lines;
using corvsec::e2e::expected_run;
using corvsec::Code;
using corvsec::store::Profile;

constexpr const char *kAccessCode = "e2e-Code-4711";

class E2eConsoleRun : public ::testing::Test {
protected:
    void make_store(Profile profile) { disk_.emplace("corvsec_e2e", profile, kAccessCode, "e2e-Admin-0815"); }

    // Runs the console with the store and drives of this test, with no
    // LD_LIBRARY_PATH, so that it loads the library named by its RUNPATH.
    corvsec::e2e::CommandOutput run_console(const std::string &code) const {
        const std::string command = "env -u LD_LIBRARY_PATH -u CORVSEC_LOG CORVSEC_STORE='" +
                                    disk_->store().string() + "' CORVSEC_DRIVES='" + disk_->drives().string() +
                                    "' '" CORVCHK_PATH "' DISK '" + code + "'";
        return corvsec::e2e::run_command(command);
    }

    std::optional<corvsec::support::DiskStore> disk_;
};

class E2eConsoleProfiles : public E2eConsoleRun, public ::testing::WithParamInterface<Profile> {};

TEST_P(E2eConsoleProfiles, EveryStepOfTheProfileSucceeds) {
    ASSERT_NO_FATAL_FAILURE(make_store(GetParam()));
    const corvsec::e2e::CommandOutput run = run_console(kAccessCode);
    expect_lines(run.lines, expected_run(GetParam(), "DISK"));
    // The two files stay behind: T1 the ciphertext, T2 the 22 plaintext bytes.
    const fs::path drive = disk_->drives() / "c";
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
    expect_lines(run.lines, corvsec::e2e::code_refused_run("DISK", static_cast<int>(Code::wrong_code)));
    EXPECT_FALSE(fs::exists(disk_->drives() / "c" / "T1.OUT"));
}

}  // namespace
