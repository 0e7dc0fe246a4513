#include "runner/expected.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/console_transcript.h"

namespace expect {

namespace transcript = corvsec::support::transcript;

namespace {

// A transcript line with its line end.
std::string ended(const std::string &line) { return line + "\n"; }

// A label followed by `count` zero bytes in the console's hex form.
std::string zeros_line(const std::string &label, int count)
{
    std::string line = label;
    for (int i = 0; i < count; ++i)
        line += "0 ";
    return line + "\n";
}

[[noreturn]] void table_fault(const std::string &what, const std::string &line)
{
    fprintf(stderr, "expected-output table: %s: %s", what.c_str(), line.c_str());
    abort();
}

const std::string notice_text = "<the console's notice line>";

}  // namespace

const std::string banner = ended(transcript::kBanner);
const std::string notice = ended(notice_text);
const std::string usage_syntax = ended(transcript::kUsageSyntax);
const std::string usage_device = ended(transcript::kUsageDevice);
const std::string usage_pin = ended(transcript::kUsagePin);
const std::string closing = ended(transcript::kClosing);
const std::string get_ver = ended(transcript::kGetVer);

const std::string sha_expected = ended(transcript::kShaExpected);
const std::string sha_computed = ended(transcript::kShaComputed);
const std::string sha_zeros = zeros_line(transcript::kShaLabel, 20);
const std::string mdc_expected = ended(transcript::kMdcExpected);
const std::string mdc_computed = ended(transcript::kMdcComputed);
const std::string mdc_zeros = zeros_line(transcript::kMdcLabel, 16);

const std::string test05 = ended(transcript::kTest05);
const std::string test07 = ended(transcript::kTest07);
const std::string test09 = ended(transcript::kTest09);
const std::string test10 = ended(transcript::kTest10);
const std::string test11 = ended(transcript::kTest11);
const std::string test12 = ended(transcript::kTest12);
const std::string test13 = ended(transcript::kTest13);
const std::string test15 = ended(transcript::kTest15);
const std::string esc01 = ended(transcript::kEsc01);
const std::string esc02 = ended(transcript::kEsc02);
const std::string esc03 = ended(transcript::kEsc03);
const std::string esc04 = ended(transcript::kEsc04);
const std::string esc05 = ended(transcript::kEsc05);
const std::string des01 = ended(transcript::kDes01);
const std::string des02 = ended(transcript::kDes02);
const std::string des03 = ended(transcript::kDes03);
const std::string des04 = ended(transcript::kDes04);
const std::string seal01 = ended(transcript::kSeal01);
const std::string tdes01 = ended(transcript::kTdes01);
const std::string tdes02 = ended(transcript::kTdes02);

std::string test00(std::string_view device, int code) { return ended(transcript::test00(device, code)); }
std::string test01(int code) { return ended(transcript::test01(code)); }
std::string test02(int code) { return ended(transcript::test02(code)); }
std::string test03(int code) { return ended(transcript::test03(code)); }
std::string test04(int code) { return ended(transcript::test04(code)); }
std::string test06(int code) { return ended(transcript::test06(code)); }
std::string test08(int code) { return ended(transcript::test08(code)); }
std::string test14(int code) { return ended(transcript::test14(code)); }

size_t Output::index_of(const std::string &line) const
{
    const auto at = std::find(lines_.begin(), lines_.end(), line);
    if (at == lines_.end())
        table_fault("no such line", line);
    return static_cast<size_t>(at - lines_.begin());
}

Output &Output::without(const std::string &line)
{
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(index_of(line)));
    return *this;
}

Output &Output::replacing(const std::string &line, const std::string &by)
{
    lines_[index_of(line)] = by;
    return *this;
}

Output &Output::ending_after(const std::string &line)
{
    lines_.resize(index_of(line) + 1);
    lines_.push_back(closing);
    return *this;
}

Output &Output::ending_before(const std::string &line)
{
    lines_.resize(index_of(line));
    lines_.push_back(closing);
    return *this;
}

Output usage() { return Output({banner, notice, usage_syntax, usage_device, usage_pin}); }

Output full_run(Profile profile)
{
    std::vector<std::string> lines = transcript::full_run(profile == Profile::long_keys, "DISK", notice_text);
    for (std::string &line : lines)
        line = ended(line);
    return Output(std::move(lines));
}

std::string cipher_line(const std::string &call, bool triple, int in_length,
                        const std::string &in, const std::string &out)
{
    const auto operand = [](const std::string &side, const std::string &where) {
        if (where == "mem")
            return " " + side + "_name_length=0 " + side + "_location=1";
        return " " + side + "_name_length=9 " + side + "_location=2 " + side + "_path=\"c:\\" +
               where + ".OUT\"";
    };
    std::string line = call + (triple ? " algorithm=2 mode=1 key_length=16 iv_length=8 key=D_K1M"
                                      : " algorithm=1 mode=1 key_length=8 iv_length=8 key=D_K1");
    line += " in_length=" + std::to_string(in_length) + operand("in", in);
    if (call.rfind("D_SCEL", 0) != 0)
        line += operand("out", out);
    return line;
}

