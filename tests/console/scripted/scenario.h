// Scenario of the scripted library: a small text file, one directive a line.
//
//   # comment                 (blank lines too)
//   profile short|long        natural length of the accreditations: 168 or 298
//   files DIR                 where path texts land: "c:\T1.OUT" -> DIR/T1.OUT
//   log FILE                  call log, one line per call
//   digest real|zeros         what D_HASH_END leaves at the start of the state
//   OP[#N] option...          behaviour of operation OP, of its Nth call only
//                             when #N is given, else of every call
//
// Options of an operation line:
//   code=C      completion code left (0 to 255)
//   length=L    number stored in the operation's length cell
//   mismatch    the outputs that the console compares are made to differ
//   untouched   no output is written at all (the code is still stored)
//   at=I        D_CPDECIPH only: index of the 0xEA byte (0 to 191)
// A rule for one call wins over the rule for every call, option by option.
#ifndef CORVCHK_TESTS_SCRIPTED_SCENARIO_H
#define CORVCHK_TESTS_SCRIPTED_SCENARIO_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scripted {

enum class Op {
    OP_DEV, D_INTRO, V_CODE, D_RET, CL_DEV,
    D_HASH_INIT, D_HASH, D_HASH_END,
    L_ACCR, D_ACCR, D_SIGN, D_CPDECIPH,
    D_K2_2, D_K1, D_K1M, A_K2, A_K1, A_K1M,
    D_ALEA, D_AUTH, DV_AUTH, V_SIGN,
    L_CLESEQ, D_DEPOT, D_EXDEPOT,
    D_CHIF, D_DECHIF, D_SCEL,
};
inline constexpr int op_count = 28;

const char *op_name(Op op);

struct Behaviour {
    std::optional<uint8_t> code;
    std::optional<int32_t> length;
    std::optional<int32_t> at;
    bool mismatch = false;
    bool untouched = false;
};

struct Rule {
    Op op;
    int call;  // 0: every call
    Behaviour behaviour;
};

struct Scenario {
    bool long_profile = false;
    bool real_digests = true;
    std::string files_dir;  // empty: the current directory
    std::string log_path;   // empty: no log
    std::vector<Rule> rules;

    // What the given call (numbered from 1) of `op` does.
    Behaviour behaviour_for(Op op, int call) const;
};

// Parses a scenario text. On a bad line returns false and sets `error` to
// "line N: reason"; `out` then holds what was read before it.
bool parse_scenario(std::string_view text, Scenario &out, std::string &error);

}  // namespace scripted

#endif
