/*
 * corvfault: a PKCS#11 module for tests. It forwards every call to a real
 * module (SoftHSMv2 by default) and makes chosen calls fail, so tests can
 * drive a token device through locked PINs, pulled cards and broken modules.
 *
 * Use it like any module: a devices file entry
 *     module = /abs/path/lib/libcorvfault.so
 * plus CORVFAULT_RULES in the environment of the process that loads it.
 *
 * Environment
 *   CORVFAULT_TARGET   path of the module calls are forwarded to. Read once,
 *                      when the target is first loaded (first
 *                      C_GetFunctionList or C_Initialize); the target then
 *                      stays loaded for the life of the process. Default:
 *                      CORVFAULT_DEFAULT_TARGET, the SoftHSMv2 module found
 *                      when the tree was configured.
 *   CORVFAULT_RULES    fault rules separated by ';'. Spaces around names and
 *                      values are ignored; empty rules are skipped.
 *
 * Rules
 *   C_Name=CODE        every call of C_Name returns CODE; the call is not
 *                      forwarded.
 *   C_Name@N=CODE      the Nth call of C_Name (counting from 1 since the last
 *                      C_Initialize) and every later call return CODE; the
 *                      calls before it are forwarded.
 *   removed-after=C_Name@N
 *                      from the Nth call of C_Name on (that call included),
 *                      every function that takes a slot or a session returns
 *                      CKR_DEVICE_REMOVED without forwarding, as if the card
 *                      were pulled, until the next C_Initialize. C_Initialize,
 *                      C_Finalize, C_GetInfo, C_GetFunctionList,
 *                      C_GetSlotList and C_WaitForSlotEvent keep forwarding.
 *                      Without @N it counts from the first call.
 *   missing=C_A,C_B    those entries are NULL in the function list.
 *   refuse-public=CKO_DATA,CKO_CERTIFICATE
 *                      C_CreateObject of a public object (CKA_PRIVATE false)
 *                      of those classes returns CKR_ATTRIBUTE_VALUE_INVALID
 *                      without forwarding, as tokens that hold only private
 *                      data answer; private objects and other classes pass.
 *   key-sizes=MIN-MAX  C_GetMechanismInfo reports this key size range (in
 *                      bits) for every mechanism, whatever the target can
 *                      do, as tokens that advertise a narrower range than
 *                      they support.
 *   CODE is any CKR_ name of the PKCS#11 header (CKR_PIN_LOCKED,
 *   CKR_DEVICE_REMOVED, CKR_OK, ...) or a hex number (0x...).
 *   C_Name@N=after:CODE
 *                      as C_Name@N=CODE, but the call is forwarded first and
 *                      its own answer replaced by CODE: what it made stays,
 *                      as with tokens that fail halfway through a call.
 *   When several rules match one call, the highest N wins (the later rule on
 *   a tie); a removed device wins over every rule.
 *
 * When rules are read
 *   C_Initialize re-reads CORVFAULT_RULES and resets every call counter and
 *   the removed state, so one test process can change the rules between
 *   device opens. C_Initialize=CODE returns CODE without initializing the
 *   target (only the plain form is useful there: the C_Initialize counter is
 *   1 right after the reset).
 *   C_GetFunctionList re-reads CORVFAULT_RULES for missing= and for rules on
 *   C_GetFunctionList itself (C_GetFunctionList=CODE fails loading), and
 *   rebuilds the one static list it hands out; a list handed out earlier
 *   changes with it. Set missing= before the module is loaded.
 *   C_Finalize forwards and leaves the target loaded, so a later
 *   C_Initialize works.
 *   A malformed rule is ignored and named in one line on stderr starting
 *   with "corvfault: ignoring rule". It is reported where it would have
 *   taken effect: missing= and C_GetFunctionList rules by C_GetFunctionList,
 *   all others by C_Initialize.
 *
 * Only C_GetFunctionList is exported. The list it hands out has the PKCS#11
 * 2.40 layout of the p11-kit header.
 */
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef CORVFAULT_DEFAULT_TARGET
#define CORVFAULT_DEFAULT_TARGET "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"
#endif

#define CORVFAULT_EXPORT __attribute__((visibility("default")))

/* Every function of the list except the three written by hand (C_Initialize,
 * C_Finalize, C_GetFunctionList): name, whether it takes a slot or a session
 * (so fails once the device is removed), parameters, and the forwarded
 * arguments. */