std::vector<std::string> full_log(Profile profile)
{
    const bool long_keys = profile == Profile::long_keys;
    const std::string key_length = long_keys ? "132" : "66";
    const std::string block = long_keys ? "128" : "64";
    const std::string accreditation = long_keys ? "298" : "168";
    const std::string signed_length = long_keys ? "98" : "32";
    const std::string signature = block;
    std::vector<std::string> log = {
        "OP_DEV#1 name_length=4 name=\"DISK\"",
        "D_INTRO#1 context=OP_DEV",
        "V_CODE#1 code_length=8",
        "D_HASH_INIT#1 algorithm=2 mode=2 length=17 name_length=0 location=1 data=\"abcdbcdecdefdefge\"",
        "D_HASH#1 algorithm=2 mode=2 length=22 name_length=0 location=1 data=\"fghfghighijhijkijkljkl\"",
        "D_HASH_END#1 algorithm=2 mode=2 length=17 name_length=0 location=1 data=\"mklmnlmnomnopnopq\"",
        "D_HASH_INIT#2 algorithm=1 mode=2 length=0 name_length=0 location=1 data=\"\"",
        "D_HASH#2 algorithm=1 mode=2 length=24 name_length=0 location=1 data=\"Now is the time for all \"",
        "D_HASH_END#2 algorithm=1 mode=2 length=0 name_length=0 location=1 data=\"\"",
    };
    const auto round_trip = [&](int call, int number) {
        const std::string c = "#" + std::to_string(call), n = std::to_string(number);
        log.push_back("L_ACCR" + std::string(call == 4 ? "#6" : c) + " number=" + n);
        log.push_back("D_ACCR" + c + " length=" + accreditation + " accreditation=L_ACCR");
        log.push_back("D_SIGN" + std::string(call == 4 ? "#5" : c) + " number=" + n + " length=" +
                      signed_length + " data=ea");
        log.push_back("D_CPDECIPH" + c + " key_length=" + key_length + " key=acc" + n +
                      " length=" + signature + " input=D_SIGN");
    };
    round_trip(1, 0);
    round_trip(2, 1);
    round_trip(3, 2);
    const std::string generation = " algorithm=1 key_bytes=8 iv_bytes=8";
    log.insert(log.end(), {
        "L_ACCR#4 number=0",
        "D_K2_2#1 key_length=" + key_length + " key=acc0" + generation,
        "A_K2#1 number=0 length=" + block + " envelope=D_K2_2",
        "D_ALEA#1 count=8",
        "D_AUTH#1 number=0 length=8 challenge=D_ALEA",
        "DV_AUTH#1 key_length=" + key_length + " key=acc0 challenge_length=8 challenge=D_ALEA "
            "authenticator_length=20 authenticator=D_AUTH",
        "D_ALEA#2 count=63",
        "D_SIGN#4 number=0 length=63 data=D_ALEA",
        "V_SIGN#1 key_length=" + key_length + " key=acc0 data_length=63 data=D_ALEA "
            "signature_length=" + signature + " signature=D_SIGN",
        "L_ACCR#5 number=1",
        "D_K1#1 key_length=" + key_length + " key=acc1" + generation,
        "A_K1#1 number=1 length=" + block + " envelope=D_K1",
    });
    const std::string escrow = " key_length=64 escrow_key=L_CLESEQ record_length=";
    if (long_keys) {
        round_trip(4, 9);
        log.insert(log.end(), {
            "L_CLESEQ#1",
            "D_DEPOT#1" + escrow + "46 record=D_K1+label",
            "D_EXDEPOT#1" + escrow + "46 record=D_K1+label deposit_length=48 deposit=D_DEPOT",
        });
    }
    log.insert(log.end(), {
        "D_ALEA#3 count=24",
        cipher_line("D_CHIF#1", false, 22, "mem", "mem"),
        cipher_line("D_DECHIF#1", false, 24, "mem", "mem"),
        "D_ALEA#4 count=24",
        cipher_line("D_CHIF#2", false, 22, "mem", "T1"),
        cipher_line("D_DECHIF#2", false, 24, "T1", "mem"),
        "D_ALEA#5 count=24",
        cipher_line("D_CHIF#3", false, 22, "mem", "T1"),
        cipher_line("D_DECHIF#3", false, 24, "T1", "T2"),
        cipher_line("D_CHIF#4", false, 22, "T2", "mem"),
        cipher_line("D_DECHIF#4", false, 24, "mem", "mem"),
        "D_ALEA#6 count=24",
        cipher_line("D_CHIF#5", false, 22, "mem", "mem"),
        cipher_line("D_DECHIF#5", false, 24, "mem", "T2"),
        cipher_line("D_CHIF#6", false, 22, "T2", "T1"),
        cipher_line("D_DECHIF#6", false, 24, "T1", "mem"),
        "D_SCEL#1 algorithm=1 mode=1 key_length=8 iv_length=8 key=D_K2_2 in_length=0 "
            "in_name_length=9 in_location=2 in_path=\"c:\\T2.OUT\"",
        "D_SCEL#2 algorithm=1 mode=1 key_length=8 iv_length=8 key=D_K2_2 in_length=22 "
            "in_name_length=0 in_location=1",
    });
    if (long_keys) {
        log.insert(log.end(), {
            "D_K1M#1 key_length=132 key=acc9 algorithm=2 k11_bytes=8 k12_bytes=8 iv_bytes=8",
            "A_K1M#1 number=0 length=128 envelope=D_K1M",
            "D_DEPOT#2" + escrow + "54 record=D_K1M+label",
            "D_EXDEPOT#2" + escrow + "54 record=D_K1M+label deposit_length=56 deposit=D_DEPOT",
            "D_ALEA#7 count=512",
            cipher_line("D_CHIF#7", true, 512, "mem", "mem"),
            cipher_line("D_DECHIF#7", true, 520, "mem", "mem"),
        });
    }
    log.insert(log.end(), {"D_RET#1", "CL_DEV#1 handle=43 access_code=wiped"});
    return log;
}

std::vector<std::string> calls(Profile profile, const std::string &last)
{
    std::vector<std::string> names;
    for (const std::string &line : full_log(profile)) {
        names.push_back(line.substr(0, line.find(' ')));
        if (names.back() == last)
            return names;
    }
    if (!last.empty())
        table_fault("no such call", last + "\n");
    return names;
}

}  // namespace expect
