/*
 * Signs and decrypts through a PKCS#11 module that is already loaded in the process. TokenModule
 * finds the module among the loaded objects, gets its function list and picks the slot by token
 * label; a Session then copies the function pointer, opens its own session on that slot and looks
 * up its two private keys once. The token must be logged in before a Session is built, or private
 * keys will not be found. Errors end the process, apart from the few that the code accepts.
 */
#include "raw_pkcs11.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace corvsec::bench::raw {
namespace {

[[noreturn]] void fail(const char *what, CK_RV rv) {
    std::fprintf(stderr, "raw PKCS#11 baseline failed: %s (0x%lx)\n", what, static_cast<unsigned long>(rv));
    std::exit(2);
}

void require(CK_RV rv, const char *what) {
    if (rv != CKR_OK) fail(what, rv);
}

// Carries the search text into the dl_iterate_phdr callback and the result out; an empty path
// means nothing matched.
struct Search {
    const char *part;
    std::string path;
};

// Returning 1 stops the walk, so the first match wins. The text is looked for in the whole path,
// folders included.
int find_loaded(dl_phdr_info *info, std::size_t, void *data) {
    auto *search = static_cast<Search *>(data);
    if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, search->part) != nullptr) {
        search->path = info->dlpi_name;
        return 1;
    }
    return 0;
}

// A PKCS#11 label: 32 characters padded with spaces.
bool label_is(const CK_UTF8CHAR (&field)[32], const std::string &label) {
    std::string text(reinterpret_cast<const char *>(field), sizeof field);
    // The field has no terminating NUL, hence the explicit length above. For an all-blank label
    // the search gives npos, npos + 1 wraps to 0, and the text becomes empty.
    text.erase(text.find_last_not_of(' ') + 1);
    return text == label;
}

}  // namespace

TokenModule::TokenModule(const std::string &file_part, const std::string &label) {
    Search search{file_part.c_str(), {}};
    dl_iterate_phdr(find_loaded, &search);
    if (search.path.empty()) fail("no loaded module of that name", 0);
    // RTLD_NOLOAD yields a handle to the copy already in memory and fails rather than loading
    // another.
    void *handle = ::dlopen(search.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) fail("dlopen", 0);
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
    if (get_list == nullptr) fail("C_GetFunctionList", 0);
    require(get_list(&functions_), "C_GetFunctionList");
    // The library has initialized the module already; it stays initialized
    // for as long as its device is open.
    CK_C_INITIALIZE_ARGS arguments{};
    arguments.flags = CKF_OS_LOCKING_OK;
    const CK_RV initialized = functions_->C_Initialize(&arguments);
    // "Already initialized" is the expected answer and is accepted; other errors are fatal.
    if (initialized != CKR_CRYPTOKI_ALREADY_INITIALIZED) require(initialized, "C_Initialize");
    CK_ULONG count = 0;
    // The first call, with a null list, just asks for the number of slots holding a token; the
    // second fills the list and updates `count`, which bounds the loop.
    require(functions_->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
    std::vector<CK_SLOT_ID> slots(count);
    require(functions_->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info{};
        // A slot whose token information cannot be read is passed over.
        if (functions_->C_GetTokenInfo(slots[i], &info) == CKR_OK && label_is(info.label, label)) {
            slot_ = slots[i];
            return;
        }
    }
    fail("no token with that label", 0);
}

TokenModule::Session::Session(const TokenModule &module) : f_(module.functions_) {
    require(f_->C_OpenSession(module.slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session_), "C_OpenSession");
    key0_ = key(0);
    key1_ = key(1);
}

TokenModule::Session::~Session() { f_->C_CloseSession(session_); }

CK_OBJECT_HANDLE TokenModule::Session::key(std::uint8_t id) const {
    CK_OBJECT_CLASS type = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &type, sizeof type}, {CKA_ID, &id, 1}};
    require(f_->C_FindObjectsInit(session_, search, 2), "C_FindObjectsInit");
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    require(f_->C_FindObjects(session_, &found, 1, &count), "C_FindObjects");
    // The search must be closed, since a session allows one at a time and the constructor starts
    // the second right after the first.
    f_->C_FindObjectsFinal(session_);
    if (count != 1) fail("private key not found", 0);
    return found;
}

// The mechanism pads without hashing, so `size` may be at most k - 11. C_Sign ends the operation,
// so each signature needs its own C_SignInit.
void TokenModule::Session::sign_pkcs1(const std::uint8_t *data, std::size_t size, std::uint8_t *out) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    require(f_->C_SignInit(session_, &mechanism, key0_), "C_SignInit");
    // The capacity announced to the module, enough for a 4096-bit key; `out` must really have room
    // for the signature.
    CK_ULONG length = 512;
    require(f_->C_Sign(session_, const_cast<std::uint8_t *>(data), size, out, &length), "C_Sign");
}

void TokenModule::Session::sign_pss(const std::uint8_t digest[20], std::uint8_t *out) {
    // The same digest, mask function and salt length as RsaPair::sign_pss, so both sides do equal
    // work.
    CK_RSA_PKCS_PSS_PARAMS parameters{CKM_SHA_1, CKG_MGF1_SHA1, 20};
    CK_MECHANISM mechanism{CKM_RSA_PKCS_PSS, &parameters, sizeof parameters};
    require(f_->C_SignInit(session_, &mechanism, key0_), "C_SignInit");
    CK_ULONG length = 512;
    require(f_->C_Sign(session_, const_cast<std::uint8_t *>(digest), 20, out, &length), "C_Sign");
}

// Uses key 1, while both signing methods use key 0. Returns the length of the recovered message,
// which the module writes over the announced capacity.
std::size_t TokenModule::Session::decrypt_pkcs1(const std::uint8_t *in, std::size_t size, std::uint8_t *out) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    require(f_->C_DecryptInit(session_, &mechanism, key1_), "C_DecryptInit");
    CK_ULONG length = 512;
    require(f_->C_Decrypt(session_, const_cast<std::uint8_t *>(in), size, out, &length), "C_Decrypt");
    return length;
}

}  // namespace corvsec::bench::raw
