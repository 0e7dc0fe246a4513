// A whole `corvchk DISK <code>` run in each key profile against the real
// library, found through the console's RUNPATH, over a store made for the
// run; and a run with a wrong access code.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/code.h"
#include "store/key_store.h"
#include "support/test_store.h"

namespace {

namespace fs = std::filesystem;
using corvsec::Code;
using corvsec::store::Profile;

constexpr const char *kAccessCode = "e2e-Code-4711";

struct ConsoleOutput {
    int exit_status = -1;
    std::vector<std::string> lines;
};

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
    ConsoleOutput run_console(const std::string &code) const {
        const std::string command = "env -u LD_LIBRARY_PATH -u CORVSEC_LOG CORVSEC_STORE='" +
                                    (root_ / "store").string() + "' CORVSEC_DRIVES='" +
                                    (root_ / "drives").string() + "' '" CORVCHK_PATH "' DISK '" + code + "'";
        ConsoleOutput run;
        FILE *pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return run;
        std::string output;
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
        const int status = ::pclose(pipe);
        run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::size_t start = 0;
        for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
            run.lines.push_back(output.substr(start, end - start));
        if (start < output.size()) run.lines.push_back(output.substr(start));
        return run;
    }

    const corvsec::support::TempFolder folder_{"corvsec_e2e"};
    const fs::path root_ = folder_.path();
};

// Expected lines in order. "*" stands for the notice line (any text); the
// GET_VER line shows the console's own version, 21.
std::vector<std::string> expected_run(Profile profile) {
    const bool long_keys = profile == Profile::long_key;
    std::vector<std::string> lines = {
        "Corvane V2.1 Security Test ",
        "*",
        "TEST00: OP_DEV DISK  =0 ",
        "TEST01:  D_INTRO =0 ",
        "TEST02: GET_VER =21 ",
        "TEST02: V_CODE =0 ",
        "Test SHA1, R\xe9ponse Attendue: 84 98 3E 44 1C 3B D2 6E BA AE 4A A1 F9 51 29 E5 E5 46 70 F1",
        "Test SHA1, R\xe9ponse Calcul\xe9""e: 84 98 3e 44 1c 3b d2 6e ba ae 4a a1 f9 51 29 e5 e5 46 70 f1 ",
        "Test DES-MDC, R\xe9ponse Attendue: 42 e5 0c d2 24 ba ce ba 76 0b dd 2b d4 09 28 1a",
        "Test DES-MDC, R\xe9ponse Calcul\xe9""e: 42 e5 c d2 24 ba ce ba 76 b dd 2b d4 9 28 1a ",
        "TEST03: L_ACCR 0= 0 ",
        "TEST04: D_ACCR 0=  0 ",
        "TEST05:  SIGN + CPDECIPH 0= 0",
        "TEST06: L_ACCR 1 = 0 ",
        "TEST07:  SIGN + CPDECIPH 1= 0",
        "TEST08: L_ACCR 2 = 0 ",
        "TEST09: SIGN + CPDECIPH 2= 0",
        "TEST10: Generate Clear K2/IV2 is OK",
        "TEST11: Test D_AUTH is OK",
        "TEST12: Test D_SIGN is OK",
        "TEST13: Generate Encrypted K1 is OK",
    };
    if (long_keys)
        lines.insert(lines.end(), {"TEST14: L_ACCR 9 = 0 ", "TEST15: SIGN + CPDECIPH 9= 0",
                                   "ESC01: Escrow Info Read is OK", "ESC02: Escrow is OK",
                                   "ESC03: Escrow Test is OK"});
    lines.insert(lines.end(), {"DES01: MEMORY/MEMORY OK", "DES02:  MEMORY/FILE/FILE/MEMORY OK",
                               "DES03: MEM/FILE FILE/FILE FILE/MEM MEM/MEM OK",
                               "DES04: MEM/MEM MEM/FILE FILE/FILE FILE/MEM OK", "SEAL01: is  OK"});
    if (long_keys)
        lines.insert(lines.end(), {"3DES01: Generate Encrypted K11K12 is OK", "ESC04: Escrow is OK",
                                   "ESC05: Escrow Test is OK", "3DES02: MEMORY/MEMORY OK"});
    lines.push_back("End of Corvane V2.1 Tests");
    return lines;
}

void expect_lines(const ConsoleOutput &run, const std::vector<std::string> &expected) {
    std::string shown;
    for (const std::string &line : run.lines) shown += line + "\n";
    ASSERT_EQ(run.lines.size(), expected.size()) << shown;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        if (expected[i] == "*") {
            EXPECT_FALSE(run.lines[i].empty());
        } else {
            EXPECT_EQ(run.lines[i], expected[i]);
        }
    }
}

class E2eConsoleProfiles : public E2eConsoleRun, public ::testing::WithParamInterface<Profile> {};

TEST_P(E2eConsoleProfiles, EveryStepOfTheProfileSucceeds) {
    ASSERT_NO_FATAL_FAILURE(make_store(GetParam()));
    const ConsoleOutput run = run_console(kAccessCode);
    expect_lines(run, expected_run(GetParam()));
    // The two files stay behind: T1 the ciphertext, T2 the 22 plaintext bytes.
    const fs::path drive = root_ / "drives" / "c";
    ASSERT_TRUE(fs::exists(drive / "T1.OUT"));
    ASSERT_TRUE(fs::exists(drive / "T2.OUT"));
    EXPECT_EQ(fs::file_size(drive / "T1.OUT"), 24u);
    EXPECT_EQ(fs::file_size(drive / "T2.OUT"), 22u);
}

INSTANTIATE_TEST_SUITE_P(BothProfiles, E2eConsoleProfiles, ::testing::Values(Profile::short_key, Profile::long_key),
                         [](const ::testing::TestParamInfo<Profile> &info) {
                             return std::string(info.param == Profile::short_key ? "short_keys" : "long_keys");
                         });

TEST_F(E2eConsoleRun, WrongCodeStopsAfterTheCodeLine) {
    ASSERT_NO_FATAL_FAILURE(make_store(Profile::short_key));
    const ConsoleOutput run = run_console("not-the-code");
    expect_lines(run, {"Corvane V2.1 Security Test ", "*", "TEST00: OP_DEV DISK  =0 ", "TEST01:  D_INTRO =0 ",
                       "TEST02: GET_VER =21 ",
                       "TEST02: V_CODE =" + std::to_string(static_cast<int>(Code::wrong_code)) + " ",
                       "End of Corvane V2.1 Tests"});
    EXPECT_FALSE(fs::exists(root_ / "drives" / "c" / "T1.OUT"));
}

}  // namespace
