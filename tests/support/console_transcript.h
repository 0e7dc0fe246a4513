// What the console prints, line by line and without the line ends: the one
// place the tests that run it spell its banner, its closing line and the
// lines of its steps. Standard C++ only, so that every test program may use
// it, the Windows build's too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvsec::support::transcript {

inline const std::string kBanner = "Corvane V2.1 Security Test ";
inline const std::string kClosing = "End of Corvane V2.1 Tests";
inline const std::string kGetVer = "TEST02: GET_VER =21 ";  // the console's own version

inline const std::string kUsageSyntax = "Syntax is : Corvchk Device_Name Pin";
inline const std::string kUsageDevice = "Device_Name:  DISK for keys  loaded ";
inline const std::string kUsagePin = "Pin:    The access code for the device ";

// The hash lines are Latin-1: 0xE9 is the é.
inline const std::string kShaLabel = "Test SHA1, R\xE9ponse Calcul\xE9" "e: ";
inline const std::string kMdcLabel = "Test DES-MDC, R\xE9ponse Calcul\xE9" "e: ";
inline const std::string kShaExpected =
    "Test SHA1, R\xE9ponse Attendue: 84 98 3E 44 1C 3B D2 6E BA AE 4A A1 F9 51 29 E5 E5 46 70 F1";
inline const std::string kShaComputed = kShaLabel + "84 98 3e 44 1c 3b d2 6e ba ae 4a a1 f9 51 29 e5 e5 46 70 f1 ";
inline const std::string kMdcExpected =
    "Test DES-MDC, R\xE9ponse Attendue: 42 e5 0c d2 24 ba ce ba 76 0b dd 2b d4 09 28 1a";
inline const std::string kMdcComputed = kMdcLabel + "42 e5 c d2 24 ba ce ba 76 b dd 2b d4 9 28 1a ";

inline const std::string kTest05 = "TEST05:  SIGN + CPDECIPH 0= 0";
inline const std::string kTest07 = "TEST07:  SIGN + CPDECIPH 1= 0";
inline const std::string kTest09 = "TEST09: SIGN + CPDECIPH 2= 0";
inline const std::string kTest10 = "TEST10: Generate Clear K2/IV2 is OK";
inline const std::string kTest11 = "TEST11: Test D_AUTH is OK";
inline const std::string kTest12 = "TEST12: Test D_SIGN is OK";
inline const std::string kTest13 = "TEST13: Generate Encrypted K1 is OK";
inline const std::string kTest15 = "TEST15: SIGN + CPDECIPH 9= 0";
inline const std::string kEsc01 = "ESC01: Escrow Info Read is OK";
inline const std::string kEsc02 = "ESC02: Escrow is OK";
inline const std::string kEsc03 = "ESC03: Escrow Test is OK";
inline const std::string kEsc04 = "ESC04: Escrow is OK";
inline const std::string kEsc05 = "ESC05: Escrow Test is OK";
inline const std::string kDes01 = "DES01: MEMORY/MEMORY OK";
inline const std::string kDes02 = "DES02:  MEMORY/FILE/FILE/MEMORY OK";
inline const std::string kDes03 = "DES03: MEM/FILE FILE/FILE FILE/MEM MEM/MEM OK";
inline const std::string kDes04 = "DES04: MEM/MEM MEM/FILE FILE/FILE FILE/MEM OK";
inline const std::string kSeal01 = "SEAL01: is  OK";
inline const std::string kTdes01 = "3DES01: Generate Encrypted K11K12 is OK";
inline const std::string kTdes02 = "3DES02: MEMORY/MEMORY OK";

// The lines that print a completion code.
inline std::string test00(std::string_view device, int code) {
    return "TEST00: OP_DEV " + std::string(device) + "  =" + std::to_string(code) + " ";
}
inline std::string with_code(const char *head, int code) { return head + std::to_string(code) + " "; }
inline std::string test01(int code) { return with_code("TEST01:  D_INTRO =", code); }
inline std::string test02(int code) { return with_code("TEST02: V_CODE =", code); }
inline std::string test03(int code) { return with_code("TEST03: L_ACCR 0= ", code); }
inline std::string test04(int code) { return with_code("TEST04: D_ACCR 0=  ", code); }
inline std::string test06(int code) { return with_code("TEST06: L_ACCR 1 = ", code); }
inline std::string test08(int code) { return with_code("TEST08: L_ACCR 2 = ", code); }
inline std::string test14(int code) { return with_code("TEST14: L_ACCR 9 = ", code); }

// A run on `device` whose open ends with `code`; `notice` stands for the
// console's notice line.
inline std::vector<std::string> open_refused(std::string_view device, int code, const std::string &notice) {
    return {kBanner, notice, test00(device, code), kClosing};
}

// A run on `device` whose access code is refused with `code`.
inline std::vector<std::string> code_refused(std::string_view device, int code, const std::string &notice) {
    return {kBanner, notice, test00(device, 0), test01(0), kGetVer, test02(code), kClosing};
}

// A run on `device` in which every step succeeds and every comparison holds,
// with the long-key profile's steps when `long_keys`.
inline std::vector<std::string> full_run(bool long_keys, std::string_view device, const std::string &notice) {
    std::vector<std::string> lines = {kBanner,   notice,    test00(device, 0), test01(0), kGetVer,  test02(0),
                                      kShaExpected, kShaComputed, kMdcExpected, kMdcComputed,
                                      test03(0), test04(0), kTest05,           test06(0), kTest07,  test08(0),
                                      kTest09,   kTest10,   kTest11,           kTest12,   kTest13};
    if (long_keys) lines.insert(lines.end(), {test14(0), kTest15, kEsc01, kEsc02, kEsc03});
    lines.insert(lines.end(), {kDes01, kDes02, kDes03, kDes04, kSeal01});
    if (long_keys) lines.insert(lines.end(), {kTdes01, kEsc04, kEsc05, kTdes02});
    lines.push_back(kClosing);
    return lines;
}

}  // namespace corvsec::support::transcript