#define FORWARDED_FUNCTIONS(X)                                                                     \
    X(C_GetInfo, 0, (CK_INFO_PTR info), (info))                                                    \
    X(C_GetSlotList, 0, (CK_BBOOL present, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count),              \
      (present, slots, count))                                                                     \
    X(C_GetSlotInfo, 1, (CK_SLOT_ID slot, CK_SLOT_INFO_PTR info), (slot, info))                    \
    X(C_GetTokenInfo, 1, (CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info), (slot, info))                  \
    X(C_GetMechanismList, 1, (CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count),    \
      (slot, list, count))                                                                         \
    X(C_GetMechanismInfo, 1, (CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info), \
      (slot, type, info))                                                                          \
    X(C_InitToken, 1, (CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len, CK_UTF8CHAR_PTR label), \
      (slot, pin, pin_len, label))                                                                 \
    X(C_InitPIN, 1, (CK_SESSION_HANDLE s, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len), (s, pin, pin_len)) \
    X(C_SetPIN, 1,                                                                                 \
      (CK_SESSION_HANDLE s, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_len, CK_UTF8CHAR_PTR new_pin,     \
       CK_ULONG new_len),                                                                          \
      (s, old_pin, old_len, new_pin, new_len))                                                     \
    X(C_OpenSession, 1,                                                                            \
      (CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR s), \
      (slot, flags, app, notify, s))                                                               \
    X(C_CloseSession, 1, (CK_SESSION_HANDLE s), (s))                                               \
    X(C_CloseAllSessions, 1, (CK_SLOT_ID slot), (slot))                                            \
    X(C_GetSessionInfo, 1, (CK_SESSION_HANDLE s, CK_SESSION_INFO_PTR info), (s, info))             \
    X(C_GetOperationState, 1, (CK_SESSION_HANDLE s, CK_BYTE_PTR state, CK_ULONG_PTR state_len),    \
      (s, state, state_len))                                                                       \
    X(C_SetOperationState, 1,                                                                      \
      (CK_SESSION_HANDLE s, CK_BYTE_PTR state, CK_ULONG state_len, CK_OBJECT_HANDLE enc_key,       \
       CK_OBJECT_HANDLE auth_key),                                                                 \
      (s, state, state_len, enc_key, auth_key))                                                    \
    X(C_Login, 1, (CK_SESSION_HANDLE s, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len), \
      (s, user, pin, pin_len))                                                                     \
    X(C_Logout, 1, (CK_SESSION_HANDLE s), (s))                                                     \
    X(C_CreateObject, 1,                                                                           \
      (CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR object),  \
      (s, templ, count, object))                                                                   \
    X(C_CopyObject, 1,                                                                             \
      (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count,       \
       CK_OBJECT_HANDLE_PTR copy),                                                                 \
      (s, object, templ, count, copy))                                                             \
    X(C_DestroyObject, 1, (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object), (s, object))             \
    X(C_GetObjectSize, 1, (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object, CK_ULONG_PTR size),       \
      (s, object, size))                                                                           \
    X(C_GetAttributeValue, 1,                                                                      \
      (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count),      \
      (s, object, templ, count))                                                                   \
    X(C_SetAttributeValue, 1,                                                                      \
      (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count),      \
      (s, object, templ, count))                                                                   \
    X(C_FindObjectsInit, 1, (CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR templ, CK_ULONG count),         \
      (s, templ, count))                                                                           \
    X(C_FindObjects, 1,                                                                            \
      (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR found),       \
      (s, objects, max, found))                                                                    \
    X(C_FindObjectsFinal, 1, (CK_SESSION_HANDLE s), (s))                                           \
    X(C_EncryptInit, 1, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key),        \
      (s, mech, key))                                                                              \
    X(C_Encrypt, 1,                                                                                \
      (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len), \
      (s, in, in_len, out, out_len))                                                               \
    X(C_EncryptUpdate, 1,                                                                          \
      (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len), \
      (s, in, in_len, out, out_len))                                                               \
    X(C_EncryptFinal, 1, (CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG_PTR out_len),             \
      (s, out, out_len))                                                                           \
    X(C_DecryptInit, 1, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key),        \
      (s, mech, key))                                                                              \
    X(C_Decrypt, 1,                                                                                \
      (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len), \
      (s, in, in_len, out, out_len))                                                               \
    X(C_DecryptUpdate, 1,                                                                          \
      (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len), \
      (s, in, in_len, out, out_len))                                                               \
    X(C_DecryptFinal, 1, (CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG_PTR out_len),             \
      (s, out, out_len))                                                                           \
    X(C_DigestInit, 1, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR mech), (s, mech))                    \
    X(C_Digest, 1,                                                                                 \
      (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len), \
      (s, in, in_len, out, out_len))                                                               \
    X(C_DigestUpdate, 1, (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len), (s, in, in_len))  \
    X(C_DigestKey, 1, (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key), (s, key))                       \
    X(C_DigestFinal, 1, (CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG_PTR out_len),              \
      (s, out, out_len))                                                                           \
    X(C_SignInit, 1, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key),           \
      (s, mech, key))                                                                              \
    X(C_Sign, 1,                                                                                   \
      (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len), \
      (s, in, in_len, out, out_len))                                                               \
    X(C_SignUpdate, 1, (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len), (s, in, in_len))    \
    X(C_SignFinal, 1, (CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG_PTR out_len),                \
      (s, out, out_len))                                                                           \
    X(C_SignRecoverInit, 1, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key),    \
      (s, mech, key))                                                                              \
    X(C_SignRecover, 1,                                                                            \
      (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len), \
      (s, in, in_len, out, out_len))                                                               \
    X(C_VerifyInit, 1, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key),         \
      (s, mech, key))                                                                              \
    X(C_Verify, 1,                                                                                 \
      (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR sig, CK_ULONG sig_len),   \
      (s, in, in_len, sig, sig_len))                                                               \
    X(C_VerifyUpdate, 1, (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len), (s, in, in_len))  \
    X(C_VerifyFinal, 1, (CK_SESSION_HANDLE s, CK_BYTE_PTR sig, CK_ULONG sig_len), (s, sig, sig_len)) \
    X(C_VerifyRecoverInit, 1, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key),  \
      (s, mech, key))                                                                              \
    X(C_VerifyRecover, 1,                                                                          \
      (CK_SESSION_HANDLE s, CK_BYTE_PTR sig, CK_ULONG sig_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len), \
      (s, sig, sig_len, out, out_len))                                                             \
    X(C_DigestEncryptUpdate, 1,                                                                    \
      (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len), \
      (s, in, in_len, out, out_len))                                                               \
    X(C_DecryptDigestUpdate, 1,                                                                    \
      (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len), \
      (s, in, in_len, out, out_len))                                                               \
    X(C_SignEncryptUpdate, 1,                                                                      \
      (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len), \
      (s, in, in_len, out, out_len))                                                               \
    X(C_DecryptVerifyUpdate, 1,                                                                    \
      (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len), \
      (s, in, in_len, out, out_len))                                                               \
    X(C_GenerateKey, 1,                                                                            \
      (CK_SESSION_HANDLE s, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR templ, CK_ULONG count,         \
       CK_OBJECT_HANDLE_PTR key),                                                                  \
      (s, mech, templ, count, key))                                                                \
    X(C_GenerateKeyPair, 1,                                                                        \
      (CK_SESSION_HANDLE s, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR pub_templ, CK_ULONG pub_count, \
       CK_ATTRIBUTE_PTR priv_templ, CK_ULONG priv_count, CK_OBJECT_HANDLE_PTR pub,                 \
       CK_OBJECT_HANDLE_PTR priv),                                                                 \
      (s, mech, pub_templ, pub_count, priv_templ, priv_count, pub, priv))                          \
    X(C_WrapKey, 1,                                                                                \
      (CK_SESSION_HANDLE s, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key, \
       CK_BYTE_PTR out, CK_ULONG_PTR out_len),                                                     \
      (s, mech, wrapping, key, out, out_len))                                                      \
    X(C_UnwrapKey, 1,                                                                              \
      (CK_SESSION_HANDLE s, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE unwrapping, CK_BYTE_PTR in,    \
       CK_ULONG in_len, CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR key),         \
      (s, mech, unwrapping, in, in_len, templ, count, key))                                        \
    X(C_DeriveKey, 1,                                                                              \
      (CK_SESSION_HANDLE s, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE base, CK_ATTRIBUTE_PTR templ,  \
       CK_ULONG count, CK_OBJECT_HANDLE_PTR key),                                                  \
      (s, mech, base, templ, count, key))                                                          \
    X(C_SeedRandom, 1, (CK_SESSION_HANDLE s, CK_BYTE_PTR seed, CK_ULONG len), (s, seed, len))      \
    X(C_GenerateRandom, 1, (CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG len), (s, out, len))    \
    X(C_GetFunctionStatus, 1, (CK_SESSION_HANDLE s), (s))                                          \
    X(C_CancelFunction, 1, (CK_SESSION_HANDLE s), (s))                                             \
    X(C_WaitForSlotEvent, 0, (CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved),          \
      (flags, slot, reserved))

