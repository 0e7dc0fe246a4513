/*
 * Loads PKCS#11 modules through p11-kit, finds the slot that holds a device's token and runs
 * sessions on it. Control runs from Module::load, which resolves, checks and initializes a module,
 * through find_token, which yields a slot, to Session::open and the calls of the session. Return
 * values go through raise_token_failure, or straight to raise_failure_detail for C_Initialize, and
 * one table supplies both the Code and the printed name. A Session holds a plain pointer to its
 * Module, so the Module must outlive it, even for the C_CloseSession in the destructor.
 */
#include "token/pkcs11_module.h"

#include <p11-kit/p11-kit.h>

#include "core/failure.h"

#include <cstdio>
#include <cstdlib>

namespace corvsec::token {
namespace {

namespace fs = std::filesystem;

// One row of the table that code_of and rv_name both search from the top; the first row with the
// value wins. A value without a row still works: it becomes token_failure and is printed in hex.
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
    // Named in messages; token_failure like every value without a meaning
    // of its own.
    {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD", Code::token_failure},
    {CKR_ATTRIBUTE_READ_ONLY, "CKR_ATTRIBUTE_READ_ONLY", Code::token_failure},
    {CKR_ATTRIBUTE_SENSITIVE, "CKR_ATTRIBUTE_SENSITIVE", Code::token_failure},
    {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID", Code::token_failure},
    {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID", Code::token_failure},
    {CKR_ACTION_PROHIBITED, "CKR_ACTION_PROHIBITED", Code::token_failure},
    {CKR_DATA_INVALID, "CKR_DATA_INVALID", Code::token_failure},
    {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE", Code::token_failure},
    {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID", Code::token_failure},
    {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT", Code::token_failure},
    {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID", Code::token_failure},
    {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE", Code::token_failure},
    {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED", Code::token_failure},
    {CKR_SESSION_COUNT, "CKR_SESSION_COUNT", Code::token_failure},
    {CKR_SESSION_READ_ONLY, "CKR_SESSION_READ_ONLY", Code::token_failure},
    {CKR_SESSION_READ_ONLY_EXISTS, "CKR_SESSION_READ_ONLY_EXISTS", Code::token_failure},
    {CKR_SESSION_READ_WRITE_SO_EXISTS, "CKR_SESSION_READ_WRITE_SO_EXISTS", Code::token_failure},
    {CKR_SIGNATURE_INVALID, "CKR_SIGNATURE_INVALID", Code::token_failure},
    {CKR_SIGNATURE_LEN_RANGE, "CKR_SIGNATURE_LEN_RANGE", Code::token_failure},
    {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE", Code::token_failure},
    {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT", Code::token_failure},
    {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED", Code::token_failure},
    {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN", Code::token_failure},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN", Code::token_failure},
    {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID", Code::token_failure},
    {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL", Code::token_failure},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED", Code::token_failure},
    {CKR_CANT_LOCK, "CKR_CANT_LOCK", Code::token_failure},
    {CKR_NEED_TO_CREATE_THREADS, "CKR_NEED_TO_CREATE_THREADS", Code::token_failure},
    {CKR_FUNCTION_CANCELED, "CKR_FUNCTION_CANCELED", Code::token_failure},
    {CKR_FUNCTION_REJECTED, "CKR_FUNCTION_REJECTED", Code::token_failure},
};

// The functions every use needs, then those only provisioning needs.
bool has_functions(const CK_FUNCTION_LIST &f, ModuleUse use) {
    // Entries are only tested for being non-null, nothing is called. A function that Session or
    // find_token comes to use belongs in this list too, or a module without it would load and fail
    // only at the call.
    const bool device = f.C_Initialize && f.C_Finalize && f.C_GetSlotList && f.C_GetTokenInfo &&
                        f.C_GetMechanismList && f.C_GetMechanismInfo && f.C_OpenSession &&
                        f.C_CloseSession && f.C_GetSessionInfo && f.C_Login && f.C_Logout &&
                        f.C_FindObjectsInit && f.C_FindObjects && f.C_FindObjectsFinal &&
                        f.C_GetAttributeValue && f.C_SignInit && f.C_Sign && f.C_DecryptInit &&
                        f.C_Decrypt;
    if (use == ModuleUse::device) return device;
    // Session::destroy calls C_DestroyObject, which is checked only here, so it belongs to modules
    // loaded with ModuleUse::provisioning.
    return device && f.C_GenerateKeyPair && f.C_CreateObject && f.C_DestroyObject;
}

}  // namespace

// CKR_OK has a row of its own; without it the fallback below would turn success into
// token_failure.
Code code_of(CK_RV rv) {
    for (const RvInfo &info : kRvTable)
        if (info.rv == rv) return info.code;
    return Code::token_failure;
}

const char *rv_name(unsigned long rv) {
    for (const RvInfo &info : kRvTable)
        if (info.rv == rv) return info.name;
    // One buffer per thread, overwritten by the next unknown value. 32 bytes hold the longest
    // text: "0x", 16 digits of a 64-bit value and the terminator make 19.
    thread_local char text[32];
    std::snprintf(text, sizeof text, "0x%lx", rv);
    return text;
}

Code raise_token_failure(CK_RV rv, const char *reason, const char *file, int line) noexcept {
    // Success leaves before anything is recorded, so callers can wrap each call without testing
    // its result first.
    if (rv == CKR_OK) return Code::ok;
    // The number is passed together with rv_name, so the record can give the CKR_* name as well as
    // the value.
    return raise_failure_detail(code_of(rv), reason, rv, &rv_name, file, line);
}

// Only a leading '/' makes `module` a path. Such a path is not checked for existence here; a wrong
// one fails when Module::load loads it. On failure `path` keeps its old value.
Code resolve_module_path(const std::string &module, fs::path &path) {
    if (!module.empty() && module.front() == '/') {
        path = fs::path(module);
        return Code::ok;
    }
    if (module.empty()) return CORVSEC_FAIL(Code::module_not_loaded, "no module is named");
    // The configured modules are loaded (not initialized) to find the one by
    // its name; only its file name is kept.
    CK_FUNCTION_LIST **modules = p11_kit_modules_load(nullptr, 0);
    if (modules == nullptr)
        return CORVSEC_FAIL(Code::module_not_loaded, "p11-kit cannot read its module configuration");
    bool found = false;
    // `named` belongs to the loaded list, so its file name has to be read before the list is
    // released below. A module found without a file name leaves `found` false and is reported like
    // an unknown name.
    if (CK_FUNCTION_LIST *named = p11_kit_module_for_name(modules, module.c_str()); named != nullptr) {
        if (char *file = p11_kit_module_get_filename(named); file != nullptr) {
            path = fs::path(file);
            // p11-kit hands over the file name as an allocated string that the caller frees.
            std::free(file);
            found = true;
        }
    }
    p11_kit_modules_release(modules);
    return found ? Code::ok
                 : CORVSEC_FAIL(Code::module_not_loaded, "no enabled p11-kit module configuration has that name");
}

// Loads the file twice: once unmanaged to inspect the module's own function list, then managed for
// use. `out` is set only when every step has succeeded.
Code Module::load(const std::string &module, ModuleUse use, std::unique_ptr<Module> &out) {
    fs::path path;
    CORVSEC_TRY(resolve_module_path(module, path));
    // The module's own list is checked first: p11-kit's managed list has
    // entries of its own (C_Initialize, C_OpenSession, ...) that call the
    // module's, missing or not.
    CK_FUNCTION_LIST *raw = p11_kit_module_load(path.c_str(), P11_KIT_MODULE_UNMANAGED);
    if (raw == nullptr)
        return CORVSEC_FAIL(Code::module_not_loaded, "the module file does not load as a PKCS#11 module");
    // The answer is taken before the release, because `raw` must not be read after it.
    const bool complete = has_functions(*raw, use);
    p11_kit_module_release(raw);
    if (!complete)
        return CORVSEC_FAIL(Code::module_incomplete, "the module's function list lacks a function the device needs");
    // Flags of 0 ask for the managed list, the one that functions() hands out from here on.
    CK_FUNCTION_LIST *functions = p11_kit_module_load(path.c_str(), 0);
    if (functions == nullptr)
        return CORVSEC_FAIL(Code::module_not_loaded, "the module file does not load as a PKCS#11 module");
    // The constructor is private, so make_unique cannot reach it. From here the destructor
    // releases the list on every return, including a failed initialization.
    std::unique_ptr<Module> loaded(new Module(path, functions));
    // p11-kit calls the module's own C_Initialize for its first user in this
    // process and counts the others.
    const CK_RV rv = p11_kit_module_initialize(functions);
    // Only a successful initialization sets the flag, and the destructor finalizes only then.
    // "Already initialized" is accepted as usable, but the flag stays false, so this object does
    // not undo an initialization it did not make.
    if (rv == CKR_OK) loaded->initialized_here_ = true;
    else if (rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return raise_failure_detail(Code::module_not_loaded, "C_Initialize failed", rv, &rv_name,
                                    detail::source_place(__FILE__), __LINE__);
    out = std::move(loaded);
    return Code::ok;
}

Module::~Module() {
    // Finalizing comes first because the function list may no longer be used once it has been
    // released.
    if (initialized_here_) p11_kit_module_finalize(functions_);
    p11_kit_module_release(functions_);
}

// Strips blanks and NULs from the end only; leading and inner ones stay. A 32-byte label of
// "hsm-1" and 27 blanks gives "hsm-1", and a field of nothing but padding gives an empty string.
std::string padded_text(const unsigned char *text, std::size_t size) {
    std::string value(reinterpret_cast<const char *>(text), size);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.pop_back();
    return value;
}

Code find_token(const Module &module, const DeviceEntry &entry, CK_SLOT_ID &slot,
                CK_TOKEN_INFO &info, int *matching) {
    CK_FUNCTION_LIST &f = module.functions();
    CK_ULONG count = 0;
    // With a null list the call only reports how many slots have a token. No slots is no error
    // here: the loop is skipped and the result is token_absent.
    CORVSEC_TRY(CORVSEC_CKR(f.C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList failed"));
    std::vector<CK_SLOT_ID> slots(count);
    if (count > 0) {
        CORVSEC_TRY(CORVSEC_CKR(f.C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList failed"));
        // Tokens can come and go between the two calls. A shorter second answer is cut to size
        // here; a longer one makes the call above fail with CKR_BUFFER_TOO_SMALL, which maps to
        // token_failure.
        slots.resize(count);
    }
    int found = 0;
    for (CK_SLOT_ID candidate : slots) {
        CK_TOKEN_INFO candidate_info{};
        // A token that does not answer is passed over without a record, so that it cannot hide a
        // matching one in another slot.
        if (f.C_GetTokenInfo(candidate, &candidate_info) != CKR_OK) continue;
        if (!(candidate_info.flags & CKF_TOKEN_INITIALIZED)) continue;
        // A label, when the entry has one, decides alone; the serial is compared only when the
        // label is empty. Both comparisons are exact and case-sensitive once the padding is gone.
        const bool match =
            entry.label.empty()
                ? padded_text(candidate_info.serialNumber, sizeof candidate_info.serialNumber) ==
                      entry.serial
                : padded_text(candidate_info.label, sizeof candidate_info.label) == entry.label;
        if (!match) continue;
        // Later matches raise the count but do not replace the slot and info of the first.
        if (found == 0) {
            slot = candidate;
            info = candidate_info;
        }
        ++found;
        // Without a counter to fill there is no reason to query the remaining slots.
        if (matching == nullptr) break;
    }
    if (matching != nullptr) *matching = found;
    if (found > 0) return Code::ok;
    return CORVSEC_FAIL(Code::token_absent, "no present token has the entry's label or serial");
}

Code Session::open(const Module &module, CK_SLOT_ID slot, bool read_write,
                   std::unique_ptr<Session> &out) {
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    // PKCS#11 requires CKF_SERIAL_SESSION for every session; C_OpenSession refuses a call without
    // it.
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0);
    CORVSEC_TRY(CORVSEC_CKR(module.functions().C_OpenSession(slot, flags, nullptr, nullptr, &handle),
                            "C_OpenSession refused a session on the token"));
    out = std::make_unique<Session>(module, handle);
    return Code::ok;
}

// The result is dropped, since a destructor has no way to return it; closing can fail when the
// token has been pulled out.
Session::~Session() { functions().C_CloseSession(handle_); }

// A login is shared by all of the application's sessions on the token, so the logout first ends it
// for them too. Without it a second login would answer CKR_USER_ALREADY_LOGGED_IN. Its own result
// is ignored because C_Login then decides the outcome.
Code Session::login(ByteView pin) {
    (void)logout();
    // The module takes the PIN as a non-const pointer but does not change it.
    auto *text = const_cast<CK_UTF8CHAR *>(pin.data());
    return CORVSEC_CKR(functions().C_Login(handle_, CKU_USER, text, pin.size()), "C_Login refused the user PIN");
}

Code Session::logout() {
    const CK_RV rv = functions().C_Logout(handle_);
    // CKR_USER_NOT_LOGGED_IN is caught before CORVSEC_CKR, which would record a failure and return
    // code_not_presented.
    return rv == CKR_USER_NOT_LOGGED_IN ? Code::ok : CORVSEC_CKR(rv, "C_Logout failed");
}

Code Session::user_logged_in(bool &out) {
    CK_SESSION_INFO info{};
    CORVSEC_TRY(CORVSEC_CKR(functions().C_GetSessionInfo(handle_, &info), "C_GetSessionInfo failed"));
    // Public sessions and a security officer's login both give false; only the two user states
    // count.
    out = info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
    return Code::ok;
}

// `match` is taken by value because C_FindObjectsInit wants a non-const template. The buffers its
// pValue members point to stay the caller's and must live through the call. An empty `match` finds
// every object visible to the session.
Code Session::find(std::vector<CK_ATTRIBUTE> match, std::vector<CK_OBJECT_HANDLE> &out, const char *reason) {
    out.clear();
    CK_FUNCTION_LIST &f = functions();
    CORVSEC_TRY(CORVSEC_CKR(f.C_FindObjectsInit(handle_, match.data(), match.size()), reason));
    CK_OBJECT_HANDLE batch[16];
    CK_RV rv = CKR_OK;
    for (;;) {
        CK_ULONG got = 0;
        rv = f.C_FindObjects(handle_, batch, 16, &got);
        // Only an empty batch or an error ends the search, not a short batch. With 20 objects the
        // calls return 16, 4 and 0 handles.
        if (rv != CKR_OK || got == 0) break;
        out.insert(out.end(), batch, batch + got);
    }
    // Called even after a failed search, because an unfinished one stays active and the session's
    // next C_FindObjectsInit would get CKR_OPERATION_ACTIVE. The search's own error is reported
    // ahead of this one. After a failure `out` may hold the handles read so far.
    const CK_RV final_rv = f.C_FindObjectsFinal(handle_);
    CORVSEC_TRY(CORVSEC_CKR(rv, reason));
    return CORVSEC_CKR(final_rv, reason);
}

Code Session::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes &out, const char *reason) {
    constexpr CK_ULONG kMaxAttributeSize = 16384;
    CK_ATTRIBUTE query{type, nullptr, 0};
    // With a null pValue the call only fills in the length, which sizes the buffer for the second
    // call.
    CORVSEC_TRY(CORVSEC_CKR(functions().C_GetAttributeValue(handle_, object, &query, 1), reason));
    // Checked before allocating, so that a length reported by the token cannot ask for more than
    // 16384 bytes.
    if (query.ulValueLen == CK_UNAVAILABLE_INFORMATION || query.ulValueLen > kMaxAttributeSize)
        return CORVSEC_FAIL(Code::store_corrupt, "a device object's attribute has no value or a huge one");
    out.assign(query.ulValueLen, 0);
    query.pValue = out.data();
    CORVSEC_TRY(CORVSEC_CKR(functions().C_GetAttributeValue(handle_, object, &query, 1), reason));
    // Keeps the resize below from extending `out` with bytes the token never wrote; a value that
    // became shorter is simply cut.
    if (query.ulValueLen > out.size())
        return CORVSEC_FAIL(Code::store_corrupt, "a device object's attribute grew between two reads");
    out.resize(query.ulValueLen);
    return Code::ok;
}

Code Session::bool_attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bool &out, const char *reason) {
    CK_BBOOL value = CK_FALSE;
    CK_ATTRIBUTE query{type, &value, sizeof value};
    CORVSEC_TRY(CORVSEC_CKR(functions().C_GetAttributeValue(handle_, object, &query, 1), reason));
    // Only the exact value CK_TRUE counts as true. On a failed read `out` is left unchanged.
    out = value == CK_TRUE;
    return Code::ok;
}

Code Session::destroy(CK_OBJECT_HANDLE object, const char *reason) {
    return CORVSEC_CKR(functions().C_DestroyObject(handle_, object), reason);
}

// A failing query counts as absent and is not recorded, since a missing mechanism is an expected
// answer here.
Offer offer_of(const Module &module, CK_SLOT_ID slot, const MechanismNeed &need, int bits) {
    CK_MECHANISM_INFO info{};
    if (module.functions().C_GetMechanismInfo(slot, need.mechanism, &info) != CKR_OK) return Offer::absent;
    // All the needed flags must be present, not just one of them.
    if ((info.flags & need.flags) != need.flags) return Offer::absent;
    // Some modules give key sizes in bytes; accept either reading.
    const auto size = static_cast<CK_ULONG>(bits);
    const bool in_bits = info.ulMinKeySize <= size && size <= info.ulMaxKeySize;
    // For 2048 bits a range of 256 to 512 fails as bits but fits as bytes, since 2048 / 8 is 256.
    // For 3072 bits a range of 1024 to 2048 fits neither way (384 is too small) and gives
    // size_excluded.
    const bool in_bytes = info.ulMinKeySize <= size / 8 && size / 8 <= info.ulMaxKeySize;
    return in_bits || in_bytes ? Offer::offered : Offer::size_excluded;
}

}  // namespace corvsec::token
