// corvchk-report on the console's output for every scenario of the scripted
// library: the console runs over the scripted library as a process, and its
// output, saved to a file, goes through the built corvchk-report. Each case
// gives the report's first line (where the run stopped, or the first failed
// step; empty when every step passed), its last line (the count) and the
// exit status.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runner/process.h"

namespace {

namespace fs = std::filesystem;
// The default second argument of a run, and the code that ThreeArguments spells out next to its
// surplus argument. It is defined above Case and cases() because both read it: within one file,
// namespace-scope objects are constructed in order of definition, so the string exists before
// anything further down can build a row from it.
const std::string access_code = "Pin-4711";

// One row of the table. It is an aggregate filled by position, so the order of the fields is part
// of every row's meaning: swapping first_line and last_line would still compile, as both are
// strings. A row may stop after last_line, and args then takes its default. A new field belongs at
// the end with a default of its own, or the existing rows would have to change.
struct Case {
    // Becomes the last part of the test's name through the generator at the end of the file.
    // GoogleTest therefore needs it to be non-empty, unique in the table and made of letters,
    // digits and underscores; a space, a dash or a second row of the same name is rejected when
    // the tests are registered.
    std::string name;
    // Text for the scenario file, written below the line that names the files directory. Several
    // directives are separated by \n inside the one string, as in "profile long\nD_K1M code=3". An
    // empty string adds no directive. In the rows, a number after # picks one call of a function:
    // D_HASH_END#1 shows up at SHA1, D_HASH_END#2 at DES-MDC.
    std::string scenario;
    // Status expected from the report, not from the console, whose own status is not compared. The
    // rows use 0 when all steps passed, 1 when the run stopped or a step failed, and 2 when the
    // saved text is the console's usage message.
    int exit_status;
    // Empty is an expectation of its own, not a skipped check: the report must then consist of
    // exactly one line. That holds for the complete runs and also for the usage rows with status
    // 2, whose only line goes in last_line.
    std::string first_line;
    // Compared as a whole, so a row fixes the count, the total, the device name and the profile
    // together. Where the profile is not known the rows expect a total of 21, even though a
    // long-key run has 30 steps.
    std::string last_line;
    // Arguments for the console. Leaving the field out and writing {} are different: an omitted
    // field takes this default of device name and code, while the explicit {} of NoArguments gives
    // an empty list and so starts the console with no arguments. {"", ""} is different again, two
    // arguments that are both empty, which the console accepts as a device name and a code.
    std::vector<std::string> args{"DISK", access_code};
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter, so it has to
// stay in the same namespace as Case. Without it the object would be shown as raw bytes. A
// scenario of several directives prints with real line breaks between the brackets.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name << " [" << c.scenario << "]"; }

// The scenarios of the console's black-box cases, under the same names.
const std::vector<Case> &cases()
{
    // Built once, on the first call. The count tells a stop from a failed comparison. With
    // D_DECHIF#1 code=5 the run ends at DES02, so DES02, DES03, DES04 and SEAL01 are all missing:
    // 17 of 21. With D_DECHIF#1 mismatch only DES01 is lost and the run goes on: 20 of 21. If
    // several steps fail, the first line names just the first: D_CPDECIPH at=127 in the short
    // profile costs three steps, 18 of 21, but reports TEST05. An L_ACCR#1 length of 168 selects
    // the short profile even under "profile long", while 167, 169 and 424 select the long one.
    static const std::vector<Case> table = {
        {"NoArguments", "", 2,
         "",
         "not a console run: the console printed its usage text: it was not started with a device name and a code",
         {}},
        {"OneArgument", "", 2,
         "",
         "not a console run: the console printed its usage text: it was not started with a device name and a code",
         {"DISK"}},
        {"ThreeArguments", "", 2,
         "",
         "not a console run: the console printed its usage text: it was not started with a device name and a code",
         {"DISK", access_code, "extra"}},
        {"EmptyDeviceNameAndCode", "", 0,
         "",
         "21 of 21 steps passed (device \"\", short-key profile)",
         {"", ""}},
        {"ShortProfileFullRun", "", 0,
         "",
         "21 of 21 steps passed (device DISK, short-key profile)"},
        {"LongProfileFullRun", "profile long", 0,
         "",
         "30 of 30 steps passed (device DISK, long-key profile)"},
        {"OpDevFailsWithCode200", "OP_DEV code=200", 1,
         "stopped at TEST00: OP_DEV answered 200",
         "0 of 21 steps passed (device DISK, profile not known)"},
        {"DIntroFails", "D_INTRO code=9", 1,
         "stopped at TEST01: D_INTRO answered 9, no such key",
         "1 of 21 steps passed (device DISK, profile not known)"},
        {"VCodeFails", "V_CODE code=1", 1,
         "stopped at TEST02: V_CODE answered 1, bad argument",
         "2 of 21 steps passed (device DISK, profile not known)"},
        {"DRetFailureNotReported", "D_RET code=9", 0,
         "",
         "21 of 21 steps passed (device DISK, short-key profile)"},
        {"ClDevFailureNotReported", "CL_DEV code=9", 0,
         "",
         "21 of 21 steps passed (device DISK, short-key profile)"},
        {"DRetAndClDevFailLongProfile", "profile long\nD_RET code=200\nCL_DEV code=7", 0,
         "",
         "30 of 30 steps passed (device DISK, long-key profile)"},
        {"ZeroDigestsPrintAsSingleZeros", "digest zeros", 1,
         "failed SHA1: the computed digest differs from the published one",
         "19 of 21 steps passed (device DISK, short-key profile)"},
        {"StateAreaNeverWritten", "D_HASH_END untouched", 1,
         "failed SHA1: the computed digest differs from the published one",
         "19 of 21 steps passed (device DISK, short-key profile)"},
        {"ShaEndFailsStopsAfterShaLines", "D_HASH_END#1 code=5", 1,
         "stopped at SHA1: its line is printed, then D_HASH_END left a non-zero code, which the console does not print",
         "3 of 21 steps passed (device DISK, profile not known)"},
        {"MdcEndFailsStopsAfterMdcLines", "D_HASH_END#2 code=5", 1,
         "stopped at DES-MDC: its line is printed, then D_HASH_END left a non-zero code, which the console does not print",
         "4 of 21 steps passed (device DISK, profile not known)"},
        {"HashStartAndMiddleFailuresGoOn", "D_HASH_INIT code=5\nD_HASH code=6", 0,
         "",
         "21 of 21 steps passed (device DISK, short-key profile)"},
        {"LAccrZeroFailsWith200RunGoesOn", "L_ACCR#1 code=200", 1,
         "failed TEST03: L_ACCR answered 200",
         "20 of 21 steps passed (device DISK, short-key profile)"},
        {"LAccrZeroLeavesCellAloneLongProfile", "L_ACCR#1 code=3 untouched", 1,
         "failed TEST03: L_ACCR answered 3, device not open",
         "29 of 30 steps passed (device DISK, long-key profile)"},
        {"Accreditation167IsLongProfile", "L_ACCR#1 length=167", 0,
         "",
         "30 of 30 steps passed (device DISK, long-key profile)"},
        {"Accreditation169IsLongProfile", "L_ACCR#1 length=169", 0,
         "",
         "30 of 30 steps passed (device DISK, long-key profile)"},
        {"Accreditation424IsLongProfile", "L_ACCR#1 length=424", 0,
         "",
         "30 of 30 steps passed (device DISK, long-key profile)"},
        {"Accreditation168IsShortProfile", "profile long\nL_ACCR#1 length=168", 0,
         "",
         "21 of 21 steps passed (device DISK, short-key profile)"},
        {"DAccrZeroFails", "D_ACCR#1 code=12", 1,
         "stopped at TEST04: D_ACCR answered 12, bad format",
         "6 of 21 steps passed (device DISK, profile not known)"},
        {"DAccrOneFailsShownOnTest06", "D_ACCR#2 code=12", 1,
         "stopped at TEST06: D_ACCR answered 12, bad format",
         "8 of 21 steps passed (device DISK, profile not known)"},
        {"LAccrOneCodeReplacedByDAccr", "L_ACCR#2 code=33", 0,
         "",
         "21 of 21 steps passed (device DISK, short-key profile)"},
        {"DAccrNineFails", "profile long\nD_ACCR#4 code=12", 1,
         "stopped at TEST14: D_ACCR answered 12, bad format",
         "16 of 30 steps passed (device DISK, long-key profile)"},
        {"DSignOneFails", "D_SIGN#2 code=4", 1,
         "stopped at TEST07: no line: D_SIGN or D_CPDECIPH left a non-zero code, which the console does not print",
         "9 of 21 steps passed (device DISK, profile not known)"},
        {"DCpdeciphTwoFails", "D_CPDECIPH#3 code=4", 1,
         "stopped at TEST09: no line: a call of TEST09 or a later step up to SEAL01 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "11 of 21 steps passed (device DISK, profile not known)"},
        {"DCpdeciphNineFailsNoEscrow", "profile long\nD_CPDECIPH#4 code=4", 1,
         "stopped at TEST15: no line: a call of TEST15 or a later step up to 3DES02 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "17 of 30 steps passed (device DISK, long-key profile)"},
        {"RoundTripZeroByteDiffers", "D_CPDECIPH#1 mismatch", 1,
         "failed TEST05: no line: the console's comparison after D_SIGN, D_CPDECIPH did not hold",
         "20 of 21 steps passed (device DISK, short-key profile)"},
        {"RoundTripOneLeftoverEaDoesNotPass", "D_CPDECIPH#2 untouched", 1,
         "failed TEST07: no line: the console's comparison after D_SIGN, D_CPDECIPH did not hold",
         "20 of 21 steps passed (device DISK, short-key profile)"},
        {"RoundTripTwoByteDiffers", "D_CPDECIPH#3 mismatch", 1,
         "failed TEST09: no line: the console's comparison after D_SIGN, D_CPDECIPH did not hold",
         "20 of 21 steps passed (device DISK, short-key profile)"},
        {"RoundTripNineByteDiffersEscrowStillRead", "profile long\nD_CPDECIPH#4 mismatch", 1,
         "failed TEST15: no line: the console's comparison after D_SIGN, D_CPDECIPH did not hold",
         "29 of 30 steps passed (device DISK, long-key profile)"},
        {"EaOnlyAt63ShortProfile", "D_CPDECIPH at=63", 0,
         "",
         "21 of 21 steps passed (device DISK, short-key profile)"},
        {"EaOnlyAt127ShortProfile", "D_CPDECIPH at=127", 1,
         "failed TEST05: no line: the console's comparison after D_SIGN, D_CPDECIPH did not hold",
         "18 of 21 steps passed (device DISK, short-key profile)"},
        {"EaOnlyAt62ShortProfile", "D_CPDECIPH at=62", 1,
         "failed TEST05: no line: the console's comparison after D_SIGN, D_CPDECIPH did not hold",
         "18 of 21 steps passed (device DISK, short-key profile)"},
        {"EaOnlyAt127LongProfile", "profile long\nD_CPDECIPH at=127", 0,
         "",
         "30 of 30 steps passed (device DISK, long-key profile)"},
        {"EaOnlyAt63LongProfile", "profile long\nD_CPDECIPH at=63", 1,
         "failed TEST05: no line: the console's comparison after D_SIGN, D_CPDECIPH did not hold",
         "26 of 30 steps passed (device DISK, long-key profile)"},
        {"Test10BytesDiffer", "A_K2 mismatch", 1,
         "failed TEST10: no line: the console's comparison after L_ACCR, D_K2_2, A_K2 did not hold",
         "20 of 21 steps passed (device DISK, short-key profile)"},
        {"Test10EnvelopeLengthIsBlockLength", "D_K2_2 length=77\nA_K2 length=3", 0,
         "",
         "21 of 21 steps passed (device DISK, short-key profile)"},
        {"Test13Length15", "A_K1 length=15", 1,
         "failed TEST13: no line: the console's comparison after L_ACCR, D_K1, A_K1 did not hold",
         "20 of 21 steps passed (device DISK, short-key profile)"},
        {"Test13BytesDiffer", "A_K1 mismatch", 1,
         "failed TEST13: no line: the console's comparison after L_ACCR, D_K1, A_K1 did not hold",
         "20 of 21 steps passed (device DISK, short-key profile)"},
        {"UnwrapLengthsLongProfile", "profile long\nD_K1 length=5\nD_K1M length=7", 0,
         "",
         "30 of 30 steps passed (device DISK, long-key profile)"},
        {"Test3Des01Length16", "profile long\nA_K1M length=16", 1,
         "failed 3DES01: no line: the console's comparison after D_K1M, A_K1M did not hold",
         "29 of 30 steps passed (device DISK, long-key profile)"},
        {"Test3Des01BytesDiffer", "profile long\nA_K1M mismatch", 1,
         "failed 3DES01: no line: the console's comparison after D_K1M, A_K1M did not hold",
         "29 of 30 steps passed (device DISK, long-key profile)"},
        {"DK22Fails", "D_K2_2 code=3", 1,
         "stopped at TEST10: no line: a call of TEST09 (after its line), TEST10 or a later step up to SEAL01 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "12 of 21 steps passed (device DISK, profile not known)"},
        {"AK2Fails", "A_K2 code=3", 1,
         "stopped at TEST10: no line: a call of TEST09 (after its line), TEST10 or a later step up to SEAL01 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "12 of 21 steps passed (device DISK, profile not known)"},
        {"DK1Fails", "D_K1 code=3", 1,
         "stopped at TEST13: no line: a call of TEST12 (after its line), TEST13 or a later step up to SEAL01 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "15 of 21 steps passed (device DISK, profile not known)"},
        {"AK1Fails", "A_K1 code=3", 1,
         "stopped at TEST13: no line: a call of TEST12 (after its line), TEST13 or a later step up to SEAL01 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "15 of 21 steps passed (device DISK, profile not known)"},
        {"DK1MFails", "profile long\nD_K1M code=3", 1,
         "stopped at 3DES01: no line: a call of SEAL01 (after its line), 3DES01 or a later step up to 3DES02 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "26 of 30 steps passed (device DISK, long-key profile)"},
        {"AK1MFails", "profile long\nA_K1M code=3", 1,
         "stopped at 3DES01: no line: a call of SEAL01 (after its line), 3DES01 or a later step up to 3DES02 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "26 of 30 steps passed (device DISK, long-key profile)"},
        {"LAccrForK2FailsUnreported", "L_ACCR#4 code=8 untouched", 0,
         "",
         "21 of 21 steps passed (device DISK, short-key profile)"},
        {"LAccrForK1FailsUnreported", "L_ACCR#5 code=8", 0,
         "",
         "21 of 21 steps passed (device DISK, short-key profile)"},
        {"DAuthFails", "D_AUTH code=6", 1,
         "stopped at TEST11: no line: a call of TEST10 (after its line), TEST11 or a later step up to SEAL01 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "13 of 21 steps passed (device DISK, profile not known)"},
        {"DvAuthRejects", "DV_AUTH code=6", 1,
         "stopped at TEST11: no line: a call of TEST10 (after its line), TEST11 or a later step up to SEAL01 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "13 of 21 steps passed (device DISK, profile not known)"},
        {"DSignForTest12Fails", "D_SIGN#4 code=6", 1,
         "stopped at TEST12: no line: a call of TEST11 (after its line), TEST12 or a later step up to SEAL01 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "14 of 21 steps passed (device DISK, profile not known)"},
        {"VSignRejects", "V_SIGN code=6", 1,
         "stopped at TEST12: no line: a call of TEST11 (after its line), TEST12 or a later step up to SEAL01 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "14 of 21 steps passed (device DISK, profile not known)"},
        {"DAleaFailuresUnnoticed", "D_ALEA#1 code=9 untouched\nD_ALEA#3 code=9 untouched", 0,
         "",
         "21 of 21 steps passed (device DISK, short-key profile)"},
        {"ProofLengthsHandedOn", "D_AUTH length=12\nD_SIGN#4 length=50", 0,
         "",
         "21 of 21 steps passed (device DISK, short-key profile)"},
        {"LClesEqFails", "profile long\nL_CLESEQ code=2", 1,
         "stopped at ESC01: no line: a call of TEST15 (after its line), ESC01 or a later step up to 3DES02 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "18 of 30 steps passed (device DISK, long-key profile)"},
        {"DDepotOneFails", "profile long\nD_DEPOT#1 code=2", 1,
         "stopped at ESC02: no line: a call of ESC01 (after its line), ESC02 or a later step up to 3DES02 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "19 of 30 steps passed (device DISK, long-key profile)"},
        {"DExdepotOneFails", "profile long\nD_EXDEPOT#1 code=2", 1,
         "stopped at ESC03: no line: a call of ESC02 (after its line), ESC03 or a later step up to 3DES02 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "20 of 30 steps passed (device DISK, long-key profile)"},
        {"DDepotTwoFails", "profile long\nD_DEPOT#2 code=2", 1,
         "stopped at ESC04: no line: a call of 3DES01 (after its line), ESC04 or a later step up to 3DES02 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "27 of 30 steps passed (device DISK, long-key profile)"},
        {"DExdepotTwoFails", "profile long\nD_EXDEPOT#2 code=2", 1,
         "stopped at ESC05: no line: a call of ESC04 (after its line), ESC05 or a later step up to 3DES02 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "28 of 30 steps passed (device DISK, long-key profile)"},
        {"EscrowLengthsHandedOn", "profile long\nL_CLESEQ length=50\nD_DEPOT#1 length=40\nD_DEPOT#2 length=41", 0,
         "",
         "30 of 30 steps passed (device DISK, long-key profile)"},
        {"DepositAfterTest13Mismatch", "profile long\nA_K1 mismatch", 1,
         "failed TEST13: no line: the console's comparison after L_ACCR, D_K1, A_K1 did not hold",
         "29 of 30 steps passed (device DISK, long-key profile)"},
        {"Des01Length24", "D_DECHIF#1 length=24", 1,
         "failed DES01: no line: the console's comparison after D_ALEA, D_CHIF, D_DECHIF did not hold",
         "20 of 21 steps passed (device DISK, short-key profile)"},
        {"Des01ByteDiffers", "D_DECHIF#1 mismatch", 1,
         "failed DES01: no line: the console's comparison after D_ALEA, D_CHIF, D_DECHIF did not hold",
         "20 of 21 steps passed (device DISK, short-key profile)"},
        {"Des02Length21", "D_DECHIF#2 length=21", 1,
         "failed DES02: no line: the console's comparison after D_ALEA, D_CHIF, D_DECHIF did not hold",
         "20 of 21 steps passed (device DISK, short-key profile)"},
        {"Des02ByteDiffers", "D_CHIF#2 mismatch", 1,
         "failed DES02: no line: the console's comparison after D_ALEA, D_CHIF, D_DECHIF did not hold",
         "20 of 21 steps passed (device DISK, short-key profile)"},
        {"Des03Length24", "D_DECHIF#4 length=24", 1,
         "failed DES03: no line: the console's comparison after D_ALEA, D_CHIF, D_DECHIF did not hold",
         "20 of 21 steps passed (device DISK, short-key profile)"},
        {"Des03ByteDiffers", "D_DECHIF#3 mismatch", 1,
         "failed DES03: no line: the console's comparison after D_ALEA, D_CHIF, D_DECHIF did not hold",
         "20 of 21 steps passed (device DISK, short-key profile)"},
        {"Des04Length24", "D_DECHIF#6 length=24", 1,
         "failed DES04: no line: the console's comparison after D_ALEA, D_CHIF, D_DECHIF did not hold",
         "20 of 21 steps passed (device DISK, short-key profile)"},
        {"Des04ByteDiffersSoDoSeals", "D_DECHIF#6 mismatch", 1,
         "stopped at DES04: no line: a call of DES03 (after its line), DES04 or a later step up to SEAL01 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "19 of 21 steps passed (device DISK, short-key profile)"},
        {"TripleDes02Length24", "profile long\nD_DECHIF#7 length=24", 1,
         "stopped at 3DES02: no line: a call of ESC05 (after its line) or 3DES02 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "29 of 30 steps passed (device DISK, long-key profile)"},
        {"TripleDes02ByteDiffers", "profile long\nD_DECHIF#7 mismatch", 1,
         "stopped at 3DES02: no line: a call of ESC05 (after its line) or 3DES02 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "29 of 30 steps passed (device DISK, long-key profile)"},
        {"Des03ThirdCallGetsLiteral22", "D_DECHIF#3 length=30", 0,
         "",
         "21 of 21 steps passed (device DISK, short-key profile)"},
        {"Des04ThirdCallGetsReportedLength", "D_DECHIF#5 length=20", 1,
         "stopped at DES04: no line: a call of DES03 (after its line), DES04 or a later step up to SEAL01 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "19 of 21 steps passed (device DISK, short-key profile)"},
        {"ChainGoesOnAfterFailingMiddleCalls", "D_CHIF#3 code=9\nD_DECHIF#5 code=9", 0,
         "",
         "21 of 21 steps passed (device DISK, short-key profile)"},
        {"Des01LastCallFailsLineStillPrinted", "D_DECHIF#1 code=5", 1,
         "stopped at DES02: no line: a call of DES01 (after its line), DES02 or a later step up to SEAL01 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "17 of 21 steps passed (device DISK, short-key profile)"},
        {"Des02DecipherFailsWritingNothing", "D_DECHIF#2 code=7 untouched", 1,
         "stopped at DES02: no line: a call of DES01 (after its line), DES02 or a later step up to SEAL01 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "17 of 21 steps passed (device DISK, short-key profile)"},
        {"Des04LastCallFailsFilesKept", "D_DECHIF#6 code=5", 1,
         "stopped at SEAL01: no line: a call of DES04 (after its line) or SEAL01 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "20 of 21 steps passed (device DISK, short-key profile)"},
        {"TripleDes02LastCallFails", "profile long\nD_DECHIF#7 code=5", 0,
         "",
         "30 of 30 steps passed (device DISK, long-key profile)"},
        {"SealLength16", "D_SCEL#2 length=16", 1,
         "stopped at SEAL01: no line: a call of DES04 (after its line) or SEAL01 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "20 of 21 steps passed (device DISK, short-key profile)"},
        {"SealLength0", "D_SCEL#2 length=0", 1,
         "stopped at SEAL01: no line: a call of DES04 (after its line) or SEAL01 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "20 of 21 steps passed (device DISK, short-key profile)"},
        {"SealByteDiffers", "D_SCEL#2 mismatch", 1,
         "stopped at SEAL01: no line: a call of DES04 (after its line) or SEAL01 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "20 of 21 steps passed (device DISK, short-key profile)"},
        {"SealHugeLengthTestedBeforeBytes", "D_SCEL#2 length=1000000", 1,
         "stopped at SEAL01: no line: a call of DES04 (after its line) or SEAL01 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "20 of 21 steps passed (device DISK, short-key profile)"},
        {"SealFirstLengthIgnored", "D_SCEL#1 length=16", 0,
         "",
         "21 of 21 steps passed (device DISK, short-key profile)"},
        {"SealFirstCallFailsRunGoesOn", "D_SCEL#1 code=6", 0,
         "",
         "21 of 21 steps passed (device DISK, short-key profile)"},
        {"SealSecondCallFails", "D_SCEL#2 code=6", 0,
         "",
         "21 of 21 steps passed (device DISK, short-key profile)"},
        {"SealSecondCallFailsLongProfile", "profile long\nD_SCEL#2 code=6", 1,
         "stopped at 3DES01: no line: a call of SEAL01 (after its line), 3DES01 or a later step up to 3DES02 left a non-zero code, which the console does not print, or the comparisons did not hold",
         "26 of 30 steps passed (device DISK, long-key profile)"},
    };
    // The reference stays valid until the program ends because the table is static.
    return table;
}

// Splits text at each newline and drops the newlines. Blank lines in the middle are kept, while a
// newline at the very end does not add an empty last line: "a\n\nb\n" gives "a", "" and "b". The
// test depends on this, since it takes the last element as the report's count line and demands a
// size of 1 for a one-line report.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    // at is the index where the next line starts. Empty text never enters the loop and gives an
    // empty vector, which the caller has to rule out before it asks for a first or last line.
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        // When the last line has no newline, end is npos and end - at is still at least as large
        // as what remains, so substr cuts it to the rest of the text. No separate branch is needed
        // here.
        lines.push_back(text.substr(at, end - at));
        // npos needs its own case: npos + 1 wraps round to 0, and the loop would start again from
        // the beginning without end. For "a\nb" the first pass finds end 1 and moves to 2; the
        // second finds npos and moves to 3, the size, which ends the loop.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Gives each case a directory of its own for the scenario, the library's files and the saved
// output. GoogleTest creates a new fixture object for every parameter, so no state passes from one
// case to the next and the cases can run in any order, or at the same time in separate processes.
class ReportOfRun : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        // mkdtemp requires the template to end in six X characters and overwrites them in place,
        // hence a modifiable string and pattern.data() instead of a literal. TempDir() already
        // ends with a path separator.
        std::string pattern = testing::TempDir() + "corvchk-report-XXXXXX";
        // A failed assertion here leaves SetUp at once and GoogleTest skips the test body, but it
        // still calls TearDown, with dir_ empty.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // Only now does pattern hold the real directory name; before the call it was just the
        // template.
        dir_ = pattern;
        // Created before the console starts, because the scenario's first line refers to it.
        // Keeping it apart from scenario and run.txt means that files placed there cannot collide
        // with the test's own.
        fs::create_directory(dir_ / "files");
    }
    void TearDown() override
    {
        // After any failed check, fatal or not, the directory is kept, so the scenario and the
        // console's output can be looked at or fed to the report again by hand. The same condition
        // keeps remove_all from being called with the empty path left by a failed mkdtemp.
        if (!HasFailure()) fs::remove_all(dir_);
    }
    // Empty until SetUp has created the directory. All paths the test body uses are formed from
    // it.
    fs::path dir_;
};

// Runs two processes in sequence, joined by a file: the scenario file steers the console, the
// console's standard output becomes run.txt, and the report reads run.txt. Only the report's
// result is compared with the row. The steps up to each process end use ASSERT, because what
// follows would have no meaning without them; the comparisons use EXPECT, so that one run shows
// every difference.
TEST_P(ReportOfRun, TellsWhereTheRunStoppedAndExitsAsExpected)
{
    const Case &c = GetParam();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the console is started. Given a name, it would stay open and the console could find the file
    // empty or cut short. For "profile long\nA_K1 mismatch" the file has three lines: the files
    // line and the two directives. An empty scenario leaves a blank second line.
    std::ofstream(dir_ / "scenario") << "files " << (dir_ / "files").string() << "\n" << c.scenario << "\n";
    // CORVSCRIPT_LIB_DIR has to be defined by the build as a string literal, since it is joined to
    // the text before it at compile time. LD_LIBRARY_PATH makes the dynamic loader search that
    // directory, which is how the console comes to run over the scripted library; the second
    // variable carries the path of this case's scenario.
    std::vector<std::string> env = {"LD_LIBRARY_PATH=" CORVSCRIPT_LIB_DIR,
                                    "CORVSCRIPT_SCENARIO=" + (dir_ / "scenario").string()};
    // Hands the sanitizer settings of the test run on to both processes, so that a build with
    // sanitizers behaves there as it does here. getenv gives null for a variable that is not set,
    // and such a name is skipped, because appending a null pointer to a string is undefined. A
    // variable that is set but empty is still passed on, as "ASAN_OPTIONS=" for instance.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = getenv(name)) env.push_back(std::string(name) + "=" + value);
    // The row's arguments are used here and nowhere else. The console's exit status is
    // deliberately left out of the checks below, since many scenarios make it fail; what matters
    // is the text it printed.
    const ProcessResult console = run_process(CORVCHK_PATH, c.args, env, dir_.string(), dir_.string());
    // Demands that the process ended by exiting, whatever its status. Otherwise the output might
    // break off at an arbitrary point and the report would be judged on a run that no row
    // describes. The console's error output is shown as the explanation.
    ASSERT_TRUE(console.exited) << console.err;
    // Binary mode stores the bytes exactly as printed. As with the scenario, the temporary stream
    // closes the file at the end of the statement, which has to happen before the report opens it.
    // Only standard output is saved; the error output does not reach the report.
    std::ofstream(dir_ / "run.txt", std::ios::binary) << console.out;

    // The report's one argument is the path of the saved output. It is told neither the scenario
    // nor the row, so the device name, the profile and the stopping point it prints have to come
    // from the console's text.
    const ProcessResult report =
        run_process(CORVCHK_REPORT_PATH, {(dir_ / "run.txt").string()}, env, dir_.string(), dir_.string());
    ASSERT_TRUE(report.exited) << report.err;
    // The whole report is printed with a mismatch, as the status alone would not show which step
    // was judged differently.
    EXPECT_EQ(report.exit_status, c.exit_status) << report.out;
    // Holds for every row, including those with status 1 or 2: a stopped run or a usage text is a
    // normal finding and belongs on standard output.
    EXPECT_EQ(report.err, "");
    const std::vector<std::string> lines = lines_of(report.out);
    // Must be an ASSERT: back() and front() on an empty vector are undefined, so a report that
    // printed nothing has to end the test here.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_line) << report.out;
    // With no first line expected, the size check proves that the count line just compared is the
    // whole report. Otherwise only the first line is compared, and lines between it and the count
    // are not checked. The branches can do without braces because GoogleTest's macros are written
    // to be used in an unbraced if and else.
    if (c.first_line.empty())
        EXPECT_EQ(lines.size(), 1u) << report.out;
    else
        EXPECT_EQ(lines.front(), c.first_line) << report.out;
}

// Registers one test for each row. The function at the end replaces GoogleTest's default numbering
// with the row's name, giving for example
// Scenarios/ReportOfRun.TellsWhereTheRunStoppedAndExitsAsExpected/SealLength0. A single case can
// thus be chosen with --gtest_filter, and its name stays the same when rows are added above it.
INSTANTIATE_TEST_SUITE_P(Scenarios, ReportOfRun, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

}  // namespace
