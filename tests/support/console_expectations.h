// Console runs as processes, for the end-to-end and token tests: a command
// run and its lines, the transcript of a run, and the lines compared.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include <string>
#include <vector>

#include "device/profile.h"
#include "support/console_transcript.h"

namespace corvsec::e2e {

using device::Profile;

struct CommandOutput {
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
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    const int status = ::pclose(pipe);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        run.lines.push_back(output.substr(start, end - start));
    if (start < output.size()) run.lines.push_back(output.substr(start));
    return run;
}

// Expected lines in order. "*" stands for the notice line (any text).
inline std::vector<std::string> expected_run(Profile profile, const std::string &device) {
    return support::transcript::full_run(profile == Profile::long_key, device, "*");
}

// A run whose access code is refused with `code`.
inline std::vector<std::string> code_refused_run(const std::string &device, int code) {
    return support::transcript::code_refused(device, code, "*");
}

inline void expect_lines(const std::vector<std::string> &lines, const std::vector<std::string> &expected) {
    std::string shown;
    for (const std::string &line : lines) shown += line + "\n";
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
