/*
 * Renders a finished RunReport as text in four forms: a plain summary, TAP version 13, JUnit XML
 * and JSON. Each function builds one string from the const report and writes nothing itself, so
 * they can be called in any order. All four treat input that is not a console run separately and
 * give its reason. The TAP text ends with the summary's lines as its notes. The XML and JSON forms
 * convert the report's device name and messages from Latin-1 to UTF-8 and escape them, while the
 * summary and TAP carry the bytes unchanged.
 */
#include "formats.h"

#include <cstdio>

namespace corvchk::report {
namespace {

// The console's bytes are Latin-1: each byte is the code point of its value.
// Control characters, which neither XML 1.0 nor a reader wants, become '?'.
std::string utf8_from_latin1(std::string_view text) {
    std::string out;
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and fall
    // into the control branch below.
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            out += '?';
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Two bytes cover 0x80 to 0xFF: the top two bits go into the lead byte, the low six
            // into the second. 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Serves double-quoted attribute values, so the apostrophe can stay as it is. Going character by
// character keeps the "&" of an entity just written from being escaped again.
std::string xml_text(std::string_view text) {
    std::string out;
    for (const char c : utf8_from_latin1(text)) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Returns the value with its quotes, so callers add none. Only the quote and the backslash need
// escaping, because the conversion has already turned line breaks and other control characters
// into '?'.
std::string json_text(std::string_view text) {
    std::string out = "\"";
    for (const char c : utf8_from_latin1(text)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string device_and_profile(const RunReport &report) {
    return "device " + (report.device.empty() ? std::string("\"\"") : report.device) + ", " +
           (report.profile == Profile::unknown ? std::string("profile not known")
                                               : std::string(profile_name(report.profile)) + " profile");
}

std::string_view outcome_name(Outcome outcome) {
    switch (outcome) {
    case Outcome::passed: return "passed";
    case Outcome::failed: return "failed";
    case Outcome::not_run: break;
    }
    return "not_run";
}

}  // namespace

std::string step_name(const Step &step) {
    return std::string(step.tag) + " " + std::string(step.title) + " (" + joined(step.operations) + ")";
}

std::string summary(const RunReport &report) {
    if (!report.is_run) return "not a console run: " + report.not_run_reason + "\n";
    std::string text;
    if (!report.stop.empty()) text += report.stop + "\n";
    // The stop line may already quote a failed step's message, and such a step is not listed
    // twice. This relies on failed steps having a message: an empty one is found in any stop text,
    // and the step would be left out.
    for (const StepResult &result : report.steps)
        if (result.outcome == Outcome::failed && report.stop.find(result.message) == std::string::npos)
            text += "failed " + std::string(result.step->tag) + ": " + result.message + "\n";
    if (!report.profile_note.empty()) text += report.profile_note + "\n";
    // The stop can be this very sentence, printed above already. The test compares the exact
    // wording, so the texts must change together.
    if (!report.finished && report.stop != "the output ends before the console's closing line")
        text += "the output ends before the console's closing line\n";
    text += std::to_string(report.passed()) + " of " + std::to_string(report.steps.size()) +
            " steps passed (" + device_and_profile(report) + ")\n";
    return text;
}

std::string tap(const RunReport &report) {
    std::string text = "TAP version 13\n";
    // A plan of 1..0 with SKIP alone reads as nothing to test; "Bail out!" tells the harness that
    // the run was aborted.
    if (!report.is_run) return text + "1..0 # SKIP not a console run: " + report.not_run_reason + "\n" +
                               "Bail out! not a console run\n";
    text += "1.." + std::to_string(report.steps.size()) + "\n";
    int number = 0;
    for (const StepResult &result : report.steps) {
        const std::string head = std::to_string(++number) + " - " + step_name(*result.step);
        switch (result.outcome) {
        case Outcome::passed: text += "ok " + head + "\n"; break;
        case Outcome::failed: text += "not ok " + head + ": " + result.message + "\n"; break;
        // TAP counts a skipped test as ok, so steps after the stop do not add failures of their
        // own.
        case Outcome::not_run: text += "ok " + head + " # SKIP " + result.message + "\n"; break;
        }
    }
    std::string notes = summary(report);
    // Relies on the summary ending each line with "\n". Without the last one, find would give
    // npos, end + 1 would wrap to 0 and the loop would start over without end.
    for (size_t at = 0; at < notes.size();) {
        const size_t end = notes.find('\n', at);
        text += "# " + notes.substr(at, end - at) + "\n";
        at = end + 1;
    }
    return text;
}

std::string junit(const RunReport &report) {
    const int failures = report.is_run ? report.count(Outcome::failed) : 0;
    const int skipped = report.is_run ? report.count(Outcome::not_run) : 0;
    // Either 0 or 1, however many reasons apply, since they share the single extra test case
    // written below. That case counts in the tests total: 30 steps without the closing line give
    // tests="31" errors="1".
    const int errors = report.is_run && report.profile_note.empty() && report.finished ? 0 : 1;
    const std::string totals = " tests=\"" + std::to_string(report.steps.size() + (errors ? 1 : 0)) +
                               "\" failures=\"" + std::to_string(failures) + "\" errors=\"" +
                               std::to_string(errors) + "\" skipped=\"" + std::to_string(skipped) + "\"";
    const std::string suite = "corvchk " + report.device;
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuites name=\"corvchk\"" + totals + ">\n";
    xml += "  <testsuite name=\"" + xml_text(suite) + "\"" + totals + ">\n";
    xml += "    <properties>\n";
    xml += "      <property name=\"device\" value=\"" + xml_text(report.device) + "\"/>\n";
    xml += "      <property name=\"profile\" value=\"" + std::string(profile_name(report.profile)) + "\"/>\n";
    xml += "    </properties>\n";
    // Escaped here once, so the uses below insert it as it is.
    const std::string classname = "corvchk." + xml_text(report.device.empty() ? "device" : report.device);
    // The first reason that applies is the one shown: not a run, then the profile note, then the
    // missing closing line.
    if (errors) {
        // What stops the run from being judged whole: not a run, no closing
        // line, a profile not known or not the one expected.
        const std::string why = !report.is_run ? "not a console run: " + report.not_run_reason
                                : !report.profile_note.empty() ? report.profile_note
                                                               : "the output ends before the console's closing line";
        xml += "    <testcase classname=\"" + classname + "\" name=\"the run\">\n";
        xml += "      <error type=\"run\" message=\"" + xml_text(why) + "\"/>\n";
        xml += "    </testcase>\n";
    }
    for (const StepResult &result : report.steps) {
        xml += "    <testcase classname=\"" + classname + "\" name=\"" + xml_text(step_name(*result.step)) + "\"";
        if (result.outcome == Outcome::passed) {
            xml += "/>\n";
            continue;
        }
        xml += ">\n";
        if (result.outcome == Outcome::failed) {
            // Tests whether a code is present, not its value; a failure without one, such as a
            // success line that never came, gets "no-line".
            const std::string type = result.code ? "code" : "no-line";
            xml += "      <failure type=\"" + type + "\" message=\"" + xml_text(result.message) + "\"/>\n";
        } else {
            xml += "      <skipped message=\"" + xml_text(result.message) + "\"/>\n";
        }
        xml += "    </testcase>\n";
    }
    xml += "  </testsuite>\n</testsuites>\n";
    return xml;
}

std::string json(const RunReport &report) {
    std::string out = "{\n";
    out += "  \"console_run\": " + std::string(report.is_run ? "true" : "false") + ",\n";
    // This shorter object has only two keys, so a reader must check console_run before looking for
    // the others.
    if (!report.is_run) return out + "  \"reason\": " + json_text(report.not_run_reason) + "\n}\n";
    out += "  \"device\": " + json_text(report.device) + ",\n";
    out += "  \"profile\": " + json_text(profile_name(report.profile)) + ",\n";
    out += "  \"profile_note\": " + (report.profile_note.empty() ? "null" : json_text(report.profile_note)) + ",\n";
    out += "  \"finished\": " + std::string(report.finished ? "true" : "false") + ",\n";
    out += "  \"passed\": " + std::to_string(report.passed()) + ",\n";
    out += "  \"total\": " + std::to_string(report.steps.size()) + ",\n";
    // Stricter than passed equal to total: with every step passed but the closing line missing,
    // the result is still "failed".
    out += "  \"result\": " + json_text(report.all_passed() ? "passed" : "failed") + ",\n";
    out += "  \"stop\": " + (report.stop.empty() ? "null" : json_text(report.stop)) + ",\n";
    out += "  \"steps\": [";
    for (size_t i = 0; i < report.steps.size(); ++i) {
        const StepResult &result = report.steps[i];
        const Step &step = *result.step;
        // The separator goes before each entry, so no comma trails the last one.
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"tag\": " + json_text(step.tag) + ", \"slot\": " + std::to_string(step.slot) +
               ", \"title\": " + json_text(step.title) + ", \"operations\": [";
        for (size_t k = 0; k < step.operations.size(); ++k)
            out += (k > 0 ? ", " : "") + json_text(step.operations[k]);
        out += "], \"result\": " + json_text(outcome_name(result.outcome));
        // Both keys are left out when no code is known; code_name is null when the code is known
        // but has no name in the library.
        if (result.code) {
            out += ", \"code\": " + std::to_string(*result.code);
            const std::string name = code_name(*result.code);
            out += ", \"code_name\": " + (name.empty() ? "null" : json_text(name));
        }
        out += ", \"message\": " + (result.message.empty() ? "null" : json_text(result.message)) + "}";
    }
    out += "\n  ]\n}\n";
    return out;
}

}  // namespace corvchk::report
