// The reader of the console's output on runs made up line by line: what is
// not a console run, line ends and truncation, codes with and without a
// name, the profile expected, and the escaping of the JUnit and JSON forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_run.h"
#include "formats.h"
#include "runner/expected.h"

namespace {

using namespace corvchk::report;
using expect::Output;
// The fixtures have their own Profile type, distinct from the report's Profile that read_run takes
// and gives, so tests that compare the two map one to the other by hand.
constexpr expect::Profile S = expect::Profile::short_keys;
constexpr expect::Profile L = expect::Profile::long_keys;

// Joins the expected lines into the text a console would print, swapping each line's own end for
// `line_end`. The entry equal to expect::notice is replaced by a fixed sentence that carries its
// own "\n", so that the cut below treats it like the others.
std::string text_of(const Output &out, const std::string &line_end = "\n")
{
    std::string text;
    for (std::string line : out.lines()) {
        if (line == expect::notice) line = "Self-test of the security library\n";
        // Drops one character, the line's "\n". Every line must therefore be non-empty and end in
        // exactly that one character; a line ending in "\r\n" would keep its "\r".
        line.pop_back();
        text += line + line_end;
    }
    return text;
}

// Gives the first step with this tag, as a reference into `report`. When `report` is a temporary,
// the result may be used only within the same full expression. An unknown tag fails the test but
// still gives an empty result, so the caller's remaining checks run.
const StepResult &result_of(const RunReport &report, std::string_view tag)
{
    for (const StepResult &result : report.steps)
        if (result.step->tag == tag) return result;
    // Static, because the reference given back must outlive this call.
    static const StepResult none{};
    ADD_FAILURE() << "no step " << tag;
    return none;
}

TEST(ReadRun, FullRunsPassInBothProfilesWithEitherLineEnd)
{
    // The number of steps depends on the profile: 21 with short keys, 30 with long ones.
    for (const auto &[profile, total] : {std::pair{S, 21}, std::pair{L, 30}}) {
        for (const std::string line_end : {"\n", "\r\n"}) {
            const RunReport report = read_run(text_of(expect::full_run(profile), line_end));
            EXPECT_TRUE(report.all_passed()) << summary(report);
            EXPECT_EQ(report.passed(), total);
            EXPECT_EQ(report.device, "DISK");
            EXPECT_EQ(report.profile, profile == L ? Profile::long_keys : Profile::short_keys);
        }
    }
}

struct NotARun {
    std::string name;
    std::string input;
    std::string reason;  // a part of the reason given
};

TEST(ReadRun, TellsWhatIsNoConsoleRun)
{
    const std::string full = text_of(expect::full_run(S));
    const std::string before_closing = full.substr(0, full.find("End of"));
    // Each input breaks one rule. Code 256 makes its line unknown, while 255 is still read as a
    // code in a later test. The last case expects the control byte quoted as the four visible
    // characters \x01, not copied raw into the reason.
    const std::vector<NotARun> cases = {
        {"empty", "", "empty"},
        {"other text", "hello\nworld\n", "line 1 is not the console's banner: \"hello\""},
        {"usage text", text_of(expect::usage()), "usage text"},
        {"a foreign line", before_closing + "Segmentation fault\n" + "End of Corvane V2.1 Tests\n",
         "line 27 is no line of the console: \"Segmentation fault\""},
        {"a line after the closing line", full + "TEST00: OP_DEV DISK  =0 \n", "follows the closing line"},
        {"two runs", full + full, "follows the closing line"},
        {"lines out of order",
         text_of(Output(expect::full_run(S)).replacing(expect::test01(0), "TEST05:  SIGN + CPDECIPH 0= 0\n")),
         "out of the run's order"},
        {"a repeated line", before_closing + "SEAL01: is  OK\nEnd of Corvane V2.1 Tests\n", "repeats a line of SEAL01"},
        {"a code beyond a byte", text_of(expect::full_run(S).replacing(expect::test02(0), "TEST02: V_CODE =256 \n")),
         "no line of the console"},
        {"a byte in the output", std::string("Corvane V2.1 Security Test \n\x01\n") + "TEST00: OP_DEV\x01\n",
         "\"TEST00: OP_DEV\\x01\""},
    };
    for (const NotARun &c : cases) {
        const RunReport report = read_run(c.input);
        EXPECT_FALSE(report.is_run) << c.name;
        EXPECT_NE(report.not_run_reason.find(c.reason), std::string::npos) << c.name << ": " << report.not_run_reason;
        EXPECT_EQ(summary(report), "not a console run: " + report.not_run_reason + "\n") << c.name;
    }
}

TEST(ReadRun, OutputWithoutItsClosingLineFails)
{
    std::string text = text_of(expect::full_run(S));
    text.resize(text.find("End of"));
    // The first text lacks only the closing line; the second also loses the line end and four
    // characters of the last step. Both must still count as a run, so half a line at the very end
    // is not taken for a foreign line.
    for (const std::string &cut : {text, text.substr(0, text.size() - 5)}) {
        const RunReport report = read_run(cut);
        ASSERT_TRUE(report.is_run);
        EXPECT_FALSE(report.finished);
        EXPECT_FALSE(report.all_passed());
        EXPECT_NE(summary(report).find("the output ends before the console's closing line"), std::string::npos);
    }
    // Cut inside the last line: that step has no line.
    EXPECT_EQ(result_of(read_run(text.substr(0, text.size() - 5)), "SEAL01").message,
              "no line: the output ends before it");
}

TEST(ReadRun, NamesTheCodeWhenTheLibraryDefinesIt)
{
    // 6, 7 and 30 have a name, which follows the number after a comma; for 31 and 255 the message
    // ends at the number.
    const struct {
        int code;
        std::string stop;
    } cases[] = {
        {6, "stopped at TEST02: V_CODE answered 6, wrong code"},
        {7, "stopped at TEST02: V_CODE answered 7, blocked"},
        {30, "stopped at TEST02: V_CODE answered 30, admin code delayed"},
        {31, "stopped at TEST02: V_CODE answered 31"},
        {255, "stopped at TEST02: V_CODE answered 255"},
    };
    for (const auto &c : cases) {
        // The replacement comes first, so ending_after has to be given the new line: the original
        // one is no longer in the output.
        const Output out = expect::full_run(S).replacing(expect::test02(0), expect::test02(c.code))
                               .ending_after(expect::test02(c.code));
        const RunReport report = read_run(text_of(out));
        EXPECT_EQ(report.stop, c.stop);
        EXPECT_EQ(result_of(report, "TEST02").code, c.code);
        EXPECT_EQ(result_of(report, "SHA1").outcome, Outcome::not_run);
        // The two steps before TEST02; neither the failing step nor those that did not run are
        // counted.
        EXPECT_EQ(report.passed(), 2);
    }
}

TEST(ReadRun, ProfileOtherThanExpectedFails)
{
    const RunReport as_expected = read_run(text_of(expect::full_run(L)), Profile::long_keys);
    EXPECT_TRUE(as_expected.all_passed());
    const RunReport other = read_run(text_of(expect::full_run(S)), Profile::long_keys);
    EXPECT_FALSE(other.all_passed());
    EXPECT_EQ(other.profile_note, "the device has the short-key profile, not the long-key one");
    EXPECT_EQ(other.passed(), 21);  // judged as the device's profile
    // A run that stops before slot 13 is judged as the expected profile.
    const Output early = expect::full_run(L).replacing(expect::test02(0), expect::test02(6))
                             .ending_after(expect::test02(6));
    // The same text gives 30 steps when long keys are expected and 21 when nothing is said, so
    // short keys are the fallback.
    EXPECT_EQ(read_run(text_of(early), Profile::long_keys).steps.size(), 30u);
    EXPECT_EQ(read_run(text_of(early)).steps.size(), 21u);
}

TEST(ReadRun, DigestDifferingInOneByteFailsAndTheRunGoesOn)
{
    // The literal is split after the second \xE9 because a hex escape takes in every hex digit
    // that follows, and the "e" would become part of it.
    const std::string wrong = "Test SHA1, R\xE9ponse Calcul\xE9" "e: 84 98 3e 44 1c 3b d2 6e ba ae 4a a1 f9 51 29 e5 e5 46 70 f0 \n";
    const RunReport report = read_run(text_of(expect::full_run(S).replacing(expect::sha_computed, wrong)));
    EXPECT_EQ(result_of(report, "SHA1").outcome, Outcome::failed);
    EXPECT_EQ(result_of(report, "DES-MDC").outcome, Outcome::passed);
    EXPECT_EQ(report.passed(), 20);
    // A wrong digest fails its own step only: 20 of 21 pass and no stop is reported.
    EXPECT_TRUE(report.stop.empty());
}

TEST(ReadRun, DeviceNameMayHoldBlanksAndEqualsSigns)
{
    // The name holds the same "  =" that stands between name and code, as in "DISK  =0". Cutting
    // at the first one would give the device "my".
    const RunReport report = read_run(text_of(expect::full_run(S).replacing(
        expect::test00("DISK", 0), expect::test00("my  =card", 0))));
    EXPECT_TRUE(report.all_passed());
    EXPECT_EQ(report.device, "my  =card");
}

TEST(ReadLibraryLog, NamesTheCallThatStoppedTheRunWhereNoLineShowsIt)
{
    // The output ends after TEST06, so TEST07 is the step without a line, and two calls could be
    // to blame.
    const std::string run = text_of(expect::full_run(S).ending_after(expect::test06(0)));
    const std::string earlier = "2026-12-19T06:00:00Z pid=7 D_ACCR length=168 -> CORVSEC_OK\n";
    const struct {
        std::string name;
        std::string log;
        bool read;
        std::string stop;
    } cases[] = {
        {"a call only one suspect makes",
         earlier + "2026-12-19T06:00:00Z pid=7 D_SIGN number=1 length=32 -> CORVSEC_WRONG_CODE (reason; store/x.cpp:1)\n",
         true, "stopped at TEST07: D_SIGN answered 6, wrong code (the library's log)"},
        {"a code the library does not name", earlier + "pid=7 D_CPDECIPH -> CORVSEC_NO_SUCH_NAME\n", false,
         "stopped at TEST07: no line: D_SIGN or D_CPDECIPH left a non-zero code, which the console does not print"},
        {"a last call that succeeded", earlier, true,
         "stopped at TEST07: no line: D_SIGN or D_CPDECIPH left a non-zero code, which the console does not print"},
        {"no log line", "hello\n", false,
         "stopped at TEST07: no line: D_SIGN or D_CPDECIPH left a non-zero code, which the console does not print"},
    };
    for (const auto &c : cases) {
        RunReport report = read_run(run);
        // The return value tells whether the log's last line could be read, not whether it
        // explained the stop: a successful last call gives true and leaves the message as it was.
        EXPECT_EQ(read_library_log(report, c.log), c.read) << c.name;
        EXPECT_EQ(report.stop, c.stop) << c.name;
        EXPECT_EQ(report.passed(), 9) << c.name;
    }
    RunReport report = read_run(run);
    // This line has neither a time nor a reason in brackets and is still read; the code's name is
    // turned back into the number 6.
    ASSERT_TRUE(read_library_log(report, earlier + "pid=7 D_SIGN number=1 -> CORVSEC_WRONG_CODE\n"));
    EXPECT_EQ(result_of(report, "TEST07").code, 6);
    EXPECT_EQ(result_of(report, "TEST08").outcome, Outcome::not_run);

    // A call that several suspects make is told beside them.
    const std::string after_des01 = text_of(expect::full_run(S).ending_after(expect::des01));
    RunReport ambiguous = read_run(after_des01);
    ASSERT_TRUE(read_library_log(ambiguous, "pid=9 D_DECHIF in=file:0/9 out=memory -> CORVSEC_FILE_ERROR\n"));
    // These 23 characters show that the message about the missing line stays in front, with the
    // log's call added after it.
    EXPECT_EQ(ambiguous.stop.substr(0, 23), "stopped at DES02: no li");
    EXPECT_TRUE(ambiguous.stop.ends_with("; the library's log ends with D_DECHIF answered 13, file error")) << ambiguous.stop;
}

TEST(Formats, EscapeTheDeviceNameInXmlAndJson)
{
    // One character for each treatment: markup, a quote, a Latin-1 byte that becomes the two UTF-8
    // bytes C3 A9, and a control byte that becomes "?", since XML 1.0 cannot hold it even escaped.
    // JSON leaves "<" and "&" alone and escapes the quote.
    const std::string name = "<a&b\"\xE9\x01>";
    const RunReport report =
        read_run(text_of(expect::full_run(S).replacing(expect::test00("DISK", 0), expect::test00(name, 0))));
    ASSERT_TRUE(report.all_passed());
    const std::string xml = junit(report);
    EXPECT_NE(xml.find("value=\"&lt;a&amp;b&quot;\xC3\xA9?&gt;\""), std::string::npos) << xml;
    const std::string object = json(report);
    EXPECT_NE(object.find("\"device\": \"<a&b\\\"\xC3\xA9?>\""), std::string::npos) << object;
}

TEST(Formats, TapAndJunitCountTheSameSteps)
{
    // Taking out one line in the middle leaves a finished run with a single failing step. Both
    // forms must call it a failure, not a skip: 29 of 30 pass, and TEST12 keeps its place, 15, in
    // the numbering.
    const Output out = expect::full_run(L).without(expect::test12);
    const RunReport report = read_run(text_of(out));
    const std::string t = tap(report);
    // The line ends on both sides make sure the plan is a whole line of its own, with another
    // before it.
    EXPECT_NE(t.find("\n1..30\n"), std::string::npos);
    EXPECT_NE(t.find("not ok 15 - TEST12 signature verification (D_ALEA, D_SIGN, V_SIGN): no line"), std::string::npos)
        << t;
    EXPECT_NE(t.find("# 29 of 30 steps passed (device DISK, long-key profile)\n"), std::string::npos) << t;
    const std::string xml = junit(report);
    EXPECT_NE(xml.find("<testsuites name=\"corvchk\" tests=\"30\" failures=\"1\" errors=\"0\" skipped=\"0\">"),
              std::string::npos) << xml;
}

}  // namespace
