// Completion codes of the corvsec library: one per kind of failure.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace corvsec {

enum class Code : std::uint8_t {
    ok = 0,
    bad_argument = 1,         // null pointer, bad length, unknown selector or location kind
    unknown_device = 2,       // OP_DEV with a device name other than "DISK"
    device_not_open = 3,      // operation needs an open device
    store_missing = 4,        // key store directory or file not found
    store_corrupt = 5,        // key store file truncated, altered or of an unknown version
    wrong_code = 6,           // access code rejected
    blocked = 7,              // too many wrong codes; needs an unblock
    code_not_presented = 8,   // private-key operation before a correct V_CODE
    no_such_key = 9,          // unknown key or accreditation number
    invalid_accreditation = 10,  // accreditation signature or layout does not check
    verification_failed = 11, // signature, authenticator or deposit rejected
    bad_format = 12,          // bad padding, envelope, public-key field or ciphertext length
    file_error = 13,          // a named file cannot be opened, read or written
    random_failure = 14,      // the random generator failed
    internal_error = 15,      // crypto library or memory failure
    store_busy = 16,          // store locked by another process for too long
};

struct CodeInfo {
    Code code;
    std::string_view name;         // e.g. "CORVSEC_WRONG_CODE"
    std::string_view description;  // one line, no secret
};

// Every code in increasing order, for the tool's table and the log.
std::span<const CodeInfo> code_table();
std::string_view code_name(Code code);

}  // namespace corvsec