/* Index of every function of the list, for counters, rules and names. */
enum function_id {
    F_C_Initialize,
    F_C_Finalize,
    F_C_GetFunctionList,
#define AS_ID(name, device, params, args) F_##name,
    FORWARDED_FUNCTIONS(AS_ID)
#undef AS_ID
    FUNCTION_COUNT
};

static const char *const function_names[FUNCTION_COUNT] = {
    "C_Initialize",
    "C_Finalize",
    "C_GetFunctionList",
#define AS_NAME(name, device, params, args) #name,
    FORWARDED_FUNCTIONS(AS_NAME)
#undef AS_NAME
};

/* Every return value name the header defines, so a rule can name any of them. */
#define RETURN_VALUES(X)                                                                           \
    X(CKR_OK) X(CKR_CANCEL) X(CKR_HOST_MEMORY) X(CKR_SLOT_ID_INVALID) X(CKR_GENERAL_ERROR)         \
    X(CKR_FUNCTION_FAILED) X(CKR_ARGUMENTS_BAD) X(CKR_NO_EVENT) X(CKR_NEED_TO_CREATE_THREADS)      \
    X(CKR_CANT_LOCK) X(CKR_ATTRIBUTE_READ_ONLY) X(CKR_ATTRIBUTE_SENSITIVE)                         \
    X(CKR_ATTRIBUTE_TYPE_INVALID) X(CKR_ATTRIBUTE_VALUE_INVALID) X(CKR_ACTION_PROHIBITED)          \
    X(CKR_DATA_INVALID) X(CKR_DATA_LEN_RANGE) X(CKR_DEVICE_ERROR) X(CKR_DEVICE_MEMORY)             \
    X(CKR_DEVICE_REMOVED) X(CKR_ENCRYPTED_DATA_INVALID) X(CKR_ENCRYPTED_DATA_LEN_RANGE)            \
    X(CKR_FUNCTION_CANCELED) X(CKR_FUNCTION_NOT_PARALLEL) X(CKR_FUNCTION_NOT_SUPPORTED)            \
    X(CKR_KEY_HANDLE_INVALID) X(CKR_KEY_SIZE_RANGE) X(CKR_KEY_TYPE_INCONSISTENT)                   \
    X(CKR_KEY_NOT_NEEDED) X(CKR_KEY_CHANGED) X(CKR_KEY_NEEDED) X(CKR_KEY_INDIGESTIBLE)             \
    X(CKR_KEY_FUNCTION_NOT_PERMITTED) X(CKR_KEY_NOT_WRAPPABLE) X(CKR_KEY_UNEXTRACTABLE)            \
    X(CKR_MECHANISM_INVALID) X(CKR_MECHANISM_PARAM_INVALID) X(CKR_OBJECT_HANDLE_INVALID)           \
    X(CKR_OPERATION_ACTIVE) X(CKR_OPERATION_NOT_INITIALIZED) X(CKR_PIN_INCORRECT)                  \
    X(CKR_PIN_INVALID) X(CKR_PIN_LEN_RANGE) X(CKR_PIN_EXPIRED) X(CKR_PIN_LOCKED)                   \
    X(CKR_SESSION_CLOSED) X(CKR_SESSION_COUNT) X(CKR_SESSION_HANDLE_INVALID)                       \
    X(CKR_SESSION_PARALLEL_NOT_SUPPORTED) X(CKR_SESSION_READ_ONLY) X(CKR_SESSION_EXISTS)           \
    X(CKR_SESSION_READ_ONLY_EXISTS) X(CKR_SESSION_READ_WRITE_SO_EXISTS) X(CKR_SIGNATURE_INVALID)   \
    X(CKR_SIGNATURE_LEN_RANGE) X(CKR_TEMPLATE_INCOMPLETE) X(CKR_TEMPLATE_INCONSISTENT)             \
    X(CKR_TOKEN_NOT_PRESENT) X(CKR_TOKEN_NOT_RECOGNIZED) X(CKR_TOKEN_WRITE_PROTECTED)              \
    X(CKR_UNWRAPPING_KEY_SIZE_RANGE) X(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT)                       \
    X(CKR_USER_ALREADY_LOGGED_IN) X(CKR_USER_NOT_LOGGED_IN) X(CKR_USER_PIN_NOT_INITIALIZED)        \
    X(CKR_USER_TYPE_INVALID) X(CKR_USER_ANOTHER_ALREADY_LOGGED_IN) X(CKR_USER_TOO_MANY_TYPES)      \
    X(CKR_WRAPPED_KEY_INVALID) X(CKR_WRAPPED_KEY_LEN_RANGE) X(CKR_WRAPPING_KEY_HANDLE_INVALID)     \
    X(CKR_WRAPPING_KEY_SIZE_RANGE) X(CKR_WRAPPING_KEY_TYPE_INCONSISTENT)                           \
    X(CKR_RANDOM_SEED_NOT_SUPPORTED) X(CKR_RANDOM_NO_RNG) X(CKR_DOMAIN_PARAMS_INVALID)             \
    X(CKR_CURVE_NOT_SUPPORTED) X(CKR_BUFFER_TOO_SMALL) X(CKR_SAVED_STATE_INVALID)                  \
    X(CKR_INFORMATION_SENSITIVE) X(CKR_STATE_UNSAVEABLE) X(CKR_CRYPTOKI_NOT_INITIALIZED)           \
    X(CKR_CRYPTOKI_ALREADY_INITIALIZED) X(CKR_MUTEX_BAD) X(CKR_MUTEX_NOT_LOCKED)                   \
    X(CKR_NEW_PIN_MODE) X(CKR_NEXT_OTP) X(CKR_EXCEEDED_MAX_ITERATIONS)                             \
    X(CKR_FIPS_SELF_TEST_FAILED) X(CKR_LIBRARY_LOAD_FAILED) X(CKR_PIN_TOO_WEAK)                    \
    X(CKR_PUBLIC_KEY_INVALID) X(CKR_FUNCTION_REJECTED) X(CKR_VENDOR_DEFINED)

