// A PKCS#11 module loaded the standard way: the file found (a p11-kit module
// name or an absolute path), dlopen'ed, C_GetFunctionList, C_Initialize with
// OS locking. A module that is already initialized in this process is used
// as it is and left initialized.
#pragma once

#include <p11-kit/pkcs11.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/code.h"
#include "core/secret.h"
#include "token/devices_file.h"

namespace corvsec::token {

// The completion code of a PKCS#11 return value.
Code code_of(CK_RV rv);
// "CKR_PIN_INCORRECT" and so on, or the value in hex.
std::string rv_name(CK_RV rv);

// A p11-kit module name ("softhsm2") is looked up as NAME.module in
// ~/.config/pkcs11/modules, the system's and then the packages' p11-kit
// module folders; its "module:" setting names the file, relative to p11-kit's
// module folder unless absolute. An absolute path is used as it stands.
// module_not_loaded when no configuration names the module.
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
    // The module's dlopen handle is not kept: it stays open for the life of
    // the process (see load()).
    Module(std::filesystem::path path, CK_FUNCTION_LIST *functions)
        : path_(std::move(path)), functions_(functions) {}

    std::filesystem::path path_;
    CK_FUNCTION_LIST *functions_;
    bool initialized_here_ = false;
};

// The slot holding the entry's token, found by label or serial among the
// slots with a token present: token_absent when none matches.
Code find_token(const Module &module, const DeviceEntry &entry, CK_SLOT_ID &slot,
                CK_TOKEN_INFO &info);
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
    void logout();

    // Objects whose attributes match `match` exactly.
    Code find(std::vector<CK_ATTRIBUTE> match, std::vector<CK_OBJECT_HANDLE> &out);
    // The value of one variable-length attribute.
    Code attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes &out);
    Code bool_attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bool &out);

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

// True when the token offers `need` for keys of `bits` bits.
bool offers(const Module &module, CK_SLOT_ID slot, const MechanismNeed &need, int bits);

}  // namespace corvsec::token
