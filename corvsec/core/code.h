// Completion codes of the corvsec library: one per kind of failure.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// Returns from the enclosing function with the code of `expression` when it
// is not ok.
#define CORVSEC_TRY(expression)                                              \
    do {                                                                     \
        if (const ::corvsec::Code try_code_ = (expression);                  \
            try_code_ != ::corvsec::Code::ok)                                \
            return try_code_;                                                \
    } while (false)

namespace corvsec {

enum class [[nodiscard]] Code : std::uint8_t {
    ok = 0,
    bad_argument = 1,         // null pointer, bad length, unknown selector or location kind
    unknown_device = 2,       // OP_DEV with a name neither "DISK" nor in the devices file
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
    // Token devices (PKCS#11).
    devices_file_invalid = 17,  // the devices file is malformed or unreadable
    module_not_loaded = 18,     // the module does not load, or its C_Initialize fails
    module_incomplete = 19,     // the module lacks a function the device needs
    token_absent = 20,          // no token with the entry's label or serial is present
    token_removed = 21,         // token removed or session lost during use
    mechanism_missing = 22,     // the token lacks a mechanism or key size
    code_refused = 23,          // the token refuses the code's length or characters
    code_expired = 24,          // the token's user PIN has expired
    not_provisioned = 25,       // the token lacks some of the device's objects
    token_failure = 26,         // any other failure the token reports
    // Files and folders.
    protected_file = 27,        // a file operand reaches the key store, an escrow key or the devices file
    link_refused = 28,          // a drive path text meets a symbolic link
    folder_not_private = 29,    // a folder the library uses or makes is not the caller's alone
    // The key store's administrator code.
    admin_code_delayed = 30,    // tried too soon after a wrong administrator code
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
