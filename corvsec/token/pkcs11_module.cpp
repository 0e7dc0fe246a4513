#include "token/pkcs11_module.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "files/files.h"

#ifndef CORVSEC_P11_MODULE_PATH
#define CORVSEC_P11_MODULE_PATH "/usr/lib/x86_64-linux-gnu/pkcs11"
#endif
#ifndef CORVSEC_P11_SYSTEM_CONFIGS
#define CORVSEC_P11_SYSTEM_CONFIGS "/etc/pkcs11/modules"
#endif
#ifndef CORVSEC_P11_PACKAGE_CONFIGS
#define CORVSEC_P11_PACKAGE_CONFIGS "/usr/share/p11-kit/modules"
#endif

namespace corvsec::token {
namespace {

namespace fs = std::filesystem;

struct RvInfo {
    CK_RV rv;
    const char *name;
    Code code;
};

// Return values with a meaning of their own; every other one is
// token_failure.
constexpr RvInfo kRvTable[] = {
    {CKR_OK, "CKR_OK", Code::ok},
    {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT", Code::wrong_code},
    {CKR_PIN_LOCKED, "CKR_PIN_LOCKED", Code::blocked},
    {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE", Code::code_refused},
    {CKR_PIN_INVALID, "CKR_PIN_INVALID", Code::code_refused},
    {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED", Code::code_expired},
    {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN", Code::code_not_presented},
    {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED", Code::token_removed},
    {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT", Code::token_removed},
    {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID", Code::token_removed},
    {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED", Code::token_removed},
    {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID", Code::token_removed},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED", Code::token_removed},
    {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID", Code::mechanism_missing},
    {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID", Code::mechanism_missing},
    {CKR_KEY_SIZE_RANGE, "CKR_KEY_SIZE_RANGE", Code::mechanism_missing},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED", Code::mechanism_missing},
    {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED", Code::module_incomplete},
    {CKR_ENCRYPTED_DATA_INVALID, "CKR_ENCRYPTED_DATA_INVALID", Code::bad_format},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, "CKR_ENCRYPTED_DATA_LEN_RANGE", Code::bad_format},
    {CKR_HOST_MEMORY, "CKR_HOST_MEMORY", Code::internal_error},
    {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY", Code::token_failure},
    {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR", Code::token_failure},
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR", Code::token_failure},
    {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED", Code::token_failure},
    {CKR_TOKEN_WRITE_PROTECTED, "CKR_TOKEN_WRITE_PROTECTED", Code::token_failure},
    {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED", Code::code_refused},
};

// The "module:" setting of a p11-kit module configuration file, or empty.
std::string module_setting(const fs::path &config) {
    std::ifstream in(config);
    std::string line;
    while (std::getline(in, line)) {
        std::string_view text = trim_blanks(line);
        if (text.empty() || text.front() == '#') continue;
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos || trim_blanks(text.substr(0, colon)) != "module") continue;
        return std::string(trim_blanks(text.substr(colon + 1)));
    }
    return {};
}

bool valid_module_name(const std::string &name) {
    return !name.empty() && name != "." && name != ".." &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '+';
           });
}

// The functions every use needs, then those only provisioning needs.
bool has_functions(const CK_FUNCTION_LIST &f, ModuleUse use) {
    const bool device = f.C_Initialize && f.C_Finalize && f.C_GetSlotList && f.C_GetTokenInfo &&
                        f.C_GetMechanismList && f.C_GetMechanismInfo && f.C_OpenSession &&
                        f.C_CloseSession && f.C_GetSessionInfo && f.C_Login && f.C_Logout &&
                        f.C_FindObjectsInit && f.C_FindObjects && f.C_FindObjectsFinal &&
                        f.C_GetAttributeValue && f.C_SignInit && f.C_Sign && f.C_DecryptInit &&
                        f.C_Decrypt;
    if (use == ModuleUse::device) return device;
    return device && f.C_GenerateKeyPair && f.C_CreateObject && f.C_DestroyObject;
}

}  // namespace

Code code_of(CK_RV rv) {
    for (const RvInfo &info : kRvTable)
        if (info.rv == rv) return info.code;
    return Code::token_failure;
}

std::string rv_name(CK_RV rv) {
    for (const RvInfo &info : kRvTable)
        if (info.rv == rv) return info.name;
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(rv));
    return text;
}

Code resolve_module_path(const std::string &module, fs::path &path) {
    if (!module.empty() && module.front() == '/') {
        path = fs::path(module);
        return Code::ok;
    }
    if (!valid_module_name(module)) return Code::module_not_loaded;
    std::vector<fs::path> folders;
    if (const fs::path config = files::user_config_home(); !config.empty())
        folders.push_back(config / "pkcs11" / "modules");
    folders.emplace_back(CORVSEC_P11_SYSTEM_CONFIGS);
    folders.emplace_back(CORVSEC_P11_PACKAGE_CONFIGS);
    for (const fs::path &folder : folders) {
        std::error_code error;
        const fs::path config = folder / (module + ".module");
        if (!fs::is_regular_file(config, error)) continue;
        const std::string file = module_setting(config);
        if (file.empty()) return Code::module_not_loaded;
        path = file.front() == '/' ? fs::path(file) : fs::path(CORVSEC_P11_MODULE_PATH) / file;
        return Code::ok;
    }
    return Code::module_not_loaded;
}

Code Module::load(const std::string &module, ModuleUse use, std::unique_ptr<Module> &out) {
    fs::path path;
    CORVSEC_TRY(resolve_module_path(module, path));
    // RTLD_LOCAL: a module's symbols never stand in for this library's or
    // another module's. Once initialized, the handle stays open for the life
    // of the process: modules are not all safe to unload and load again.
    void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Code::module_not_loaded;
    const auto refuse = [handle](Code code) {
        ::dlclose(handle);
        return code;
    };
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
    if (get_list == nullptr) return refuse(Code::module_not_loaded);
    CK_FUNCTION_LIST *functions = nullptr;
    if (get_list(&functions) != CKR_OK || functions == nullptr)
        return refuse(Code::module_not_loaded);
    if (!has_functions(*functions, use)) return refuse(Code::module_incomplete);

    std::unique_ptr<Module> loaded(new Module(path, functions));
    CK_C_INITIALIZE_ARGS arguments{};
    arguments.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = functions->C_Initialize(&arguments);
    if (rv == CKR_OK) loaded->initialized_here_ = true;
    else if (rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return Code::module_not_loaded;
    out = std::move(loaded);
    return Code::ok;
}

Module::~Module() {
    if (initialized_here_) functions_->C_Finalize(nullptr);
}

std::string padded_text(const unsigned char *text, std::size_t size) {
    std::string value(reinterpret_cast<const char *>(text), size);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.pop_back();
    return value;
}

Code find_token(const Module &module, const DeviceEntry &entry, CK_SLOT_ID &slot,
                CK_TOKEN_INFO &info) {
    CK_FUNCTION_LIST &f = module.functions();
    CK_ULONG count = 0;
    CK_RV rv = f.C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) return code_of(rv);
    std::vector<CK_SLOT_ID> slots(count);
    if (count > 0) {
        rv = f.C_GetSlotList(CK_TRUE, slots.data(), &count);
        if (rv != CKR_OK) return code_of(rv);
        slots.resize(count);
    }
    for (CK_SLOT_ID candidate : slots) {
        CK_TOKEN_INFO candidate_info{};
        if (f.C_GetTokenInfo(candidate, &candidate_info) != CKR_OK) continue;
        if (!(candidate_info.flags & CKF_TOKEN_INITIALIZED)) continue;
        const bool match =
            entry.label.empty()
                ? padded_text(candidate_info.serialNumber, sizeof candidate_info.serialNumber) ==
                      entry.serial
                : padded_text(candidate_info.label, sizeof candidate_info.label) == entry.label;
        if (match) {
            slot = candidate;
            info = candidate_info;
            return Code::ok;
        }
    }
    return Code::token_absent;
}

Code Session::open(const Module &module, CK_SLOT_ID slot, bool read_write,
                   std::unique_ptr<Session> &out) {
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0);
    const CK_RV rv = module.functions().C_OpenSession(slot, flags, nullptr, nullptr, &handle);
    if (rv != CKR_OK) return code_of(rv);
    out = std::make_unique<Session>(module, handle);
    return Code::ok;
}

Session::~Session() { functions().C_CloseSession(handle_); }

Code Session::login(ByteView pin) {
    logout();
    // The module takes the PIN as a non-const pointer but does not change it.
    auto *text = const_cast<CK_UTF8CHAR *>(pin.data());
    return code_of(functions().C_Login(handle_, CKU_USER, text, pin.size()));
}

void Session::logout() { functions().C_Logout(handle_); }

Code Session::find(std::vector<CK_ATTRIBUTE> match, std::vector<CK_OBJECT_HANDLE> &out) {
    out.clear();
    CK_FUNCTION_LIST &f = functions();
    CK_RV rv = f.C_FindObjectsInit(handle_, match.data(), match.size());
    if (rv != CKR_OK) return code_of(rv);
    CK_OBJECT_HANDLE batch[16];
    for (;;) {
        CK_ULONG got = 0;
        rv = f.C_FindObjects(handle_, batch, 16, &got);
        if (rv != CKR_OK || got == 0) break;
        out.insert(out.end(), batch, batch + got);
    }
    const CK_RV final_rv = f.C_FindObjectsFinal(handle_);
    if (rv != CKR_OK) return code_of(rv);
    return code_of(final_rv);
}

Code Session::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes &out) {
    constexpr CK_ULONG kMaxAttributeSize = 16384;
    CK_ATTRIBUTE query{type, nullptr, 0};
    CK_RV rv = functions().C_GetAttributeValue(handle_, object, &query, 1);
    if (rv != CKR_OK) return code_of(rv);
    if (query.ulValueLen == CK_UNAVAILABLE_INFORMATION || query.ulValueLen > kMaxAttributeSize)
        return Code::store_corrupt;
    out.assign(query.ulValueLen, 0);
    query.pValue = out.data();
    rv = functions().C_GetAttributeValue(handle_, object, &query, 1);
    if (rv != CKR_OK) return code_of(rv);
    if (query.ulValueLen > out.size()) return Code::store_corrupt;
    out.resize(query.ulValueLen);
    return Code::ok;
}

Code Session::bool_attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bool &out) {
    CK_BBOOL value = CK_FALSE;
    CK_ATTRIBUTE query{type, &value, sizeof value};
    const CK_RV rv = functions().C_GetAttributeValue(handle_, object, &query, 1);
    if (rv != CKR_OK) return code_of(rv);
    out = value == CK_TRUE;
    return Code::ok;
}

bool offers(const Module &module, CK_SLOT_ID slot, const MechanismNeed &need, int bits) {
    CK_MECHANISM_INFO info{};
    if (module.functions().C_GetMechanismInfo(slot, need.mechanism, &info) != CKR_OK) return false;
    if ((info.flags & need.flags) != need.flags) return false;
    // Some modules give key sizes in bytes; accept either reading.
    const auto size = static_cast<CK_ULONG>(bits);
    const bool in_bits = info.ulMinKeySize <= size && size <= info.ulMaxKeySize;
    const bool in_bytes = info.ulMinKeySize <= size / 8 && size / 8 <= info.ulMaxKeySize;
    return in_bits || in_bytes;
}

}  // namespace corvsec::token
