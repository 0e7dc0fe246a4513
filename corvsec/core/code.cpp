#include "core/code.h"

#include <array>

namespace corvsec {
namespace {

constexpr std::array<CodeInfo, 31> kCodes{{
    {Code::ok, "CORVSEC_OK", "success"},
    {Code::bad_argument, "CORVSEC_BAD_ARGUMENT",
     "bad argument: null pointer, length out of range, unknown selector or location kind"},
    {Code::unknown_device, "CORVSEC_UNKNOWN_DEVICE", "unknown device name: not DISK and in no entry of the devices file"},
    {Code::device_not_open, "CORVSEC_DEVICE_NOT_OPEN", "the device is not open"},
    {Code::store_missing, "CORVSEC_STORE_MISSING", "the key store or one of its files is missing"},
    {Code::store_corrupt, "CORVSEC_STORE_CORRUPT",
     "a key store file is truncated, altered or of an unknown version"},
    {Code::wrong_code, "CORVSEC_WRONG_CODE", "wrong access code"},
    {Code::blocked, "CORVSEC_BLOCKED", "the device is blocked after too many wrong codes"},
    {Code::code_not_presented, "CORVSEC_CODE_NOT_PRESENTED",
     "a private-key operation needs the access code first"},
    {Code::no_such_key, "CORVSEC_NO_SUCH_KEY", "no such key or accreditation number"},
    {Code::invalid_accreditation, "CORVSEC_INVALID_ACCREDITATION",
     "the accreditation does not verify under the store's authority"},
    {Code::verification_failed, "CORVSEC_VERIFICATION_FAILED",
     "signature, authenticator or deposit rejected"},
    {Code::bad_format, "CORVSEC_BAD_FORMAT",
     "bad padding, envelope, public-key field or ciphertext length"},
    {Code::file_error, "CORVSEC_FILE_ERROR", "a named file cannot be opened, read or written"},
    {Code::random_failure, "CORVSEC_RANDOM_FAILURE", "the random generator failed"},
    {Code::internal_error, "CORVSEC_INTERNAL_ERROR", "crypto library or memory failure"},
    {Code::store_busy, "CORVSEC_STORE_BUSY", "the key store is locked by another process"},
    {Code::devices_file_invalid, "CORVSEC_DEVICES_FILE_INVALID",
     "the devices file is malformed or cannot be read"},
    {Code::module_not_loaded, "CORVSEC_MODULE_NOT_LOADED",
     "the device's PKCS#11 module cannot be loaded or initialized"},
    {Code::module_incomplete, "CORVSEC_MODULE_INCOMPLETE",
     "the PKCS#11 module lacks a function the device needs"},
    {Code::token_absent, "CORVSEC_TOKEN_ABSENT", "the device's token is not present"},
    {Code::token_removed, "CORVSEC_TOKEN_REMOVED",
     "the token was removed or its session lost; open the device again"},
    {Code::mechanism_missing, "CORVSEC_MECHANISM_MISSING",
     "the token lacks a mechanism or key size the operation needs"},
    {Code::code_refused, "CORVSEC_CODE_REFUSED",
     "the token refuses the access code's length or characters"},
    {Code::code_expired, "CORVSEC_CODE_EXPIRED", "the token's access code has expired"},
    {Code::not_provisioned, "CORVSEC_NOT_PROVISIONED",
     "the token does not hold all of the device's keys and objects"},
    {Code::token_failure, "CORVSEC_TOKEN_FAILURE", "the token reported another failure"},
    {Code::protected_file, "CORVSEC_PROTECTED_FILE",
     "a file operand reaches the key store, an escrow key file or the devices file"},
    {Code::link_refused, "CORVSEC_LINK_REFUSED", "a drive path text meets a symbolic link"},
    {Code::folder_not_private, "CORVSEC_FOLDER_NOT_PRIVATE",
     "a folder the library uses or makes is not the caller's alone (owner or mode)"},
    {Code::admin_code_delayed, "CORVSEC_ADMIN_CODE_DELAYED",
     "the administrator code was tried too soon after a wrong one; wait and try again"},
}};

}  // namespace

std::span<const CodeInfo> code_table() { return kCodes; }

std::string_view code_name(Code code) {
    for (const CodeInfo &info : kCodes)
        if (info.code == code) return info.name;
    return "CORVSEC_UNKNOWN";
}

}  // namespace corvsec