static const struct {
    const char *name;
    CK_RV value;
} return_values[] = {
#define AS_RETURN_VALUE(name) {#name, name},
    RETURN_VALUES(AS_RETURN_VALUE)
#undef AS_RETURN_VALUE
};

#define MAX_RULES 32

/* "From call `from` of function `fn` on, return `rv`." */
struct fail_rule {
    enum function_id fn;
    unsigned long from;
    CK_RV rv;
    int after; /* forward, then answer rv */
};

/* "From call `from` of function `fn` on, the device is removed." */
struct removal_rule {
    enum function_id fn;
    unsigned long from;
};

struct rules {
    struct fail_rule fail[MAX_RULES];
    size_t fail_count;
    struct removal_rule removal[MAX_RULES];
    size_t removal_count;
    unsigned char missing[FUNCTION_COUNT];
    unsigned char refuse_public_data;
    unsigned char refuse_public_certificate;
    int sizes_set;
    CK_ULONG min_key_size, max_key_size;
};

/* Which entry point reads a rule: problems are reported by the one that uses it. */
enum reader { READ_BY_GET_FUNCTION_LIST, READ_BY_INITIALIZE };

static pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;
static CK_FUNCTION_LIST_PTR target; /* set once, never cleared */
static CK_FUNCTION_LIST handed_out;
static struct rules active;
static unsigned long calls[FUNCTION_COUNT];
static int device_removed;

