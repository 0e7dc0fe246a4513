// What the console should print, and what the scripted library should log,
// built from exact line constants.
#ifndef CORVCHK_TESTS_CONSOLE_EXPECTED_H
#define CORVCHK_TESTS_CONSOLE_EXPECTED_H

#include <string>
#include <string_view>
#include <vector>

namespace expect {

enum class Profile { short_keys, long_keys };

// ---- Output lines, each with its "\n" ----------------------------------------
extern const std::string banner;
extern const std::string notice;  // stands for the console's own notice line
extern const std::string usage_syntax, usage_device, usage_pin;
extern const std::string closing;
extern const std::string get_ver;
extern const std::string sha_expected, sha_computed, sha_zeros;
extern const std::string mdc_expected, mdc_computed, mdc_zeros;
extern const std::string test05, test07, test09, test10, test11, test12, test13, test15;
extern const std::string esc01, esc02, esc03, esc04, esc05;
extern const std::string des01, des02, des03, des04, seal01, tdes01, tdes02;

std::string test00(std::string_view device, int code);
std::string test01(int code);
std::string test02(int code);
std::string test03(int code);
std::string test04(int code);
std::string test06(int code);
std::string test08(int code);
std::string test14(int code);

// The whole standard output as a list of lines. Editing helpers name a line
// that must be there; a missing one is a fault of the table and aborts.
class Output {
public:
    explicit Output(std::vector<std::string> lines) : lines_(std::move(lines)) {}
    Output &without(const std::string &line);
    Output &replacing(const std::string &line, const std::string &by);
    // Keeps the lines up to this one (included), then the closing line.
    Output &ending_after(const std::string &line);
    // Keeps the lines before this one, then the closing line.
    Output &ending_before(const std::string &line);
    const std::vector<std::string> &lines() const { return lines_; }

private:
    size_t index_of(const std::string &line) const;
    std::vector<std::string> lines_;
};

Output usage();
// A run in which every call succeeds and every comparison holds.
Output full_run(Profile profile);

// ---- Call log -------------------------------------------------------------------
// Every log line of such a run, in order, for the device "DISK" and an
// 8-character access code.
std::vector<std::string> full_log(Profile profile);

// The calls ("OP#N") of such a run, up to and including `last` (all when empty).
std::vector<std::string> calls(Profile profile, const std::string &last = "");

// Log line of an enciphering call; an operand is "mem", "T1" or "T2".
std::string cipher_line(const std::string &call, bool triple, int in_length,
                        const std::string &in, const std::string &out);

}  // namespace expect

#endif
