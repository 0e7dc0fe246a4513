/*
 * Turns the captured text of a console run into a report with an outcome for each step, the
 * device's profile and the reason the run stopped. read_run splits the text into lines, matches
 * those after the first two to rows of kSteps, works out the profile from the rows found, and then
 * walks that profile's steps in order to judge them. Where a call failed without a line showing
 * its code, it leaves the candidate steps in the report's suspects. read_library_log must
 * therefore come after read_run, on the same report: it uses those suspects to pin the code in the
 * log on one step. kSteps is shared by all of this, through indexes, pointers into it and views of
 * its tags.
 */
#include "console_run.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/code.h"

namespace corvchk::report {
namespace {

using K = LineKind;

// The order of the rows is the order of the run, and read_run refuses lines that go back in it.
// Row 0 must stay the device line and row 2 the access code, as match_line and read_run use those
// indexes directly. For a code step the text is the head before the digits, for a success step the
// whole line, and for a digest step the whole published line followed by the head of the computed
// one. Blanks count, doubled ones included. The literals are split after \xE9 because the "e" that
// follows would be read as another hex digit.
const std::vector<Step> kSteps = {
    {"TEST00", 0, "open the device", {"OP_DEV"}, K::code, "OP_DEV", false, "TEST00: OP_DEV "},
    {"TEST01", 1, "device introduction", {"D_INTRO"}, K::code, "D_INTRO", false, "TEST01:  D_INTRO ="},
    {"TEST02", 2, "access code", {"V_CODE"}, K::code, "V_CODE", false, "TEST02: V_CODE ="},
    {"SHA1", 3, "SHA-1 known answer", {"D_HASH_INIT", "D_HASH", "D_HASH_END"}, K::digests, "", false,
     "Test SHA1, R\xE9ponse Attendue: 84 98 3E 44 1C 3B D2 6E BA AE 4A A1 F9 51 29 E5 E5 46 70 F1",
     "Test SHA1, R\xE9ponse Calcul\xE9" "e: "},
    {"DES-MDC", 4, "DES-MDC known answer", {"D_HASH_INIT", "D_HASH", "D_HASH_END"}, K::digests, "", false,
     "Test DES-MDC, R\xE9ponse Attendue: 42 e5 0c d2 24 ba ce ba 76 0b dd 2b d4 09 28 1a",
     "Test DES-MDC, R\xE9ponse Calcul\xE9" "e: "},
    {"TEST03", 5, "read accreditation 0", {"L_ACCR"}, K::code, "L_ACCR", false, "TEST03: L_ACCR 0= "},
    {"TEST04", 5, "check accreditation 0", {"D_ACCR"}, K::code, "D_ACCR", false, "TEST04: D_ACCR 0=  "},
    {"TEST05", 5, "sign and decipher under key 0", {"D_SIGN", "D_CPDECIPH"}, K::success, "", false,
     "TEST05:  SIGN + CPDECIPH 0= 0"},
    {"TEST06", 6, "read and check accreditation 1", {"L_ACCR", "D_ACCR"}, K::code, "D_ACCR", false,
     "TEST06: L_ACCR 1 = "},
    {"TEST07", 6, "sign and decipher under key 1", {"D_SIGN", "D_CPDECIPH"}, K::success, "", false,
     "TEST07:  SIGN + CPDECIPH 1= 0"},
    {"TEST08", 7, "read and check accreditation 2", {"L_ACCR", "D_ACCR"}, K::code, "D_ACCR", false,
     "TEST08: L_ACCR 2 = "},
    {"TEST09", 7, "sign and decipher under key 2", {"D_SIGN", "D_CPDECIPH"}, K::success, "", false,
     "TEST09: SIGN + CPDECIPH 2= 0"},
    {"TEST10", 8, "seal key K2/IV2 enveloped and unwrapped", {"L_ACCR", "D_K2_2", "A_K2"}, K::success, "", false,
     "TEST10: Generate Clear K2/IV2 is OK"},
    {"TEST11", 9, "challenge authentication", {"D_ALEA", "D_AUTH", "DV_AUTH"}, K::success, "", false,
     "TEST11: Test D_AUTH is OK"},
    {"TEST12", 10, "signature verification", {"D_ALEA", "D_SIGN", "V_SIGN"}, K::success, "", false,
     "TEST12: Test D_SIGN is OK"},
    {"TEST13", 12, "DES key K1 enveloped and unwrapped", {"L_ACCR", "D_K1", "A_K1"}, K::success, "", false,
     "TEST13: Generate Encrypted K1 is OK"},
    {"TEST14", 13, "read and check accreditation 9", {"L_ACCR", "D_ACCR"}, K::code, "D_ACCR", true,
     "TEST14: L_ACCR 9 = "},
    {"TEST15", 13, "sign and decipher under key 9", {"D_SIGN", "D_CPDECIPH"}, K::success, "", true,
     "TEST15: SIGN + CPDECIPH 9= 0"},
    {"ESC01", 13, "escrow key read", {"L_CLESEQ"}, K::success, "", true, "ESC01: Escrow Info Read is OK"},
    {"ESC02", 14, "deposit of K1", {"D_DEPOT"}, K::success, "", true, "ESC02: Escrow is OK"},
    {"ESC03", 15, "deposit of K1 checked", {"D_EXDEPOT"}, K::success, "", true, "ESC03: Escrow Test is OK"},
    {"DES01", 16, "DES memory to memory", {"D_ALEA", "D_CHIF", "D_DECHIF"}, K::success, "", false,
     "DES01: MEMORY/MEMORY OK"},
    {"DES02", 17, "DES memory to file to memory", {"D_ALEA", "D_CHIF", "D_DECHIF"}, K::success, "", false,
     "DES02:  MEMORY/FILE/FILE/MEMORY OK"},
    {"DES03", 18, "DES through both files, from memory", {"D_ALEA", "D_CHIF", "D_DECHIF"}, K::success, "",
     false, "DES03: MEM/FILE FILE/FILE FILE/MEM MEM/MEM OK"},
    {"DES04", 19, "DES through both files, into memory", {"D_ALEA", "D_CHIF", "D_DECHIF"}, K::success, "",
     false, "DES04: MEM/MEM MEM/FILE FILE/FILE FILE/MEM OK"},
    {"SEAL01", 20, "seal of a file and of memory", {"D_SCEL"}, K::success, "", false, "SEAL01: is  OK"},
    {"3DES01", 25, "triple-DES key K11K12 enveloped and unwrapped", {"D_K1M", "A_K1M"}, K::success, "", true,
     "3DES01: Generate Encrypted K11K12 is OK"},
    {"ESC04", 26, "deposit of K11K12", {"D_DEPOT"}, K::success, "", true, "ESC04: Escrow is OK"},
    {"ESC05", 27, "deposit of K11K12 checked", {"D_EXDEPOT"}, K::success, "", true, "ESC05: Escrow Test is OK"},
    {"3DES02", 28, "triple-DES memory to memory", {"D_ALEA", "D_CHIF", "D_DECHIF"}, K::success, "", true,
     "3DES02: MEMORY/MEMORY OK"},
};

// Compared with the whole first line, so the blank at its end is needed.
constexpr std::string_view kBanner = "Corvane V2.1 Security Test ";
constexpr std::string_view kUsage = "Syntax is : Corvchk Device_Name Pin";
constexpr std::string_view kClosing = "End of Corvane V2.1 Tests";
// Compared as a prefix, because the version follows it on the line.
constexpr std::string_view kGetVersion = "TEST02: GET_VER =";

// A line as text that shows every byte: printable ASCII as it is, the rest
// as \xNN.
std::string shown(std::string_view line) {
    std::string text;
    for (const unsigned char c : line) {
        if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            // Room for the backslash, the x, two digits and the closing NUL.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    return text;
}

// The limit of three digits and the refusal of empty text let callers use std::stoi without it
// throwing. The lambda takes unsigned char because std::isdigit is undefined for negative values.
bool all_digits(std::string_view text) {
    return !text.empty() && text.size() <= 3 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The code of a code line "<head><code> ", when `line` is one.
std::optional<int> code_after(std::string_view line, std::string_view head) {
    if (!line.starts_with(head) || !line.ends_with(' ')) return std::nullopt;
    // With the 18-character head "TEST01:  D_INTRO =" and the line "TEST01:  D_INTRO =12 ", this
    // takes 21 - 18 - 1 = 2 characters, "12". Some heads end with a blank themselves, so a line
    // equal to its head gets this far; the length then wraps to npos, substr gives an empty view
    // and all_digits refuses it.
    const std::string_view digits = line.substr(head.size(), line.size() - head.size() - 1);
    if (!all_digits(digits)) return std::nullopt;
    const int code = std::stoi(std::string(digits));
    // Three digits reach 999, more than a one-byte status can hold.
    if (code > 255) return std::nullopt;
    return code;
}

// Hexadecimal byte values separated by blanks, in either case, with or
// without leading zeros.
std::optional<std::vector<int>> hex_bytes(std::string_view text) {
    // Text without digits gives an empty list, not a failure, so a computed-digest line with
    // nothing after its label still matches its step and is found to differ later.
    std::vector<int> bytes;
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        // find gives npos for the last value, and min turns that into the end of the text. The
        // character at `at` is not a blank here, so `end` is past it and the loop always moves on.
        const size_t end = std::min(text.find(' ', at), text.size());
        const std::string digits(text.substr(at, end - at));
        if (digits.size() > 2 || !std::all_of(digits.begin(), digits.end(),
                                              [](unsigned char c) { return std::isxdigit(c); }))
            return std::nullopt;
        // "A" and "0a" both give 10, which is why digests are compared as numbers and not as text.
        bytes.push_back(std::stoi(digits, nullptr, 16));
        at = end;
    }
    return bytes;
}

// One line of the output matched to a step.
struct Match {
    size_t step = 0;           // index in kSteps
    std::optional<int> code = {};   // code lines
    bool published = false;    // digests: the published line (else the computed one)
    std::vector<int> digest = {};   // digests: the bytes of the line
    std::string device = {};   // TEST00: the device name
};

// Tries the rows in order and returns the first that fits. A break leaves the switch, not the
// loop, so the search goes on with the next row.
std::optional<Match> match_line(std::string_view line) {
    for (size_t index = 0; index < kSteps.size(); ++index) {
        const Step &step = kSteps[index];
        switch (step.kind) {
        case K::code:
            if (index == 0) {
                // "TEST00: OP_DEV <name>  =<code> ": the name may hold anything.
                const size_t equals = line.rfind("  =");
                // Taking the last "  =" lets the name hold one too: "TEST00: OP_DEV a  =b  =0 "
                // gives the name "a  =b" and code 0. It must not start inside the 15-character
                // head, which ends with a blank: in "TEST00: OP_DEV  =0 " it is found at 14, and
                // the length of the name, 14 - 15, would wrap.
                if (!line.starts_with(step.line) || equals == std::string_view::npos ||
                    equals < step.line.size())
                    break;
                if (const auto code = code_after(line.substr(equals), "  ="))
                    return Match{.step = index, .code = code,
                                 .device = std::string(line.substr(step.line.size(), equals - step.line.size()))};
            } else if (const auto code = code_after(line, step.line)) {
                return Match{.step = index, .code = code};
            }
            break;
        case K::success:
            if (line == step.line) return Match{.step = index};
            break;
        case K::digests: {
            const bool published = line == step.line;
            if (!published && !line.starts_with(step.label)) break;
            // In the published line the first ": " stands just before the values, so the bytes
            // start two characters after it.
            const std::string_view values =
                published ? line.substr(line.find(": ") + 2) : line.substr(step.label.size());
            if (const auto bytes = hex_bytes(values)) return Match{.step = index, .published = published, .digest = *bytes};
            break;
        }
        }
    }
    return std::nullopt;
}

// The output's lines without their line ends ("\n", or "\r\n" as the
// console writes them on Windows); `complete` is false when the last one has
// no line end.
std::vector<std::string_view> split_lines(std::string_view output, bool &complete) {
    // The views point into `output`, which must outlive them. Empty output gives no lines and
    // counts as complete. "a\r\nb" gives "a" and "b" and is not complete.
    std::vector<std::string_view> lines;
    complete = true;
    while (!output.empty()) {
        const size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        if (end == std::string_view::npos) complete = false;
        // Takes off one '\r' and nothing else: the banner and the code lines end with a blank that
        // the matching needs.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // The newline goes with its line, so output that ends with one yields no empty last line.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    }
    return lines;
}

// "a, b or c".
std::string listed(const std::vector<std::string_view> &items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += i + 1 == items.size() ? " or " : ", ";
        text += items[i];
    }
    return text;
}

// Meant for code steps, as the other rows have no coded operation. A code that is not in the table
// is given by its number alone.
std::string answered(const Step &step, int code) {
    std::string text = std::string(step.coded_operation) + " answered " + std::to_string(code);
    if (const std::string words = code_words(code); !words.empty()) text += ", " + words;
    return text;
}

RunReport not_a_run(std::string reason) {
    RunReport report;
    report.not_run_reason = std::move(reason);
    return report;
}

}  // namespace

// The span and the pointers from steps_of refer to a constant with static storage, so they stay
// valid after a report is built.
std::span<const Step> all_steps() { return kSteps; }

// An unknown profile gets the same list as a short-key one: the long-key steps are left out unless
// the profile is known to be long.
std::vector<const Step *> steps_of(Profile profile) {
    std::vector<const Step *> steps;
    for (const Step &step : kSteps)
        if (!step.long_only || profile == Profile::long_keys) steps.push_back(&step);
    return steps;
}

std::string code_name(int code) {
    for (const corvsec::CodeInfo &info : corvsec::code_table())
        if (static_cast<int>(info.code) == code) return std::string(info.name);
    return "";
}

std::string code_words(int code) {
    std::string name = code_name(code);
    if (name.empty()) return "";
    // Drops the name's prefix up to its first underscore: CORVSEC_BAD_FORMAT becomes "bad format".
    // Without an underscore, npos + 1 wraps to 0 and nothing is erased.
    name.erase(0, name.find('_') + 1);
    for (char &c : name) c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Reads the last line of the log alone. It gives false, with the report unchanged, when that line
// has not the expected shape or its code name is not in the table. It gives true without a change
// when the code is zero or the report has no suspects.
bool read_library_log(RunReport &report, std::string_view log) {
    while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.remove_suffix(1);
    // The line ends at the end of the log are gone by now; otherwise the text after the last '\n'
    // would be empty.
    const std::string_view last = log.substr(log.rfind('\n') == std::string_view::npos ? 0 : log.rfind('\n') + 1);
    const size_t pid = last.find("pid="), arrow = last.find(" -> ");
    if (pid == std::string_view::npos || arrow == std::string_view::npos) return false;
    const size_t op_start = last.find(' ', pid);
    if (op_start == std::string_view::npos || op_start > arrow) return false;
    // In "pid=12 D_SIGN x -> NAME y" this takes "D_SIGN x", between the blank after the pid and
    // the arrow, and the next line cuts it to "D_SIGN". The code's name is cut at its first blank
    // in the same way.
    std::string_view operation = last.substr(op_start + 1, arrow - op_start - 1);
    operation = operation.substr(0, operation.find(' '));
    std::string_view name = last.substr(arrow + 4);
    name = name.substr(0, name.find(' '));
    // Stays -1 for a name the table does not have, which the test after the loop turns into false.
    int code = -1;
    for (const corvsec::CodeInfo &info : corvsec::code_table())
        if (info.name == name) code = static_cast<int>(info.code);
    if (code <= 0 || report.suspects.empty()) return code >= 0;

    // Steps that are both suspects and users of the logged operation. With TEST10 to TEST13 as
    // suspects, D_AUTH points to TEST11 alone, while D_ALEA fits TEST11 and TEST12.
    std::vector<StepResult *> makers;
    for (StepResult &result : report.steps)
        if (std::find(report.suspects.begin(), report.suspects.end(), result.step->tag) != report.suspects.end() &&
            std::find(result.step->operations.begin(), result.step->operations.end(), operation) !=
                result.step->operations.end())
            makers.push_back(&result);
    std::string answer = std::string(operation) + " answered " + std::to_string(code);
    if (const std::string words = code_words(code); !words.empty()) answer += ", " + words;
    // With no candidate or several, no step can be blamed, so the outcomes stay and the answer is
    // just added to the stop reason.
    if (makers.size() != 1) {
        report.stop += "; the library's log ends with " + answer;
        return true;
    }
    const std::string text = answer + " (the library's log)";
    // That step failed with the code; the steps after it did not run.
    StepResult &maker = *makers.front();
    // Set before the loop, because the steps marked as not run quote it.
    report.stop = "stopped at " + std::string(maker.step->tag) + ": " + text;
    bool after = false;
    for (StepResult &result : report.steps) {
        if (&result == &maker) {
            result.outcome = Outcome::failed;
            result.code = code;
            result.message = text;
            after = true;
        } else if (after && result.outcome != Outcome::passed) {
            result.outcome = Outcome::not_run;
            result.message = "not run: " + report.stop;
        }
    }
    report.suspects = {maker.step->tag};
    return true;
}

std::string_view profile_name(Profile profile) {
    switch (profile) {
    case Profile::short_keys: return "short-key";
    case Profile::long_keys: return "long-key";
    case Profile::unknown: break;
    }
    return "unknown";
}

std::string joined(const std::vector<std::string_view> &items) {
    std::string text;
    for (const std::string_view item : items) text += (text.empty() ? "" : ", ") + std::string(item);
    return text;
}

int RunReport::count(Outcome outcome) const {
    return static_cast<int>(std::count_if(steps.begin(), steps.end(),
                                          [outcome](const StepResult &r) { return r.outcome == outcome; }));
}

// Passed steps are not enough: output cut just before the closing line can have them all, and a
// run on the wrong profile can pass its own list. The is_run test matters too, as a report from
// not_a_run has no steps and 0 would equal 0.
bool RunReport::all_passed() const {
    return is_run && finished && profile_note.empty() && passed() == static_cast<int>(steps.size());
}

// `expected` is the profile the caller counts on, or unknown for no expectation. Text that does
// not fit the console's output gives a report with just a reason; otherwise the report has one
// result for each step of the judged profile, in the order of the run.
RunReport read_run(std::string_view output, Profile expected) {
    bool complete = false;
    const std::vector<std::string_view> lines = split_lines(output, complete);
    if (lines.empty()) return not_a_run("the input is empty");
    if (lines[0] != kBanner) return not_a_run("line 1 is not the console's banner: \"" + shown(lines[0]) + "\"");
    if (lines.size() > 2 && lines[2] == kUsage)
        return not_a_run("the console printed its usage text: it was not started with a device name and a code");

    // Every line after the notice is a step's line, in the order of the run,
    // up to the closing line.
    RunReport report;
    report.is_run = true;
    // The lines matched so far, by index in kSteps.
    std::vector<std::vector<Match>> found(kSteps.size());
    size_t last_step = 0;
    bool any = false;
    bool version_line = false;  // TEST02's line of the console's version
    // Starts at the third line, as the second is the notice and is not checked. Messages count
    // from 1, hence the + 1.
    for (size_t number = 2; number < lines.size(); ++number) {
        const std::string_view line = lines[number];
        const std::string where = "line " + std::to_string(number + 1);
        if (report.finished) return not_a_run(where + " follows the closing line: \"" + shown(line) + "\"");
        // A closing text that is the last line and has no line end does not count. It matches no
        // step either, so it is handled below as output cut short.
        if (line == kClosing && (complete || number + 1 < lines.size())) {
            report.finished = true;
            continue;
        }
        // Accepted once, and not after TEST02's code line. A second one falls through to
        // match_line, fits no row and is refused.
        if (line.starts_with(kGetVersion) && !version_line && found[2].empty()) {
            version_line = true;  // the console's own version, before TEST02's code line
            continue;
        }
        const std::optional<Match> match = match_line(line);
        if (!match && !complete && number + 1 == lines.size()) break;  // cut short: the console died
        if (!match) return not_a_run(where + " is no line of the console: \"" + shown(line) + "\"");
        // Steps may be skipped but not revisited. An equal index passes, since a digest step has
        // two lines; repeats are refused below.
        if (any && match->step < last_step)
            return not_a_run(where + " comes out of the run's order: \"" + shown(line) + "\"");
        std::vector<Match> &lines_of_step = found[match->step];
        const size_t wanted = kSteps[match->step].kind == K::digests ? 2 : 1;
        // The published line has to be the first of its step's two, so one that comes after
        // another line of the step is refused as well.
        if (lines_of_step.size() == wanted || (!lines_of_step.empty() && match->published))
            return not_a_run(where + " repeats a line of " + std::string(kSteps[match->step].tag));
        lines_of_step.push_back(*match);
        last_step = match->step;
        any = true;
    }
    if (!found[0].empty()) report.device = found[0][0].device;

    // The profile: only a long-key run prints the lines of its own steps
    // (TEST14 is printed whenever slot 13 runs them); a short-key run goes
    // from slot 13 to the steps after it without them.
    bool long_lines = false, after_slot_13 = false;
    for (size_t index = 0; index < kSteps.size(); ++index) {
        if (found[index].empty()) continue;
        long_lines = long_lines || kSteps[index].long_only;
        after_slot_13 = after_slot_13 || (!kSteps[index].long_only && kSteps[index].slot > 13);
    }
    // Tested first, because a long-key run also prints lines such as DES01 (slot 16), which set
    // after_slot_13.
    if (long_lines)
        report.profile = Profile::long_keys;
    else if (after_slot_13)
        report.profile = Profile::short_keys;
    // A mismatch does not refuse the run. It leaves a note that keeps all_passed false, and the
    // steps are judged by the profile the lines show.
    if (expected != Profile::unknown && report.profile != Profile::unknown && expected != report.profile) {
        report.profile_note = "the device has the " + std::string(profile_name(report.profile)) +
                              " profile, not the " + std::string(profile_name(expected)) + " one";
    }
    const Profile judged = report.profile == Profile::unknown ? expected : report.profile;

    // Each step of the profile, in order. After the last line the run
    // printed, the steps up to the next code line are those whose calls may
    // have stopped the run without a line (and the last printed step's own,
    // when its line is not a code line).
    const std::vector<const Step *> steps = steps_of(judged);
    // The value steps.size() stands for "no step printed a line". Subtracting kSteps.data() from a
    // step's pointer gives its index in `found`, which works because steps_of returns pointers
    // into kSteps.
    size_t last_printed = steps.size();
    for (size_t i = 0; i < steps.size(); ++i)
        if (!found[static_cast<size_t>(steps[i] - kSteps.data())].empty()) last_printed = i;
    bool stopped = false;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step &step = *steps[i];
        const std::vector<Match> &lines_of_step = found[static_cast<size_t>(&step - kSteps.data())];
        // Passed is the starting value: a success line that was found, a zero code or two equal
        // digests reach the end of the loop without changing it.
        StepResult result{&step, Outcome::passed, std::nullopt, ""};
        const bool after_last = last_printed == steps.size() || i > last_printed;
        if (stopped) {
            result.outcome = Outcome::not_run;
            result.message = "not run: " + report.stop;
        } else if (step.kind == K::code && !lines_of_step.empty()) {
            result.code = lines_of_step[0].code;
            if (*result.code != 0) {
                // A later call of the slot may replace the code (TEST03's
                // L_ACCR by D_ACCR): the run stopped here only when no later
                // line follows.
                result.outcome = Outcome::failed;
                result.message = answered(step, *result.code);
                if (i == last_printed) {
                    report.stop = "stopped at " + std::string(step.tag) + ": " + result.message;
                    stopped = true;
                }
            }
        } else if (step.kind == K::digests && lines_of_step.size() == 2) {
            // The published bytes come from a line equal to the one in kSteps, so a short or empty
            // computed digest differs too. A difference fails the step but does not mark the run
            // as stopped.
            if (lines_of_step[0].digest != lines_of_step[1].digest) {
                result.outcome = Outcome::failed;
                result.message = "the computed digest differs from the published one";
            }
        } else if (lines_of_step.empty() && !after_last) {
            // A later line was printed, so the run went on past this step, and its own missing
            // line is not where the run stopped.
            result.outcome = Outcome::failed;
            result.message = "no line: the console's comparison after " + joined(step.operations) +
                             " did not hold";
        } else if (lines_of_step.empty() || (step.kind == K::digests && lines_of_step.size() < 2)) {
            // The run ends here without a line of this step. A call of this
            // step, of the success-line steps up to the next line printed
            // whenever its step runs, or of the last printed step after its
            // own line, left a non-zero code that no line shows.
            std::vector<std::string_view> suspects;
            const Step *before = last_printed < steps.size() && i == last_printed + 1 ? steps[last_printed] : nullptr;
            // A code line shows its step's code, so such a step needs no suspicion. A success or
            // digest line shows none.
            if (before && before->kind != K::code) suspects.push_back(before->tag);
            // The scan takes this step whatever its kind, then goes on through success steps up to
            // the next code or digest step. After TEST09 in a long-key run it adds TEST10 to
            // TEST13 and stops at TEST14.
            size_t j = i;
            for (; j < steps.size() && (j == i || steps[j]->kind == K::success); ++j)
                if (steps[j]->kind == K::success) suspects.push_back(steps[j]->tag);
            // When a code or digest step follows, its missing line shows that the run stopped
            // before it. When none follows, the console may have reached its end with comparisons
            // that did not hold, so the message below leaves that open.
            const bool printed_line_follows = j < steps.size();
            if (report.finished && suspects.size() == 1 && before && suspects[0] == before->tag) {
                // Nothing between the last printed step and this one, which
                // prints whenever it runs: the last step's calls stopped the
                // run after its line.
                StepResult &previous = report.steps.back();
                // Here `previous` is the result of `before`: each turn adds one result, and
                // `before` is set only for the step right after it. For example, TEST05's line is
                // there, TEST06's is not and the closing line is: TEST05 fails and TEST06 did not
                // run. The reference must not be used after the push_back below, which may move
                // the results.
                previous.outcome = Outcome::failed;
                previous.message = "its line is printed, then " +
                                   (before->kind == K::digests ? std::string(before->operations.back())
                                                               : "one of " + listed(before->operations)) +
                                   " left a non-zero code, which the console does not print";
                report.stop = "stopped at " + std::string(before->tag) + ": " + previous.message;
                report.suspects = suspects;
                result.outcome = Outcome::not_run;
                result.message = "not run: " + report.stop;
                stopped = true;
                report.steps.push_back(result);
                // The result has just been added; going on to the end of the loop would add it
                // twice.
                continue;
            }
            result.outcome = Outcome::failed;
            if (!report.finished) {
                // Output cut short says nothing about which call failed, so no suspects are stored
                // and read_library_log will not blame a step.
                result.message = "no line: the output ends before it";
            } else if (step.kind != K::success) {
                result.message = "no line: the run ended before it";
            } else {
                std::string calls;
                if (suspects.size() == 1) {
                    // This step is itself a success step and so among the suspects; if there is
                    // one suspect, it is this step, and its operations can be named.
                    calls = listed(step.operations);
                } else {
                    const bool own_line_first = before && suspects[0] == before->tag;
                    // Owns the strings that the views given to listed refer to. With TEST09
                    // printed last in a long-key run the text becomes "a call of TEST09 (after its
                    // line), TEST10 or a later step up to TEST13".
                    std::vector<std::string> parts;
                    if (own_line_first) parts.push_back(std::string(before->tag) + " (after its line)");
                    parts.push_back(std::string(step.tag));
                    if (suspects.size() > (own_line_first ? 2u : 1u))
                        parts.push_back("a later step up to " + std::string(suspects.back()));
                    calls = "a call of " + listed(std::vector<std::string_view>(parts.begin(), parts.end()));
                }
                result.message = "no line: " + calls + " left a non-zero code, which the console does not print";
                report.suspects = suspects;
                if (!printed_line_follows)
                    result.message += suspects.size() == 1 ? ", or the comparison did not hold"
                                                           : ", or the comparisons did not hold";
            }
            // The later steps quote this text, so the message must be complete by now.
            report.stop = "stopped at " + std::string(step.tag) + ": " + result.message;
            stopped = true;
        }
        report.steps.push_back(result);
    }
    // Reached without a stop reason when the steps have their lines but the closing line is
    // missing or cut.
    if (!report.finished && report.stop.empty())
        report.stop = "the output ends before the console's closing line";
    // A run that stopped before slot 13 cannot tell its profile, and has
    // failed already; one that did not stop always tells it.
    if (report.profile == Profile::unknown && report.stop.empty())
        report.profile_note = "the device's profile is not known: the run ended before slot 13";
    return report;
}

}  // namespace corvchk::report