/* A piece of the rules text: [begin, end). */
struct text {
    const char *begin;
    const char *end;
};

static struct text trim(struct text t) {
    while (t.begin < t.end && (*t.begin == ' ' || *t.begin == '\t')) ++t.begin;
    while (t.end > t.begin && (t.end[-1] == ' ' || t.end[-1] == '\t')) --t.end;
    return t;
}

static int text_is(struct text t, const char *word) {
    const size_t length = (size_t)(t.end - t.begin);
    return strlen(word) == length && memcmp(t.begin, word, length) == 0;
}

static const char *find_char(struct text t, char c) {
    const void *found = memchr(t.begin, c, (size_t)(t.end - t.begin));
    return found ? (const char *)found : t.end;
}

static int parse_function(struct text t, enum function_id *fn) {
    for (int i = 0; i < FUNCTION_COUNT; ++i) {
        if (text_is(t, function_names[i])) {
            *fn = (enum function_id)i;
            return 1;
        }
    }
    return 0;
}

/* A call number: decimal, at least 1. */
static int parse_call_number(struct text t, unsigned long *n) {
    if (t.begin == t.end) return 0;
    unsigned long value = 0;
    for (const char *p = t.begin; p < t.end; ++p) {
        if (*p < '0' || *p > '9') return 0;
        const unsigned long digit = (unsigned long)(*p - '0');
        if (value > (~0UL - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    if (value == 0) return 0;
    *n = value;
    return 1;
}

/* "C_Name" or "C_Name@N"; a missing @N means from the first call. */
static int parse_call(struct text t, enum function_id *fn, unsigned long *from) {
    const char *at = find_char(t, '@');
    if (!parse_function(trim((struct text){t.begin, at}), fn)) return 0;
    if (at == t.end) {
        *from = 1;
        return 1;
    }
    return parse_call_number(trim((struct text){at + 1, t.end}), from);
}

static int parse_return_value(struct text t, CK_RV *rv) {
    const size_t length = (size_t)(t.end - t.begin);
    if (length > 2 && t.begin[0] == '0' && (t.begin[1] == 'x' || t.begin[1] == 'X')) {
        if (length - 2 > 2 * sizeof(CK_RV)) return 0;
        CK_RV value = 0;
        for (const char *p = t.begin + 2; p < t.end; ++p) {
            int digit;
            if (*p >= '0' && *p <= '9') digit = *p - '0';
            else if (*p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
            else if (*p >= 'A' && *p <= 'F') digit = *p - 'A' + 10;
            else return 0;
            value = value * 16 + (CK_RV)digit;
        }
        *rv = value;
        return 1;
    }
    for (size_t i = 0; i < sizeof return_values / sizeof return_values[0]; ++i) {
        if (text_is(t, return_values[i].name)) {
            *rv = return_values[i].value;
            return 1;
        }
    }
    return 0;
}

static void report(struct text rule, const char *why) {
    fprintf(stderr, "corvfault: ignoring rule \"%.*s\": %s\n", (int)(rule.end - rule.begin), rule.begin,
            why);
}

/* Parses one rule into `out`; returns the reason it is malformed, or NULL.
 * `*reader` is set to the entry point that uses the rule. */
static const char *parse_rule(struct text rule, struct rules *out, enum reader *reader) {
    const char *equals = find_char(rule, '=');
    *reader = READ_BY_INITIALIZE;
    if (equals == rule.end) return "expected NAME=VALUE";
    const struct text key = trim((struct text){rule.begin, equals});
    const struct text value = trim((struct text){equals + 1, rule.end});

    if (text_is(key, "missing")) {
        *reader = READ_BY_GET_FUNCTION_LIST;
        unsigned char missing[FUNCTION_COUNT] = {0};
        struct text rest = value;
        for (;;) {
            const char *comma = find_char(rest, ',');
            enum function_id fn;
            if (!parse_function(trim((struct text){rest.begin, comma}), &fn))
                return "expected a comma-separated list of PKCS#11 function names";
            missing[fn] = 1;
            if (comma == rest.end) break;
            rest.begin = comma + 1;
        }
        for (int i = 0; i < FUNCTION_COUNT; ++i) out->missing[i] |= missing[i];
        return NULL;
    }

    if (text_is(key, "refuse-public")) {
        struct text rest = value;
        unsigned char data = 0, certificate = 0;
        for (;;) {
            const char *comma = find_char(rest, ',');
            const struct text name = trim((struct text){rest.begin, comma});
            if (text_is(name, "CKO_DATA")) data = 1;
            else if (text_is(name, "CKO_CERTIFICATE")) certificate = 1;
            else return "expected a comma-separated list of CKO_DATA and CKO_CERTIFICATE";
            if (comma == rest.end) break;
            rest.begin = comma + 1;
        }
        out->refuse_public_data |= data;
        out->refuse_public_certificate |= certificate;
        return NULL;
    }

    if (text_is(key, "key-sizes")) {
        const char *dash = find_char(value, '-');
        unsigned long low = 0, high = 0;
        if (dash == value.end || !parse_call_number(trim((struct text){value.begin, dash}), &low) ||
            !parse_call_number(trim((struct text){dash + 1, value.end}), &high) || low > high)
            return "expected key-sizes=MIN-MAX in bits";
        out->sizes_set = 1;
        out->min_key_size = low;
        out->max_key_size = high;
        return NULL;
    }

    if (text_is(key, "removed-after")) {
        struct removal_rule removal;
        if (!parse_call(value, &removal.fn, &removal.from)) return "expected removed-after=C_Name@N";
        if (out->removal_count == MAX_RULES) return "too many rules";
        out->removal[out->removal_count++] = removal;
        return NULL;
    }

    struct fail_rule fail;
    if (!parse_call(key, &fail.fn, &fail.from))
        return "expected C_Name or C_Name@N (N from 1) before '='";
    if (fail.fn == F_C_GetFunctionList) *reader = READ_BY_GET_FUNCTION_LIST;
    struct text code = value;
    fail.after = 0;
    if ((size_t)(code.end - code.begin) > 6 && memcmp(code.begin, "after:", 6) == 0) {
        fail.after = 1;
        code.begin += 6;
    }
    if (!parse_return_value(trim(code), &fail.rv)) return "expected a CKR_ name or a hex number 0x...";
    if (out->fail_count == MAX_RULES) return "too many rules";
    out->fail[out->fail_count++] = fail;
    return NULL;
}

/* Reads CORVFAULT_RULES; reports the malformed rules `reader` is responsible for. */
static void read_rules(struct rules *out, enum reader reader) {
    memset(out, 0, sizeof *out);
    const char *env = getenv("CORVFAULT_RULES");
    if (!env) return;
    struct text rest = {env, env + strlen(env)};
    for (;;) {
        const char *semicolon = find_char(rest, ';');
        const struct text rule = trim((struct text){rest.begin, semicolon});
        if (rule.begin != rule.end) {
            enum reader used_by;
            const char *why = parse_rule(rule, out, &used_by);
            if (why && used_by == reader) report(rule, why);
        }
        if (semicolon == rest.end) break;
        rest.begin = semicolon + 1;
    }
}

/* The fail rule for call `n` of `fn`: the highest `from` not above `n`, the
 * later rule on a tie. */
/* Returns 0 when no rule matches, 1 for a plain rule, 2 for an after: one. */
static int match_fail_rule(const struct rules *rules, enum function_id fn, unsigned long n, CK_RV *rv) {
    const struct fail_rule *best = NULL;
    for (size_t i = 0; i < rules->fail_count; ++i) {
        const struct fail_rule *rule = &rules->fail[i];
        if (rule->fn == fn && rule->from <= n && (!best || rule->from >= best->from)) best = rule;
    }
    if (best) *rv = best->rv;
    return best == NULL ? 0 : best->after ? 2 : 1;
}

/* Counts a call of `fn` and decides whether it fails here instead of being
 * forwarded (1), is forwarded and then fails (2), or is forwarded (0);
 * `takes_device` says whether `fn` takes a slot or a session. */
static int intercept(enum function_id fn, int takes_device, CK_RV *rv) {
    pthread_mutex_lock(&state_lock);
    const unsigned long n = ++calls[fn];
    for (size_t i = 0; i < active.removal_count; ++i) {
        if (active.removal[i].fn == fn && active.removal[i].from <= n) device_removed = 1;
    }
    int failed;
    if (takes_device && device_removed) {
        *rv = CKR_DEVICE_REMOVED;
        failed = 1;
    } else {
        failed = match_fail_rule(&active, fn, n, rv);
    }
    pthread_mutex_unlock(&state_lock);
    return failed;
}

/* Loads the target module once; it stays loaded for the life of the process. */
static CK_RV load_target(void) {
    CK_RV rv = CKR_OK;
    pthread_mutex_lock(&state_lock);
    if (target) goto done;
    const char *path = getenv("CORVFAULT_TARGET");
    if (!path || !*path) path = CORVFAULT_DEFAULT_TARGET;
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "corvfault: cannot load target module %s: %s\n", path, dlerror());
        rv = CKR_GENERAL_ERROR;
        goto done;
    }
    CK_C_GetFunctionList get_list = (CK_C_GetFunctionList)dlsym(handle, "C_GetFunctionList");
    CK_FUNCTION_LIST_PTR list = NULL;
    if (!get_list) {
        fprintf(stderr, "corvfault: target module %s has no C_GetFunctionList\n", path);
        rv = CKR_GENERAL_ERROR;
    } else if ((rv = get_list(&list)) != CKR_OK || !list) {
        fprintf(stderr, "corvfault: C_GetFunctionList of target module %s failed (0x%lx)\n", path,
                (unsigned long)rv);
        rv = CKR_GENERAL_ERROR;
    }
    if (rv != CKR_OK) {
        dlclose(handle);
        goto done;
    }
    target = list;
done:
    pthread_mutex_unlock(&state_lock);
    return rv;
}

#define AS_FORWARDER(name, takes_device, params, args)                                            \
    static CK_RV fault_##name params {                                                            \
        CK_RV rv;                                                                                 \
        const int how = intercept(F_##name, takes_device, &rv);                                   \
        if (how == 1) return rv;                                                                  \
        const CK_RV answered = target->name args;                                                 \
        return how == 2 ? rv : answered;                                                          \
    }
FORWARDED_FUNCTIONS(AS_FORWARDER)
#undef AS_FORWARDER

/* C_CreateObject under refuse-public=: a public object of a refused class
 * is refused before the call is counted or forwarded. */
static CK_RV refusing_C_CreateObject(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                                     CK_OBJECT_HANDLE_PTR object) {
    CK_OBJECT_CLASS object_class = (CK_OBJECT_CLASS)-1;
    int is_private = 1;
    for (CK_ULONG i = 0; templ && i < count; ++i) {
        if (templ[i].type == CKA_CLASS && templ[i].pValue && templ[i].ulValueLen == sizeof object_class)
            memcpy(&object_class, templ[i].pValue, sizeof object_class);
        if (templ[i].type == CKA_PRIVATE && templ[i].pValue && templ[i].ulValueLen == sizeof(CK_BBOOL))
            is_private = *(CK_BBOOL *)templ[i].pValue == CK_TRUE;
    }
    pthread_mutex_lock(&state_lock);
    const int refused = !is_private && ((object_class == CKO_DATA && active.refuse_public_data) ||
                                        (object_class == CKO_CERTIFICATE && active.refuse_public_certificate));
    pthread_mutex_unlock(&state_lock);
    if (refused) return CKR_ATTRIBUTE_VALUE_INVALID;
    return fault_C_CreateObject(s, templ, count, object);
}

/* C_GetMechanismInfo under key-sizes=: the target's answer with the range
 * replaced. */
static CK_RV sizing_C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    const CK_RV rv = fault_C_GetMechanismInfo(slot, type, info);
    if (rv != CKR_OK || !info) return rv;
    pthread_mutex_lock(&state_lock);
    if (active.sizes_set) {
        info->ulMinKeySize = active.min_key_size;
        info->ulMaxKeySize = active.max_key_size;
    }
    pthread_mutex_unlock(&state_lock);
    return rv;
}

static CK_RV fault_C_Initialize(CK_VOID_PTR init_args) {
    const CK_RV loaded = load_target();
    if (loaded != CKR_OK) return loaded;
    struct rules fresh;
    read_rules(&fresh, READ_BY_INITIALIZE);
    pthread_mutex_lock(&state_lock);
    active = fresh;
    memset(calls, 0, sizeof calls);
    device_removed = 0;
    pthread_mutex_unlock(&state_lock);
    CK_RV rv;
    if (intercept(F_C_Initialize, 0, &rv)) return rv;
    return target->C_Initialize(init_args);
}

static CK_RV fault_C_Finalize(CK_VOID_PTR reserved) {
    CK_RV rv;
    if (intercept(F_C_Finalize, 0, &rv)) return rv;
    return target->C_Finalize(reserved);
}

CORVFAULT_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    const CK_RV loaded = load_target();
    if (loaded != CKR_OK) return loaded;
    struct rules rules;
    read_rules(&rules, READ_BY_GET_FUNCTION_LIST);

    pthread_mutex_lock(&state_lock);
    CK_RV rv = CKR_OK;
    const int failed = match_fail_rule(&rules, F_C_GetFunctionList, ++calls[F_C_GetFunctionList], &rv);
    if (!failed) {
        /* The entries follow the 2.40 layout of the header, whatever the target says. */
        handed_out.version.major = CRYPTOKI_VERSION_MAJOR;
        handed_out.version.minor = CRYPTOKI_VERSION_MINOR;
        /* An entry is offered when the target has it and no missing= rule names it. */
#define OFFER(name) handed_out.name = (rules.missing[F_##name] || !target->name) ? NULL : fault_##name
        OFFER(C_Initialize);
        OFFER(C_Finalize);
        handed_out.C_GetFunctionList = rules.missing[F_C_GetFunctionList] ? NULL : C_GetFunctionList;
#define AS_OFFER(name, takes_device, params, args) OFFER(name);
        FORWARDED_FUNCTIONS(AS_OFFER)
#undef AS_OFFER
#undef OFFER
        if (handed_out.C_CreateObject) handed_out.C_CreateObject = refusing_C_CreateObject;
        if (handed_out.C_GetMechanismInfo) handed_out.C_GetMechanismInfo = sizing_C_GetMechanismInfo;
        *list = &handed_out;
    }
    pthread_mutex_unlock(&state_lock);
    return rv;
}
