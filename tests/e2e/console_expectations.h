// What a whole console run prints when every step succeeds, for the end-to-end
// tests of each device kind.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include <string>
#include <vector>

#include "device/profile.h"

namespace corvsec::e2e {

using device::Profile;

// Runs a console through the shell, gathers its standard output as lines and compares them with a
// transcript built for the key profile. A test passes the lines from run_command and the list from
// expected_run to expect_lines, which compares them one to one, spaces included. The exit status
// is kept apart from the lines, and expect_lines does not look at it. The helpers share no state.
struct CommandOutput {
    // Stays -1 when the command could not be started or did not exit normally.
    int exit_status = -1;
    std::vector<std::string> lines;
};

// Runs a shell command and splits what it prints into lines.
inline CommandOutput run_command(const std::string &command) {
    CommandOutput run;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::string output;
    char buffer[4096];
    // Appends by count, so the buffer needs no terminator and NUL bytes survive. The loop ends
    // when fread returns 0, and only then may the pipe be closed, or a command still printing
    // would lose its reader.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    const int status = ::pclose(pipe);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::size_t start = 0;
    // Takes the lines that end in a newline. For "a\nb" the loop yields "a" and the check after it
    // adds "b"; for "a\n" nothing is left over and no empty line is added.
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        run.lines.push_back(output.substr(start, end - start));
    if (start < output.size()) run.lines.push_back(output.substr(start));
    return run;
}

// Expected lines in order. "*" stands for the notice line (any text); the
// GET_VER line shows the console's own version, 21.
inline std::vector<std::string> expected_run(Profile profile, const std::string &device) {
    const bool long_keys = profile == Profile::long_key;
    // The literals after \xe9 are split before an "e" because a hex escape would swallow that
    // letter as another digit. The calculated DES-MDC line has no leading zeros, so 0c shows as
    // "c". These 21 lines are common to both profiles; a whole run has 27 lines with short keys
    // and 36 with long ones.
    std::vector<std::string> lines = {
        "Corvane V2.1 Security Test ",
        "*",
        "TEST00: OP_DEV " + device + "  =0 ",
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

inline void expect_lines(const std::vector<std::string> &lines, const std::vector<std::string> &expected) {
    std::string shown;
    for (const std::string &line : lines) shown += line + "\n";
    // Fatal, since the loop indexes both lists by the length of one. The whole output is shown
    // because a missing line shifts all that follow.
    ASSERT_EQ(lines.size(), expected.size()) << shown;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        if (expected[i] == "*") {
            EXPECT_FALSE(lines[i].empty());
        } else {
            EXPECT_EQ(lines[i], expected[i]);
        }
    }
}

// Test names for the two profiles.
inline std::string profile_name(const ::testing::TestParamInfo<Profile> &info) {
    return info.param == Profile::short_key ? "short_keys" : "long_keys";
}

}  // namespace corvsec::e2e
