// Black-box tests of corvchk: each case runs the built console as a process
// over the scripted library, with a scenario of its own, and checks its whole
// standard output, its standard error (always empty), its exit status, the
// calls the library saw and, where it matters, the files left behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "runner/expected.h"
#include "runner/process.h"
#include "runner/scratch.h"
#include "toy_model.h"

namespace {

namespace fs = std::filesystem;
using expect::Output;
using expect::Profile;
using namespace expect;  // line constants

// A scenario with no "profile" line is expected to run as S; "profile long" makes the scripted
// library play L. Which of the two the console follows depends on the length L_ACCR#1 reports: the
// table expects S for 168 and L for 167, 169 and 424, whatever profile the library plays.
constexpr Profile S = Profile::short_keys;
constexpr Profile L = Profile::long_keys;
// PrintsLogsAndExitsAsExpected searches the whole output and the whole call log for this text, so
// a new value must be one that neither holds for some other reason.
const std::string access_code = "Pin-4711";
// The exit status with which the scripted library ends the process when it rejects a scenario. It
// has to differ from 0 and from usage_exit, or a mistyped scenario could pass for a normal run.
constexpr int scenario_error_exit = 97;

#ifdef _WIN32
// Standard output is a text stream: "\n" reaches a file as CR LF. The exit
// status -1 comes back as it is.
const std::string line_end = "\r\n";
constexpr int usage_exit = -1;
#else
// expected_lines puts this in place of the "\n" that ends each expected line, and whole_line
// demands it at the end of an actual one.
const std::string line_end = "\n";
constexpr int usage_exit = 255;  // -1 as a Unix parent sees it
#endif

// The calls a run makes: those of a run where everything holds in `profile`,
// ending with `last` ("" = all of them).
struct Calls {
    // Left implicit so that a table entry can write just {S} or {L}: all calls of that profile by
    // name, without comparing the whole log. An explicit constructor would not compile there.
    Calls(Profile profile, std::string last = "", bool whole_log = false)
        : profile(profile), last(std::move(last)), whole_log(whole_log)
    {
    }
    Profile profile;
    // Written as the first word of a log line, name and occurrence together: "D_SIGN#4" is the
    // fourth D_SIGN of the run.
    std::string last;
    // Set only for runs that make all their calls, since full_log takes a profile and no last
    // call. A scenario that changes a length handed to a later call cannot use it, because that
    // call's log line changes too; such cases name the lines they care about in log_lines instead.
    bool whole_log;     // and every log line as in that run
    // Needed as a flag of its own because an empty `last` already means all calls.
    bool none = false;  // no call at all
};

// One row of the table. Rows are filled by position, so a new field belongs at the end with a
// default value, or the existing rows take on another meaning.
struct Case {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores only, as GoogleTest requires.
    std::string name;
    // Lines for the scripted library, separated by "\n". An entry with a number, as "D_SCEL#2
    // length=16", is for that one call; "D_CPDECIPH at=127" without a number is expected to change
    // the outcome of each round trip.
    std::string scenario;
    Output out;
    Calls calls;
    // Compared as whole lines, so every field has to match; other log lines may stand in between.
    std::vector<std::string> log_lines{};  // must appear in the log, in this order
    // The command line after the program name. The second entry, when there is one and it is not
    // empty, is also the text that must not turn up in the output or the log.
    std::vector<std::string> args{"DISK", access_code};
    int exit_status = 0;
    // Also true for the case where D_DECHIF#6 fails: T1.OUT and T2.OUT are written by then and
    // must still be there, with the same bytes, after the console has stopped.
    bool files_as_after_des04 = false;
};

// Failure messages name the case and its scenario.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name << " [" << c.scenario << "]"; }

// For scenarios that leave each logged argument as it is in an undisturbed run, such as a failing
// code that the console passes over or a result byte that only the console compares.
Calls all_calls(Profile profile) { return Calls(profile, "", true); }
// `last` is the failing call itself, which the log is expected to hold as its final entry. The
// comparison is of whole lists, so a further call after the failure makes the case fail.
Calls calls_until(Profile profile, std::string last) { return Calls(profile, std::move(last)); }
Calls no_calls()
{
    // The profile is a mere filler here: with `none` set and whole_log false, the test asks
    // neither calls() nor full_log() about it.
    Calls calls(S);
    calls.none = true;
    return calls;
}

// A run whose code line shows `code` and is the last step line.
Output stopping_at(Profile profile, const std::string &line, const std::string &failed)
{
    // replacing and ending_after change `out` in place. The order matters: `failed` is in the
    // output only once it has taken the place of `line`, so cutting first would look for a line
    // that is not there.
    Output out = full_run(profile);
    out.replacing(line, failed).ending_after(failed);
    return out;
}

// Each expected output starts as a full run and is edited in one of three ways. A failure the
// console acts on cuts it: "D_K1 code=3" ends after test12. A failure it passes over changes
// nothing: "D_RET code=9" still gives the full run. A call that succeeds with a wrong result costs
// only its own line: "D_CPDECIPH#1 mismatch" loses test05 and all calls are still made. When the
// console changes which codes it acts on, the output and the calls of a row have to change
// together.
std::vector<Case> cases()
{
    // Some rows pin down which byte or length the console looks at. In the round trips of the
    // short profile, ea at index 63 alone passes, while at 62 or 127 alone test05, test07 and
    // test09 are lost; in the long profile index 127 passes and 63 does not. Others follow a
    // reported length into the next call: "D_DECHIF#5 length=20" must show up as 20 in D_CHIF#6
    // and costs both des04 and seal01, whereas length=30 from D_DECHIF#3 changes nothing.
    return {
        // ---- Arguments ----
        {"NoArguments", "", usage(), no_calls(), {}, {}, usage_exit},
        {"OneArgument", "", usage(), no_calls(), {}, {"DISK"}, usage_exit},
        {"ThreeArguments", "", usage(), no_calls(), {}, {"DISK", access_code, "extra"}, usage_exit},
        {"QuotesBlanksAndBackslashesInArguments", "",
         full_run(S).replacing(test00("DISK", 0), test00("my \"dev\" \\", 0)), {S},
         {"OP_DEV#1 name_length=10 name=\"my \\x22dev\\x22 \\\"", "V_CODE#1 code_length=9",
          "CL_DEV#1 handle=43 access_code=wiped"},
         {"my \"dev\" \\", "p \"4\"\\ 7\\"}},
        {"EmptyDeviceNameAndCode", "",
         full_run(S).replacing(test00("DISK", 0), test00("", 0)), {S},
         {"OP_DEV#1 name_length=0 name=\"\"", "V_CODE#1 code_length=0"}, {"", ""}},

        // ---- Runs where everything holds ----
        {"ShortProfileFullRun", "", full_run(S), all_calls(S), {}, {"DISK", access_code}, 0, true},
        {"LongProfileFullRun", "profile long", full_run(L), all_calls(L), {}, {"DISK", access_code}, 0, true},

        // ---- Device access ----
        {"OpDevFailsWithCode200", "OP_DEV code=200",
         stopping_at(S, test00("DISK", 0), test00("DISK", 200)), calls_until(S, "OP_DEV#1")},
        {"DIntroFails", "D_INTRO code=9", stopping_at(S, test01(0), test01(9)), calls_until(S, "D_INTRO#1")},
        {"VCodeFails", "V_CODE code=1", stopping_at(S, test02(0), test02(1)), calls_until(S, "V_CODE#1")},
        {"DRetFailureNotReported", "D_RET code=9", full_run(S), all_calls(S)},
        {"ClDevFailureNotReported", "CL_DEV code=9", full_run(S), all_calls(S)},
        {"DRetAndClDevFailLongProfile", "profile long\nD_RET code=200\nCL_DEV code=7", full_run(L), all_calls(L)},

        // ---- Hash known answers ----
        {"ZeroDigestsPrintAsSingleZeros", "digest zeros",
         full_run(S).replacing(sha_computed, sha_zeros).replacing(mdc_computed, mdc_zeros), all_calls(S)},
        {"StateAreaNeverWritten", "D_HASH_END untouched",
         full_run(S).replacing(sha_computed, sha_zeros).replacing(mdc_computed, mdc_zeros), all_calls(S)},
        {"ShaEndFailsStopsAfterShaLines", "D_HASH_END#1 code=5",
         full_run(S).ending_after(sha_computed), calls_until(S, "D_HASH_END#1")},
        {"MdcEndFailsStopsAfterMdcLines", "D_HASH_END#2 code=5",
         full_run(S).ending_after(mdc_computed), calls_until(S, "D_HASH_END#2")},
        {"HashStartAndMiddleFailuresGoOn", "D_HASH_INIT code=5\nD_HASH code=6", full_run(S), all_calls(S)},

        // ---- Accreditations and the key profile ----
        {"LAccrZeroFailsWith200RunGoesOn", "L_ACCR#1 code=200",
         full_run(S).replacing(test03(0), test03(200)), all_calls(S)},
        {"LAccrZeroLeavesCellAloneLongProfile", "L_ACCR#1 code=3 untouched",
         full_run(L).replacing(test03(0), test03(3)), {L},
         {"D_ACCR#1 length=0 accreditation=other", "D_SIGN#1 number=0 length=98 data=ea",
          "D_CPDECIPH#1 key_length=132 key=other length=64 input=D_SIGN"}},
        {"Accreditation167IsLongProfile", "L_ACCR#1 length=167", full_run(L), {L},
         {"D_ACCR#1 length=167 accreditation=L_ACCR", "D_SIGN#1 number=0 length=98 data=ea",
          "D_CPDECIPH#1 key_length=132 key=acc0 length=64 input=D_SIGN",
          "A_K2#1 number=0 length=128 envelope=D_K2_2"}},
        {"Accreditation169IsLongProfile", "L_ACCR#1 length=169", full_run(L), {L},
         {"D_SIGN#1 number=0 length=98 data=ea", "D_CPDECIPH#1 key_length=132 key=acc0 length=64 input=D_SIGN"}},
        {"Accreditation424IsLongProfile", "L_ACCR#1 length=424", full_run(L), {L},
         {"D_ACCR#1 length=424 accreditation=L_ACCR", "D_SIGN#1 number=0 length=98 data=ea"}},
        {"Accreditation168IsShortProfile", "profile long\nL_ACCR#1 length=168", full_run(S), {S},
         {"D_SIGN#1 number=0 length=32 data=ea",
          "D_CPDECIPH#1 key_length=66 key=acc0 length=128 input=D_SIGN",
          "A_K2#1 number=0 length=64 envelope=D_K2_2",
          "DV_AUTH#1 key_length=66 key=acc0 challenge_length=8 challenge=D_ALEA authenticator_length=20 authenticator=D_AUTH",
          "V_SIGN#1 key_length=66 key=acc0 data_length=63 data=D_ALEA signature_length=128 signature=D_SIGN"}},
        {"DAccrZeroFails", "D_ACCR#1 code=12", stopping_at(S, test04(0), test04(12)), calls_until(S, "D_ACCR#1")},
        {"DAccrOneFailsShownOnTest06", "D_ACCR#2 code=12",
         stopping_at(S, test06(0), test06(12)), calls_until(S, "D_ACCR#2")},
        {"LAccrOneCodeReplacedByDAccr", "L_ACCR#2 code=33", full_run(S), all_calls(S)},
        {"DAccrNineFails", "profile long\nD_ACCR#4 code=12",
         stopping_at(L, test14(0), test14(12)), calls_until(L, "D_ACCR#4")},
        {"DSignOneFails", "D_SIGN#2 code=4", full_run(S).ending_after(test06(0)), calls_until(S, "D_SIGN#2")},
        {"DCpdeciphTwoFails", "D_CPDECIPH#3 code=4", full_run(S).ending_after(test08(0)), calls_until(S, "D_CPDECIPH#3")},
        {"DCpdeciphNineFailsNoEscrow", "profile long\nD_CPDECIPH#4 code=4",
         full_run(L).ending_after(test14(0)), calls_until(L, "D_CPDECIPH#4")},
        {"RoundTripZeroByteDiffers", "D_CPDECIPH#1 mismatch", full_run(S).without(test05), all_calls(S)},
        {"RoundTripOneLeftoverEaDoesNotPass", "D_CPDECIPH#2 untouched", full_run(S).without(test07), all_calls(S)},
        {"RoundTripTwoByteDiffers", "D_CPDECIPH#3 mismatch", full_run(S).without(test09), all_calls(S)},
        {"RoundTripNineByteDiffersEscrowStillRead", "profile long\nD_CPDECIPH#4 mismatch",
         full_run(L).without(test15), all_calls(L)},
        {"EaOnlyAt63ShortProfile", "D_CPDECIPH at=63", full_run(S), all_calls(S)},
        {"EaOnlyAt127ShortProfile", "D_CPDECIPH at=127",
         full_run(S).without(test05).without(test07).without(test09), all_calls(S)},
        {"EaOnlyAt62ShortProfile", "D_CPDECIPH at=62",
         full_run(S).without(test05).without(test07).without(test09), all_calls(S)},
        {"EaOnlyAt127LongProfile", "profile long\nD_CPDECIPH at=127", full_run(L), all_calls(L)},
        {"EaOnlyAt63LongProfile", "profile long\nD_CPDECIPH at=63",
         full_run(L).without(test05).without(test07).without(test09).without(test15), all_calls(L)},

        // ---- Key transport ----
        {"Test10BytesDiffer", "A_K2 mismatch", full_run(S).without(test10), all_calls(S)},
        {"Test10EnvelopeLengthIsBlockLength", "D_K2_2 length=77\nA_K2 length=3", full_run(S), {S},
         {"A_K2#1 number=0 length=64 envelope=D_K2_2"}},
        {"Test13Length15", "A_K1 length=15", full_run(S).without(test13), all_calls(S)},
        {"Test13BytesDiffer", "A_K1 mismatch", full_run(S).without(test13), all_calls(S)},
        {"UnwrapLengthsLongProfile", "profile long\nD_K1 length=5\nD_K1M length=7", full_run(L), {L},
         {"A_K1#1 number=1 length=128 envelope=D_K1", "A_K1M#1 number=0 length=128 envelope=D_K1M"}},
        {"Test3Des01Length16", "profile long\nA_K1M length=16", full_run(L).without(tdes01), all_calls(L)},
        {"Test3Des01BytesDiffer", "profile long\nA_K1M mismatch", full_run(L).without(tdes01), all_calls(L)},
        {"DK22Fails", "D_K2_2 code=3", full_run(S).ending_after(test09), calls_until(S, "D_K2_2#1")},
        {"AK2Fails", "A_K2 code=3", full_run(S).ending_after(test09), calls_until(S, "A_K2#1")},
        {"DK1Fails", "D_K1 code=3", full_run(S).ending_after(test12), calls_until(S, "D_K1#1")},
        {"AK1Fails", "A_K1 code=3", full_run(S).ending_after(test12), calls_until(S, "A_K1#1")},
        {"DK1MFails", "profile long\nD_K1M code=3", full_run(L).ending_after(seal01), calls_until(L, "D_K1M#1")},
        {"AK1MFails", "profile long\nA_K1M code=3", full_run(L).ending_after(seal01), calls_until(L, "A_K1M#1")},
        {"LAccrForK2FailsUnreported", "L_ACCR#4 code=8 untouched", full_run(S), {S},
         {"D_K2_2#1 key_length=66 key=acc2 algorithm=1 key_bytes=8 iv_bytes=8"}},
        {"LAccrForK1FailsUnreported", "L_ACCR#5 code=8", full_run(S), all_calls(S)},

        // ---- Authentication and signature verification ----
        {"DAuthFails", "D_AUTH code=6", full_run(S).ending_after(test10), calls_until(S, "D_AUTH#1")},
        {"DvAuthRejects", "DV_AUTH code=6", full_run(S).ending_after(test10), calls_until(S, "DV_AUTH#1")},
        {"DSignForTest12Fails", "D_SIGN#4 code=6", full_run(S).ending_after(test11), calls_until(S, "D_SIGN#4")},
        {"VSignRejects", "V_SIGN code=6", full_run(S).ending_after(test11), calls_until(S, "V_SIGN#1")},
        {"DAleaFailuresUnnoticed", "D_ALEA#1 code=9 untouched\nD_ALEA#3 code=9 untouched", full_run(S), {S},
         {"D_AUTH#1 number=0 length=8 challenge=other"}},
        {"ProofLengthsHandedOn", "D_AUTH length=12\nD_SIGN#4 length=50", full_run(S), {S},
         {"DV_AUTH#1 key_length=66 key=acc0 challenge_length=8 challenge=D_ALEA authenticator_length=12 authenticator=D_AUTH",
          "V_SIGN#1 key_length=66 key=acc0 data_length=63 data=D_ALEA signature_length=50 signature=D_SIGN"}},

        // ---- Key escrow ----
        {"LClesEqFails", "profile long\nL_CLESEQ code=2", full_run(L).ending_after(test15), calls_until(L, "L_CLESEQ#1")},
        {"DDepotOneFails", "profile long\nD_DEPOT#1 code=2", full_run(L).ending_after(esc01), calls_until(L, "D_DEPOT#1")},
        {"DExdepotOneFails", "profile long\nD_EXDEPOT#1 code=2", full_run(L).ending_after(esc02), calls_until(L, "D_EXDEPOT#1")},
        {"DDepotTwoFails", "profile long\nD_DEPOT#2 code=2", full_run(L).ending_after(tdes01), calls_until(L, "D_DEPOT#2")},
        {"DExdepotTwoFails", "profile long\nD_EXDEPOT#2 code=2", full_run(L).ending_after(esc04), calls_until(L, "D_EXDEPOT#2")},
        {"EscrowLengthsHandedOn", "profile long\nL_CLESEQ length=50\nD_DEPOT#1 length=40\nD_DEPOT#2 length=41",
         full_run(L), {L},
         {"D_DEPOT#1 key_length=50 escrow_key=L_CLESEQ record_length=46 record=D_K1+label",
          "D_EXDEPOT#1 key_length=50 escrow_key=L_CLESEQ record_length=46 record=D_K1+label deposit_length=40 deposit=D_DEPOT",
          "D_DEPOT#2 key_length=50 escrow_key=L_CLESEQ record_length=54 record=D_K1M+label",
          "D_EXDEPOT#2 key_length=50 escrow_key=L_CLESEQ record_length=54 record=D_K1M+label deposit_length=41 deposit=D_DEPOT"}},
        {"DepositAfterTest13Mismatch", "profile long\nA_K1 mismatch", full_run(L).without(test13), all_calls(L)},

        // ---- Enciphering round trips ----
        {"Des01Length24", "D_DECHIF#1 length=24", full_run(S).without(des01), all_calls(S)},
        {"Des01ByteDiffers", "D_DECHIF#1 mismatch", full_run(S).without(des01), all_calls(S)},
        {"Des02Length21", "D_DECHIF#2 length=21", full_run(S).without(des02), all_calls(S)},
        {"Des02ByteDiffers", "D_CHIF#2 mismatch", full_run(S).without(des02), all_calls(S)},
        {"Des03Length24", "D_DECHIF#4 length=24", full_run(S).without(des03), all_calls(S)},
        {"Des03ByteDiffers", "D_DECHIF#3 mismatch", full_run(S).without(des03), all_calls(S)},
        {"Des04Length24", "D_DECHIF#6 length=24", full_run(S).without(des04), all_calls(S)},
        {"Des04ByteDiffersSoDoSeals", "D_DECHIF#6 mismatch", full_run(S).without(des04).without(seal01), all_calls(S)},
        {"TripleDes02Length24", "profile long\nD_DECHIF#7 length=24", full_run(L).without(tdes02), all_calls(L)},
        {"TripleDes02ByteDiffers", "profile long\nD_DECHIF#7 mismatch", full_run(L).without(tdes02), all_calls(L)},
        {"Des03ThirdCallGetsLiteral22", "D_DECHIF#3 length=30", full_run(S), all_calls(S)},
        {"Des04ThirdCallGetsReportedLength", "D_DECHIF#5 length=20",
         full_run(S).without(des04).without(seal01), {S},
         {cipher_line("D_CHIF#6", false, 20, "T2", "T1"), cipher_line("D_DECHIF#6", false, 24, "T1", "mem")}},
        {"ChainGoesOnAfterFailingMiddleCalls", "D_CHIF#3 code=9\nD_DECHIF#5 code=9", full_run(S), all_calls(S)},
        {"Des01LastCallFailsLineStillPrinted", "D_DECHIF#1 code=5",
         full_run(S).ending_after(des01), calls_until(S, "D_DECHIF#1")},
        {"Des02DecipherFailsWritingNothing", "D_DECHIF#2 code=7 untouched",
         full_run(S).ending_before(des02), calls_until(S, "D_DECHIF#2")},
        {"Des04LastCallFailsFilesKept", "D_DECHIF#6 code=5", full_run(S).ending_after(des04),
         calls_until(S, "D_DECHIF#6"), {}, {"DISK", access_code}, 0, true},
        {"TripleDes02LastCallFails", "profile long\nD_DECHIF#7 code=5",
         full_run(L).ending_after(tdes02), calls_until(L, "D_DECHIF#7")},

        // ---- Seal ----
        {"SealLength16", "D_SCEL#2 length=16", full_run(S).without(seal01), all_calls(S)},
        {"SealLength0", "D_SCEL#2 length=0", full_run(S).without(seal01), all_calls(S)},
        {"SealByteDiffers", "D_SCEL#2 mismatch", full_run(S).without(seal01), all_calls(S)},
        {"SealHugeLengthTestedBeforeBytes", "D_SCEL#2 length=1000000", full_run(S).without(seal01), all_calls(S)},
        {"SealFirstLengthIgnored", "D_SCEL#1 length=16", full_run(S), all_calls(S)},
        {"SealFirstCallFailsRunGoesOn", "D_SCEL#1 code=6", full_run(S), all_calls(S)},
        {"SealSecondCallFails", "D_SCEL#2 code=6", full_run(S).ending_after(seal01), calls_until(S, "D_SCEL#2")},
        {"SealSecondCallFailsLongProfile", "profile long\nD_SCEL#2 code=6",
         full_run(L).ending_after(seal01), calls_until(L, "D_SCEL#2")},
    };
}

// ---- Helpers --------------------------------------------------------------------

std::string read_text(const fs::path &path)
{
    // Binary mode keeps CR LF pairs and cipher bytes as they are on disk. A file that cannot be
    // opened reads as an empty string, so a caller that must tell missing from empty has to ask
    // fs::exists itself, as the test does for the call log.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> split_lines(const std::string &text, bool keep_newline)
{
    // Text that does not end in "\n" keeps its last piece as a line without one, so output cut off
    // in mid-line shows up as a difference. A final "\n" opens no extra line and empty text gives
    // no lines: "a\nb" with keep_newline becomes "a\n" and "b", and "a\n\n" without it becomes "a"
    // and "".
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // `stop` ends the copied piece, with or without the newline, while `start` moves past the
        // newline in both cases; were it to move only to `stop`, the loop would stand still when
        // newlines are dropped.
        const size_t stop = end == std::string::npos ? text.size() : end + (keep_newline ? 1 : 0);
        lines.push_back(text.substr(start, stop - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// A line as C text, so that blanks, line ends and the 0xE9 byte show.
std::string shown(const std::string &line)
{
    std::string text = "\"";
    // The loop variable must be unsigned: where char is signed, the byte 0xE9 would be negative
    // and print as ffffffe9 instead of e9.
    for (const unsigned char c : line) {
        if (c == '\n') {
            text += "\\n";
        } else if (c < 0x20 || c >= 0x7F || c == '"') {
            // Room for a backslash, "x", two hex digits and the terminating zero, which makes 5 of
            // the 8 bytes.
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text + "\"";
}

// Empty when equal; else both lists, numbered, with the first difference marked.
std::string difference(const std::vector<std::string> &expected, const std::vector<std::string> &actual)
{
    if (expected == actual)
        return "";
    size_t first = 0;
    while (first < expected.size() && first < actual.size() && expected[first] == actual[first])
        ++first;
    std::ostringstream report;
    report << "first difference at line " << first + 1 << "\n";
    // Both pairs hold a const char pointer and a pointer to a vector, since std::pair turns the
    // string literals into pointers. They need that common type to stand in one braced list.
    for (const auto &[title, lines] : {std::pair{"expected", &expected}, std::pair{"actual", &actual}}) {
        report << title << ":\n";
        for (size_t i = 0; i < lines->size(); ++i)
            report << (i == first ? " >" : "  ") << i + 1 << " " << shown((*lines)[i]) << "\n";
    }
    return report.str();
}

// Reports without ending the test, so one run shows differences in output, calls and log together.
// The failure is located in this function, so `what` is what tells the reader which comparison it
// was.
void expect_same(const std::vector<std::string> &expected, const std::vector<std::string> &actual,
                 const char *what)
{
    if (const std::string report = difference(expected, actual); !report.empty())
        ADD_FAILURE() << what << " differs, " << report;
}

// Whether one line of the actual output is a whole line of text: it ends in
// the platform's line end and holds no other carriage return.
bool whole_line(const std::string &line)
{
    // Without this test the subtraction below would wrap round for a line shorter than the line
    // end.
    if (line.size() < line_end.size())
        return false;
    const size_t body = line.size() - line_end.size();
    // The first carriage return, if there is one, may only be the one in the line end. With
    // "\r\n", "ab\r\n" has body 2 and the return at 2, which holds; with "\n", "a\r\n" has body 2
    // and the return at 1, which does not. When there is none, find gives npos, which is larger
    // than any body.
    return line.compare(body, line_end.size(), line_end) == 0 && line.find('\r') >= body;
}

// The lines that an Output stands for, each ending in the platform's line
// end, with the console's notice line taken from the actual output when it
// is there as one line.
std::vector<std::string> expected_lines(const Output &out, const std::vector<std::string> &actual)
{
    std::vector<std::string> lines = out.lines();
    // Has to be found out before the loop below, which may change the line ends so that the line
    // no longer equals `notice`.
    const bool notice_expected = lines.size() > 1 && lines[1] == notice;
    for (std::string &line : lines)
        line.replace(line.size() - 1, 1, line_end);  // every expected line ends in "\n"
    // The wording of the notice is thus left open; only its place and its being one whole line are
    // checked. If the console leaves it out, the next line is taken for it, but the actual list is
    // then one line short and still differs. Without a whole line there, the expected notice stays
    // and the comparison fails on it.
    if (notice_expected && actual.size() > 1 && whole_line(actual[1]))
        lines[1] = actual[1];
    return lines;
}

// The console's whole environment: its scenario, where the scripted library
// is found first, and what the sanitizers or wine need passed on.
std::vector<std::string> child_environment(const fs::path &scenario)
{
    // The scripted library learns its scenario through this variable alone; the command line stays
    // entirely the case's own.
    std::vector<std::string> env = {"CORVSCRIPT_SCENARIO=" + scenario.string()};
#ifdef _WIN32
    // The path is given backslashes, and the scripted library's folder comes before the system
    // folders appended next.
    std::string path = "PATH=" + fs::path(CORVSCRIPT_LIB_DIR).make_preferred().string();
    if (const char *root = getenv("SystemRoot")) {
        path += std::string(";") + root + "\\system32;" + root;
        env.push_back(std::string("SystemRoot=") + root);
    }
    env.push_back(path);
    // Passes on each variable whose name begins with WINE, as whole "name=value" entries.
    for (char **entry = _environ; *entry != nullptr; ++entry)
        if (strncmp(*entry, "WINE", 4) == 0)
            env.push_back(*entry);
#else
    // The macro has to be a string literal, as it is joined to the text before it at compile time.
    env.push_back("LD_LIBRARY_PATH=" CORVSCRIPT_LIB_DIR);
    // Variables that are not set are left out: getenv gives null for them, and a std::string
    // cannot be built from null.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = getenv(name))
            env.push_back(std::string(name) + "=" + value);
#endif
    return env;
}

// A folder of its own for each run: the scenario, the call log, the files
// behind the path texts, the console's current directory and its captured
// output. Kept when the test fails.
class RunFolder : public testing::Test {
protected:
    void SetUp() override
    {
        // The check on the next line must stay ahead of the folder calls: with an empty dir_, dir_
        // / "files" is the relative path "files", and the folder would be made wherever the tests
        // run. GoogleTest still calls TearDown after such a failure, but HasFailure is then true
        // and nothing is removed.
        dir_ = make_scratch_dir(testing::TempDir(), "corvchk-case-");
        ASSERT_FALSE(dir_.empty());
        fs::create_directory(dir_ / "files");
        fs::create_directory(dir_ / "cwd");
    }
    void TearDown() override
    {
        // A skipped test does not count as failed, so its folder is removed like that of a passing
        // one.
        if (HasFailure())
            std::cout << "case files kept in " << dir_ << "\n";
        else
            EXPECT_TRUE(remove_scratch_dir(dir_)) << dir_;
    }
    // The two lines written first make the caller's first line number 3 of the scenario, which
    // BadScenarioLineEndsTheProcessWithTheLibrarysOwnStatus relies on. The stream is a temporary,
    // so the file is closed and complete when the statement ends, before a console can read it.
    void write_scenario(const std::string &lines)
    {
        std::ofstream(dir_ / "scenario") << "files " << (dir_ / "files").string() << "\nlog "
                                         << (dir_ / "calls.log").string() << "\n" << lines << "\n";
    }
    // Needs write_scenario to have run first. The console starts in "cwd", apart from the folder
    // that takes its captured output, so that a stray file in "cwd" can only be one made by the
    // run.
    ProcessResult run_console(const std::vector<std::string> &args)
    {
        return run_process(CORVCHK_PATH, args, child_environment(dir_ / "scenario"),
                           (dir_ / "cwd").string(), dir_.string());
    }
    fs::path dir_;
};

class ConsoleRun : public RunFolder, public testing::WithParamInterface<Case> {};

TEST_P(ConsoleRun, PrintsLogsAndExitsAsExpected)
{
    // The checks go from the process inwards. Those that would make the rest meaningless, a
    // rejected scenario, a death by signal or a missing log, end the test; the others only report,
    // so that a failing case shows everything at once.
    const Case &c = GetParam();
    if (!fs::exists(CORVCHK_PATH))
        GTEST_SKIP() << "the console is not built: " << CORVCHK_PATH;
    write_scenario(c.scenario);
    const ProcessResult run = run_console(c.args);
    // Read this early so that the failure messages below can show it.
    const std::string log = read_text(dir_ / "calls.log");
    ASSERT_NE(run.exit_status, scenario_error_exit) << "scenario rejected:\n" << log << run.err;
    ASSERT_TRUE(run.exited) << "ended by signal " << run.signal << "\nstdout:\n" << run.out << "stderr:\n" << run.err;

    // The output keeps its line ends, because they are part of what is compared; the log is split
    // without them further down.
    const std::vector<std::string> actual = split_lines(run.out, true);
    expect_same(expected_lines(c.out, actual), actual, "standard output");
    EXPECT_EQ(run.err, "") << "standard error";
    EXPECT_EQ(run.exit_status, c.exit_status);

    ASSERT_TRUE(fs::exists(dir_ / "calls.log")) << "the scripted library was not loaded";
    const std::vector<std::string> log_lines = split_lines(log, false);
    // The first word of each log line names the call: "V_CODE#1 code_length=9" gives "V_CODE#1". A
    // line without a blank is taken whole.
    std::vector<std::string> called;
    for (const std::string &line : log_lines)
        called.push_back(line.substr(0, line.find(' ')));
    const std::vector<std::string> wanted =
        c.calls.none ? std::vector<std::string>{} : calls(c.calls.profile, c.calls.last);
    expect_same(wanted, called, "calls made");
    if (c.calls.whole_log)
        expect_same(full_log(c.calls.profile), log_lines, "call log");
    // The search resumes just after the last line found, which is what enforces the order. A line
    // that is missing leaves `from` where it was, so the lines after it are still looked for.
    auto from = log_lines.begin();
    for (const std::string &line : c.log_lines) {
        const auto found = std::find(from, log_lines.end(), line);
        EXPECT_NE(found, log_lines.end()) << "log line missing or out of order: " << line << "\nlog:\n" << log;
        if (found != log_lines.end())
            from = found + 1;
    }

    // An empty code is left out because an empty text is found at position 0 of any string, which
    // would fail the case.
    if (c.args.size() > 1 && !c.args[1].empty()) {
        EXPECT_EQ(run.out.find(c.args[1]), std::string::npos) << "the access code is printed";
        EXPECT_EQ(log.find(c.args[1]), std::string::npos) << "the access code reached the library log";
    }
    // Checked for every case, including those that stop early. The files the console does write
    // belong in "files", the folder the scenario names.
    EXPECT_TRUE(fs::is_empty(dir_ / "cwd")) << "the console wrote into its current directory";
    if (c.files_as_after_des04) {
        // T2: the 22 plaintext bytes of DES04, from its D_ALEA call (the 6th);
        // T1: their ciphertext under K1/IV1 of the first D_K1 call.
        const toy::bytes random = toy::stream(toy::alea_seed + 6, 24);
        // Only the first 22 of the 24 bytes drawn are the plaintext.
        const toy::bytes plain(random.begin(), random.begin() + 22);
        // The 16 bytes hold for both profiles: the full runs of S and of L are checked against the
        // same T1.OUT.
        const toy::bytes k1 = toy::stream(toy::k1_seed + 1, 16);
        const toy::bytes cipher = toy::encipher(k1.data(), k1.size(), plain.data(), plain.size());
        // The strings are built from iterators, so a zero byte in the data does not cut them
        // short.
        EXPECT_EQ(read_text(dir_ / "files" / "T2.OUT"), std::string(plain.begin(), plain.end()));
        EXPECT_EQ(read_text(dir_ / "files" / "T1.OUT"), std::string(cipher.begin(), cipher.end()));
    }
}

// The scripted library reads its scenario as it is loaded: a bad line ends
// the process with the library's own status before the console calls it,
// and the log names the line and the reason.
TEST_F(RunFolder, BadScenarioLineEndsTheProcessWithTheLibrarysOwnStatus)
{
    if (!fs::exists(CORVCHK_PATH))
        GTEST_SKIP() << "the console is not built: " << CORVCHK_PATH;
    // The misspelt option is the bad line under test, and the expected log text repeats it letter
    // for letter.
    write_scenario("D_SCEL#2 lenght=16");
    // With no arguments a console that got as far as its own code would print its usage and exit
    // with usage_exit, so the empty output and the status 97 show that it never did.
    const ProcessResult run = run_console({});
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, scenario_error_exit);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_text(dir_ / "calls.log"),
              "SCRIPTED LIBRARY ERROR: bad scenario " + (dir_ / "scenario").string() +
                  ", line 3: bad or repeated option 'lenght=16'\n");
}

// Each row becomes a test of its own, for example
// Cases/ConsoleRun.PrintsLogsAndExitsAsExpected/SealLength16, which can be run alone with
// --gtest_filter and has its own run folder.
INSTANTIATE_TEST_SUITE_P(Cases, ConsoleRun, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

}  // namespace
