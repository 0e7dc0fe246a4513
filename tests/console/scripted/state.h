// Shared machinery of the scripted library: the scenario in force, call
// counting, the call log, what earlier calls produced (so the log can say
// where an input came from) and the files behind the path texts.
#ifndef CORVCHK_TESTS_SCRIPTED_STATE_H
#define CORVCHK_TESTS_SCRIPTED_STATE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scenario.h"
#include "toy_model.h"

namespace scripted {

// Codes the library leaves on its own when a call cannot be carried out.
inline constexpr uint8_t code_bad_argument = 241;
inline constexpr uint8_t code_file_error = 242;

// Exit statuses of a process whose scenario or log is unusable, or whose
// library hit an internal error. Tests tell them from any console status.
inline constexpr int exit_bad_scenario = 97;
inline constexpr int exit_internal_error = 98;

struct Call {
    Op op;
    int number;  // 1 for the first call of `op` in the run
    Behaviour behaviour;
    bool acts() const { return !behaviour.untouched; }
};

// Counts a call of `op` and returns what the scenario wants of it.
Call begin_call(Op op);
// Stores the scenario's code if it sets one, else the natural code.
void end_call(const Call &call, uint8_t *status, uint8_t natural_code);
// Stores the scenario's length if it sets one, else the natural length.
void store_length(const Call &call, int32_t *cell, int32_t natural_length);

const Scenario &scenario();

// One line of the call log: "OP#N key=value ...", written by emit().
class LogLine {
public:
    explicit LogLine(const Call &call);
    LogLine &number(const char *key, int64_t value);
    LogLine &word(const char *key, std::string_view value);
    // Quoted text of `length` characters; '"' and non-printables as \xNN.
    LogLine &text(const char *key, const void *address, int32_t length);
    void emit();

private:
    std::string line_;
};

// What earlier calls produced.
struct Produced {
    toy::bytes alea, accreditation, signature, authenticator, escrow_key, deposit;
    toy::bytes k2, k1, k1m;  // key material of D_K2_2, D_K1, D_K1M
    toy::bytes envelope;
    std::string envelope_origin;
    // Where V_CODE found the access code: only the place, never the text, so
    // that CL_DEV can tell whether the console wiped it after presenting it.
    const char *access_code_place = nullptr;
    int32_t access_code_length = 0;
#ifdef _WIN32
    // Where the code stood in the process's narrow and wide command lines
    // (GetCommandLineA, GetCommandLineW) when V_CODE got it, if it did.
    const char *code_in_narrow_line = nullptr;
    const wchar_t *code_in_wide_line = nullptr;
#endif
};
Produced &produced();

// `name` when the `length` bytes at `address` are the start of `bytes`
// (length between 1 and its size), else "other".
std::string_view same_as(const toy::bytes &bytes, const void *address, int32_t length,
                         std::string_view name);
// "D_ALEA" (start of the last random bytes), "ea" (all 0xEA) or "other".
std::string_view data_origin(const void *address, int32_t length);
// "accN" when the bytes are the start of accreditation N's public-key field.
std::string key_origin(const void *address, int32_t length);
// "D_K2_2", "D_K1", "D_K1M" when the bytes are that call's key material.
std::string_view material_origin(const void *address, int32_t length);

// The 132-byte public-key field of accreditation `number`.
toy::bytes accreditation_field(int32_t number);

// Input of a data descriptor: `length` bytes of memory, or of a file (the
// whole file for length 0). Sets `code` and returns nothing on failure.
std::optional<toy::bytes> read_input(int32_t length, int32_t name_length, int32_t location,
                                     const void *address, uint8_t &code);
// Output of a data descriptor: into memory, or the file made to hold exactly
// these bytes. Sets `code` on failure.
bool write_output(const toy::bytes &bytes, int32_t name_length, int32_t location, void *address,
                  uint8_t &code);

// Writes the complaint into the log (standard error when there is none) and
// ends the process at once with `exit_status`.
[[noreturn]] void fatal(std::string_view complaint, int exit_status);

// Runs an operation's body; nothing thrown crosses the C interface.
template <class Body>
void guarded(Body &&body) noexcept
{
    try {
        body();
    } catch (...) {
        fatal("internal error in the scripted library", exit_internal_error);
    }
}

}  // namespace scripted

// Re-reads CORVSCRIPT_SCENARIO and forgets every earlier call (unit tests,
// which link the double's code in; the library exports the 28 operations only).
void corvscript_reload();

#endif
