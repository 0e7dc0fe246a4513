// The console's output read back: its fixed lines matched to the steps of
// the self-test, and each step of the device's profile judged from them.
//
// The console prints a code line for some steps (always, showing the code),
// a success line for others (only when the step's comparison holds), and
// the two digests of each hash step; the run stops after the first slot
// that leaves a non-zero code. A step's outcome is read from these lines
// alone, so a call whose code no line shows is known only to have stopped
// the run somewhere between the last line printed and the next code line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvchk::report {

enum class Profile { unknown, short_keys, long_keys };

enum class LineKind {
    code,     // printed whenever the step runs, with the code of one call
    success,  // printed only when the step's comparison holds
    digests,  // the published and the computed digest, always both
};

struct Step {
    std::string_view tag;          // "TEST07", "DES02"; the hash steps "SHA1", "DES-MDC"
    int slot;                      // the sequencer's slot (0 to 39)
    std::string_view title;        // what the step tests
    std::vector<std::string_view> operations;  // the library calls it makes
    LineKind kind;
    std::string_view coded_operation;  // code lines: the call whose code the line shows
    bool long_only;                // run in the long-key profile only
    // The line, without its "\n": a code line's text before the code, a
    // success line whole, a hash step's published digest line; and a hash
    // step's label of the computed digest.
    std::string_view line;
    std::string_view label = {};
};

// Every step of the self-test, in the order of the run.
std::span<const Step> all_steps();
// The steps a run of `profile` makes (the short-key profile's when unknown).
std::vector<const Step *> steps_of(Profile profile);

enum class Outcome {
    passed,
    failed,   // its code line shows a non-zero code, its comparison failed, or the run stopped at it
    not_run,  // the run stopped before it
};

struct StepResult {
    const Step *step;
    Outcome outcome;
    std::optional<int> code;  // the code its line shows
    std::string message;      // why it failed or did not run; empty when passed
};

struct RunReport {
    bool is_run = false;       // false: the input is not the output of a console run
    std::string not_run_reason;  // why not, with the line concerned
    std::string device;        // the device name of the TEST00 line (Latin-1 bytes)
    Profile profile = Profile::unknown;  // the device's, as the lines tell it
    std::string profile_note;  // empty, or why the profile is unknown or unexpected
    bool finished = false;     // the closing line is there
    std::vector<StepResult> steps;
    std::string stop;          // "stopped at ...", empty when the run went through
    // The steps whose calls may have stopped the run where no line shows the
    // code, in order; empty when a line shows it or the run went through.
    std::vector<std::string_view> suspects;
    int count(Outcome outcome) const;  // the steps with this outcome
    int passed() const { return count(Outcome::passed); }
    bool all_passed() const;   // every step passed, the profile known (and as expected) and the run finished
};

// Reads a console run's output. `expected` is the profile the caller
// expects, or unknown to take the device's.
RunReport read_run(std::string_view output, Profile expected = Profile::unknown);

// Reads the library's log of the same run (CORVSEC_LOG: one line per call,
// "... pid=N OPERATION ... -> CODE_NAME ..."): when the lines left the call
// that stopped the run unknown, the log's last line names it and its code.
// A call that only one of the suspects makes becomes that step's failure;
// otherwise the stop tells the call beside the suspects. False when the log
// has no such line.
bool read_library_log(RunReport &report, std::string_view log);

// "wrong code" for 6: the library's name of the code, in words; empty for a
// code the library does not define.
std::string code_words(int code);
// "A_K1, D_K1": the items, a comma and a blank between them.
std::string joined(const std::vector<std::string_view> &items);
// "CORVSEC_WRONG_CODE", or empty.
std::string code_name(int code);
std::string_view profile_name(Profile profile);  // "long-key", "short-key", "unknown"

}  // namespace corvchk::report
