// A PKCS#11 module loaded through p11-kit: a module name is looked up in
// p11-kit's module configuration, an absolute path loaded as it stands, and
// the module is managed by p11-kit, so that other users of the same module
// in this process (each with its own p11-kit instance) and this one can
// initialize and finalize it independently.
//
// Every failure a token answers is recorded (core/failure.h) with a literal
// reason naming the call and the object, and the CKR_* value itself, so
// that the log line and the tool's messages name both.
#pragma once

#include <p11-kit/pkcs11.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/code.h"
#include "core/secret.h"
#include "token/devices_file.h"

namespace corvsec::token {

// The completion code of a PKCS#11 return value.
Code code_of(CK_RV rv);
// "CKR_PIN_INCORRECT" and so on, or the value in hex (text valid on this
// thread until the next call).
const char *rv_name(unsigned long rv);

// code_of(rv), recording a failure with `reason` (a literal naming the call
// and the object, never a PIN) and the CKR_* value unless rv is CKR_OK.
Code raise_token_failure(CK_RV rv, const char *reason, const char *file, int line) noexcept;
#define CORVSEC_CKR(rv, reason) \
    ::corvsec::token::raise_token_failure((rv), (reason), ::corvsec::detail::source_place(__FILE__), __LINE__)

// The module file p11-kit loads for `module`: an absolute path as it
// stands; a p11-kit module name ("softhsm2") as its configuration's
// "module:" setting, found through p11-kit's configuration (its system,
// package and user module folders). module_not_loaded when no enabled
// configuration has that name.
Code resolve_module_path(const std::string &module, std::filesystem::path &path);

// What a device needs of a module's function list beyond loading.
enum class ModuleUse { device, provisioning };

class Module {
public:
    // module_not_loaded: the file does not load, has no C_GetFunctionList, or
    // C_GetFunctionList or C_Initialize fails. module_incomplete: the list
    // lacks a function `use` needs.
    static Code load(const std::string &module, ModuleUse use, std::unique_ptr<Module> &out);
    ~Module();
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    CK_FUNCTION_LIST &functions() const { return *functions_; }
    const std::filesystem::path &path() const { return path_; }

private:
    Module(std::filesystem::path path, CK_FUNCTION_LIST *functions)
        : path_(std::move(path)), functions_(functions) {}

    std::filesystem::path path_;
    CK_FUNCTION_LIST *functions_;
    bool initialized_here_ = false;
};

// The slot holding the entry's token, found by label or serial among the
// slots with a token present: token_absent when none matches. The first
// match is taken; `matching`, when given, counts every present token that
// matches, so that two tokens with one label can be told.
Code find_token(const Module &module, const DeviceEntry &entry, CK_SLOT_ID &slot,
                CK_TOKEN_INFO &info, int *matching = nullptr);
// A fixed-size, blank-padded PKCS#11 text as a string without the padding.
std::string padded_text(const unsigned char *text, std::size_t size);

// An open session, closed when this goes.
class Session {
public:
    Session(const Module &module, CK_SESSION_HANDLE handle) : module_(&module), handle_(handle) {}
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    // Read-only unless `read_write`.
    static Code open(const Module &module, CK_SLOT_ID slot, bool read_write,
                     std::unique_ptr<Session> &out);

    CK_FUNCTION_LIST &functions() const { return module_->functions(); }
    CK_SESSION_HANDLE handle() const { return handle_; }

    // C_Login as the user, after a C_Logout of any earlier login.
    Code login(ByteView pin);
    // C_Logout; CKR_USER_NOT_LOGGED_IN counts as done.
    Code logout();
    // Whether the application is logged in as the user on this token, as
    // C_GetSessionInfo tells (the login belongs to every session of it).
    Code user_logged_in(bool &out);

    // Objects whose attributes match `match` exactly; `reason` names what
    // was searched for when the token fails.
    Code find(std::vector<CK_ATTRIBUTE> match, std::vector<CK_OBJECT_HANDLE> &out,
              const char *reason = "searching the token's objects failed");
    // The value of one variable-length attribute.
    Code attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes &out,
                   const char *reason = "C_GetAttributeValue failed");
    Code bool_attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bool &out,
                        const char *reason = "C_GetAttributeValue failed");
    // C_DestroyObject.
    Code destroy(CK_OBJECT_HANDLE object, const char *reason = "C_DestroyObject refused an object");

private:
    const Module *module_;
    CK_SESSION_HANDLE handle_;
};

// The mechanisms (and their key sizes) the operations of a device use.
struct MechanismNeed {
    CK_MECHANISM_TYPE mechanism;
    CK_FLAGS flags;  // CKF_SIGN, CKF_DECRYPT, CKF_GENERATE_KEY_PAIR
    const char *name;
};
inline constexpr MechanismNeed kDeviceMechanisms[] = {
    {CKM_RSA_PKCS, CKF_SIGN, "CKM_RSA_PKCS (sign)"},
    {CKM_RSA_PKCS, CKF_DECRYPT, "CKM_RSA_PKCS (decrypt)"},
    {CKM_RSA_PKCS_PSS, CKF_SIGN, "CKM_RSA_PKCS_PSS (sign)"},
};
inline constexpr MechanismNeed kProvisioningMechanism{
    CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR, "CKM_RSA_PKCS_KEY_PAIR_GEN"};

// What the token advertises (C_GetMechanismInfo) of `need` for keys of
// `bits` bits: the mechanism with the function, or lacking it, or offered
// for other key sizes only. Advertised ranges are not always right (a token
// may sign with a key below its stated minimum), so a size outside the range
// is tried on a session key before provisioning refuses it, and a device
// lets the token's own answer decide.
enum class Offer { offered, absent, size_excluded };
Offer offer_of(const Module &module, CK_SLOT_ID slot, const MechanismNeed &need, int bits);

}  // namespace corvsec::token
