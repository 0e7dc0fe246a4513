/*
 * corvsec: the security library interface that Corvchk drives.
 *
 * Every operation stores an unsigned 8-bit completion code at its first
 * argument (0 = success) and returns nothing. Lengths and numbers are
 * 32-bit signed byte counts. Buffers belong to the caller.
 *
 * Data descriptors take four arguments.
 *   input:  length, name length, location kind, address
 *   output: length cell, name length, location kind, address
 * With CORVSEC_LOCATION_MEMORY the name length is 0 and the address is a
 * buffer; with CORVSEC_LOCATION_FILE the name length is the number of
 * characters of the path text and the address is that text.
 *
 * Cipher selector: algorithm, the constant CORVSEC_CIPHER_MODE, key length,
 * IV length (8). The key argument holds the key bytes followed by the IV.
 * Hash selector: algorithm, then the constant CORVSEC_HASH_MODE; after
 * D_HASH_END the digest stands at the start of the state area.
 *
 * Any library that provides these 28 functions with this soname
 * (libcorvsec.so.2; corvsec.dll on Windows) can replace another under the
 * console without rebuilding it.
 */
#ifndef CORVSEC_H
#define CORVSEC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Calling convention and linkage. Every operation is a C function with the
 * C calling convention (cdecl): the caller removes the arguments. On
 * Windows the operations come from corvsec.dll under their plain names; a
 * library built with another convention (__stdcall) does not fit this
 * interface. The library's own sources define CORVSEC_BUILDING_LIBRARY;
 * code linked with the library's objects instead of the DLL defines
 * CORVSEC_STATIC.
 */
#if defined(_WIN32)
#define CORVSEC_CALL __cdecl
#if defined(CORVSEC_BUILDING_LIBRARY)
#define CORVSEC_API __declspec(dllexport)
#elif defined(CORVSEC_STATIC)
#define CORVSEC_API
#else
#define CORVSEC_API __declspec(dllimport)
#endif
#else
#define CORVSEC_CALL
#if defined(__GNUC__)
#define CORVSEC_API __attribute__((visibility("default")))
#else
#define CORVSEC_API
#endif
#endif

/* Location kinds of a data descriptor. */
#define CORVSEC_LOCATION_MEMORY 1
#define CORVSEC_LOCATION_FILE 2

/* Cipher algorithms of a cipher selector. */
#define CORVSEC_CIPHER_DES 1        /* 8-byte key */
#define CORVSEC_CIPHER_TRIPLE_DES 2 /* 16-byte key (K1, K2) */
#define CORVSEC_CIPHER_MODE 1       /* second member of a cipher selector */
#define CORVSEC_IV_LENGTH 8

/* Hash algorithms of a hash selector. */
#define CORVSEC_HASH_DES_MDC 1 /* MDC-2 on DES, 16-byte digest */
#define CORVSEC_HASH_SHA1 2    /* 20-byte digest */
#define CORVSEC_HASH_MODE 2    /* second member of a hash selector */

/* Sizes of the state areas and digests. */
#define CORVSEC_SHA1_STATE_SIZE 176
#define CORVSEC_SHA1_DIGEST_SIZE 20
#define CORVSEC_MDC_STATE_SIZE 96
#define CORVSEC_MDC_DIGEST_SIZE 16

/* Device name, output rooms and input limits. An output is never written
 * beyond its room; a length outside its limit is refused with
 * CORVSEC_BAD_ARGUMENT (1). */
#define CORVSEC_DEVICE_NAME "DISK"
#define CORVSEC_CONTEXT_SIZE 128           /* OP_DEV, D_INTRO context */
#define CORVSEC_INTRO_INFO_SIZE 12         /* D_INTRO info */
#define CORVSEC_MAX_ACCREDITATION_SIZE 320 /* L_ACCR output, D_ACCR input */
#define CORVSEC_MAX_KEY_FIELD_SIZE 132     /* public-key field (1024-bit key) */
#define CORVSEC_MAX_SIGNATURE_SIZE 192     /* D_SIGN output, V_SIGN input */
#define CORVSEC_MAX_BLOCK_SIZE 192         /* D_CPDECIPH input and output */
#define CORVSEC_MAX_ENVELOPE_SIZE 640      /* D_K* output, A_K* input and output */
#define CORVSEC_MAX_AUTHENTICATOR_SIZE 128 /* D_AUTH output, DV_AUTH input */
#define CORVSEC_MAX_RECOVERED_SIZE 128     /* V_SIGN output */
#define CORVSEC_MAX_MESSAGE_SIZE 1048576   /* data signed, challenge authenticated */
#define CORVSEC_ESCROW_INFO_SIZE 24        /* L_CLESEQ info */
#define CORVSEC_ESCROW_KEY_SIZE 132        /* L_CLESEQ escrow key */
#define CORVSEC_MAX_RECORD_SIZE 128        /* D_DEPOT, D_EXDEPOT record */
#define CORVSEC_MAX_DEPOSIT_SIZE 128       /* D_DEPOT output, D_EXDEPOT input */
#define CORVSEC_SEAL_SIZE 8                /* D_SCEL output */
#define CORVSEC_MAX_RANDOM_COUNT 4096      /* D_ALEA count */
#define CORVSEC_MAX_CODE_LENGTH 256        /* V_CODE access code */
#define CORVSEC_MAX_NAME_LENGTH 4096       /* device name, path text */
/* A whole-file input (length 0) into a memory output of D_CHIF or D_DECHIF:
 * the most bytes the memory output may receive. */
#define CORVSEC_MAX_MEMORY_OUTPUT 576

/* Completion codes: the status byte. */
#define CORVSEC_OK 0
#define CORVSEC_BAD_ARGUMENT 1          /* null pointer, length out of range, unknown selector or kind */
#define CORVSEC_UNKNOWN_DEVICE 2        /* neither "DISK" nor a devices-file entry */
#define CORVSEC_DEVICE_NOT_OPEN 3       /* no open device, or not the handle of the open one */
#define CORVSEC_STORE_MISSING 4
#define CORVSEC_STORE_CORRUPT 5
#define CORVSEC_WRONG_CODE 6
#define CORVSEC_BLOCKED 7
#define CORVSEC_CODE_NOT_PRESENTED 8
#define CORVSEC_NO_SUCH_KEY 9           /* key or accreditation number not 0, 1, 2 or 9 */
#define CORVSEC_INVALID_ACCREDITATION 10
#define CORVSEC_VERIFICATION_FAILED 11
#define CORVSEC_BAD_FORMAT 12           /* padding, envelope, public-key field, ciphertext length */
#define CORVSEC_FILE_ERROR 13
#define CORVSEC_RANDOM_FAILURE 14
#define CORVSEC_INTERNAL_ERROR 15
#define CORVSEC_STORE_BUSY 16
/* Token devices (PKCS#11 modules named in the devices file). */
#define CORVSEC_DEVICES_FILE_INVALID 17 /* the devices file is malformed or unreadable */
#define CORVSEC_MODULE_NOT_LOADED 18    /* module does not load, or its C_Initialize fails */
#define CORVSEC_MODULE_INCOMPLETE 19    /* module lacks a function the device needs */
#define CORVSEC_TOKEN_ABSENT 20         /* no token with the entry's label or serial */
#define CORVSEC_TOKEN_REMOVED 21        /* token removed or session lost; OP_DEV again */
#define CORVSEC_MECHANISM_MISSING 22    /* the token lacks a mechanism or key size */
#define CORVSEC_CODE_REFUSED 23         /* the token refuses the code's length or characters */
#define CORVSEC_CODE_EXPIRED 24         /* the token's user PIN has expired */
#define CORVSEC_NOT_PROVISIONED 25      /* the token lacks some of the device's objects */
#define CORVSEC_TOKEN_FAILURE 26        /* any other failure the token reports */
/* Files and folders. */
#define CORVSEC_PROTECTED_FILE 27       /* a file operand reaches the key store, an escrow key or the devices file */
#define CORVSEC_LINK_REFUSED 28         /* a drive path text meets a symbolic link */
#define CORVSEC_FOLDER_NOT_PRIVATE 29   /* a folder the library uses or makes is not the caller's alone */
/* The key store's administrator code (corvsec-tool unblock). */
#define CORVSEC_ADMIN_CODE_DELAYED 30   /* tried too soon after a wrong administrator code */

/*
 * Rules common to the operations.
 * - Checks run in this order: pointers, lengths, selectors and location kinds
 *   (CORVSEC_BAD_ARGUMENT); key or accreditation number (CORVSEC_NO_SUCH_KEY);
 *   the open device (CORVSEC_DEVICE_NOT_OPEN); the presented code
 *   (CORVSEC_CODE_NOT_PRESENTED); then the operation itself.
 * - On failure every output length cell is set to 0 and no output is
 *   written, except that a memory output of D_CHIF or D_DECHIF is zeroed
 *   again over the bytes it had received. A file output is replaced only on
 *   success.
 * - Device name: the name_length bytes (nothing past them is read) are
 *   "DISK", the key store on disk, or the name of an entry of the devices
 *   file (CORVSEC_DEVICES), a PKCS#11 token.
 * - Path text: the path is the first name_length bytes (1 to
 *   CORVSEC_MAX_NAME_LENGTH), none of them NUL; a terminator is neither
 *   needed nor read. "X:\dir\name" lies under the drives folder
 *   (CORVSEC_DRIVES) and is opened without following symbolic links
 *   (CORVSEC_LINK_REFUSED). A memory descriptor has name length 0.
 * - A file operand that is, by identity (links, mounts and hard links
 *   resolved), a file of the key store folder (CORVSEC_STORE, and the open
 *   device's own), an escrow key file of the store or the devices file, or
 *   that is opened in the store folder, is refused (CORVSEC_PROTECTED_FILE).
 * - File input length 0 means the whole file; another length the first that
 *   many bytes (CORVSEC_FILE_ERROR when the file is shorter).
 * - OP_DEV on an open device closes it first (code forgotten, keys wiped)
 *   and opens it again under a new handle.
 * - context (CORVSEC_CONTEXT_SIZE): "CVSC", layout 1, version 2, 1, profile
 *   (1 = 512-bit keys, 2 = 1024-bit keys), handle (4 bytes big-endian),
 *   tries left (255: the device cannot tell), flags (bit 0 code presented,
 *   bit 1 blocked, bit 2 a token, bit 3 the token's PIN count is low), zeros.
 *   D_INTRO
 *   takes a context written by OP_DEV for the open device and refreshes it.
 * - D_INTRO info (CORVSEC_INTRO_INFO_SIZE): "CORVSEC", version 2, 1,
 *   profile, tries left, flags; its value cell gets the tries left (-1 when
 *   the device cannot tell: a token reports only its final try and locked).
 * - CORVSEC_LOG, when set, names a file that gets one line per operation:
 *   its name, lengths, numbers, location kinds and code name, never data.
 *   It is read at the first call and again at each OP_DEV.
 */

/*
 * Threads.
 * - Every function may be called from any thread, with no set-up call and no
 *   lock of the caller's. A process has at most one open device, shared by
 *   all its threads.
 * - Operations on the open device (D_INTRO, L_ACCR, D_ACCR, D_SIGN, D_AUTH,
 *   A_K2, A_K1, A_K1M, L_CLESEQ) run concurrently with each other, a token's
 *   on PKCS#11 sessions of their own; the operations that need no device
 *   share nothing but the caller's buffers.
 * - OP_DEV, CL_DEV, D_RET and V_CODE wait for the device operations in
 *   flight, hold new ones back while they run, and run one at a time. A
 *   device operation that starts after D_RET answers
 *   CORVSEC_CODE_NOT_PRESENTED, one that starts after CL_DEV
 *   CORVSEC_DEVICE_NOT_OPEN; none ever uses a wiped key. One that meets
 *   OP_DEV runs wholly on the device before it or wholly on the new one
 *   (which has no code presented yet).
 * - A token lost during any thread's call is lost for all: every call on it
 *   then answers CORVSEC_TOKEN_REMOVED until the next OP_DEV.
 * - A buffer (a hash state, an output, a length cell) must not be handed to
 *   two calls at once, and a file must not be the output of two calls at
 *   once; each call writes its own buffers only.
 * - The log gets whole lines, one per call, in the order the calls end. The
 *   calling thread's OpenSSL error queue is left as it was.
 * - The environment variables are read by whichever call reads them first
 *   and at each OP_DEV: changing them while other threads call the library
 *   is the caller's race (setenv is not thread-safe).
 */

/* ---- Device access ---------------------------------------------------- */
CORVSEC_API void CORVSEC_CALL OP_DEV(uint8_t *status, int32_t name_length, const char *name,
                                     int32_t *handle, uint8_t *context);
CORVSEC_API void CORVSEC_CALL D_INTRO(uint8_t *status, uint8_t *info, int32_t *value,
                                      uint8_t *context);
CORVSEC_API void CORVSEC_CALL V_CODE(uint8_t *status, int32_t code_length, const char *code,
                                     int32_t *result);
CORVSEC_API void CORVSEC_CALL D_RET(uint8_t *status);
CORVSEC_API void CORVSEC_CALL CL_DEV(uint8_t *status, int32_t *handle);

/* ---- Hashes: state, hash selector, input descriptor -------------------- */
CORVSEC_API void CORVSEC_CALL D_HASH_INIT(uint8_t *status, uint8_t *state, int32_t algorithm,
                                          int32_t mode, int32_t length, int32_t name_length,
                                          int32_t location, const void *data);
CORVSEC_API void CORVSEC_CALL D_HASH(uint8_t *status, uint8_t *state, int32_t algorithm,
                                     int32_t mode, int32_t length, int32_t name_length,
                                     int32_t location, const void *data);
CORVSEC_API void CORVSEC_CALL D_HASH_END(uint8_t *status, uint8_t *state, int32_t algorithm,
                                         int32_t mode, int32_t length, int32_t name_length,
                                         int32_t location, const void *data);

/* ---- Accreditations, signature and public-key decipher ---------------- */
CORVSEC_API void CORVSEC_CALL L_ACCR(uint8_t *status, int32_t number, int32_t *length,
                                     uint8_t *accreditation);
CORVSEC_API void CORVSEC_CALL D_ACCR(uint8_t *status, int32_t length,
                                     const uint8_t *accreditation);
CORVSEC_API void CORVSEC_CALL D_SIGN(uint8_t *status, int32_t number, int32_t length,
                                     const uint8_t *data, int32_t *signature_length,
                                     uint8_t *signature);
CORVSEC_API void CORVSEC_CALL D_CPDECIPH(uint8_t *status, int32_t key_length,
                                         const uint8_t *key, int32_t length,
                                         const uint8_t *input, int32_t *output_length,
                                         uint8_t *output);

/* ---- Key transport ----------------------------------------------------- */
CORVSEC_API void CORVSEC_CALL D_K2_2(uint8_t *status, int32_t key_length,
                                     const uint8_t *public_key, int32_t algorithm,
                                     int32_t key_bytes, int32_t iv_bytes, uint8_t *key_out,
                                     int32_t *envelope_length, uint8_t *envelope);
CORVSEC_API void CORVSEC_CALL D_K1(uint8_t *status, int32_t key_length,
                                   const uint8_t *public_key, int32_t algorithm,
                                   int32_t key_bytes, int32_t iv_bytes, uint8_t *key_out,
                                   int32_t *envelope_length, uint8_t *envelope);
CORVSEC_API void CORVSEC_CALL D_K1M(uint8_t *status, int32_t key_length,
                                    const uint8_t *public_key, int32_t algorithm,
                                    int32_t k11_bytes, int32_t k12_bytes, int32_t iv_bytes,
                                    uint8_t *k11_out, uint8_t *k12_out, uint8_t *iv_out,
                                    int32_t *envelope_length, uint8_t *envelope);
CORVSEC_API void CORVSEC_CALL A_K2(uint8_t *status, int32_t number, int32_t length,
                                   const uint8_t *envelope, int32_t *output_length,
                                   uint8_t *output);
CORVSEC_API void CORVSEC_CALL A_K1(uint8_t *status, int32_t number, int32_t length,
                                   const uint8_t *envelope, int32_t *output_length,
                                   uint8_t *output);
CORVSEC_API void CORVSEC_CALL A_K1M(uint8_t *status, int32_t number, int32_t length,
                                    const uint8_t *envelope, int32_t *output_length,
                                    uint8_t *output);

/* ---- Random bytes, authentication, signature verification -------------- */
CORVSEC_API void CORVSEC_CALL D_ALEA(uint8_t *status, int32_t count, uint8_t *output);
CORVSEC_API void CORVSEC_CALL D_AUTH(uint8_t *status, int32_t number, int32_t length,
                                     const uint8_t *challenge, int32_t *authenticator_length,
                                     uint8_t *authenticator);
CORVSEC_API void CORVSEC_CALL DV_AUTH(uint8_t *status, int32_t key_length,
                                      const uint8_t *key, int32_t challenge_length,
                                      const uint8_t *challenge, int32_t authenticator_length,
                                      const uint8_t *authenticator);
CORVSEC_API void CORVSEC_CALL V_SIGN(uint8_t *status, int32_t key_length, const uint8_t *key,
                                     int32_t data_length, const uint8_t *data,
                                     int32_t signature_length, const uint8_t *signature,
                                     int32_t *output_length, uint8_t *output);

/* ---- Key escrow -------------------------------------------------------- */
CORVSEC_API void CORVSEC_CALL L_CLESEQ(uint8_t *status, uint8_t *info, int32_t *key_length,
                                       uint8_t *escrow_key);
CORVSEC_API void CORVSEC_CALL D_DEPOT(uint8_t *status, int32_t key_length,
                                      const uint8_t *escrow_key, int32_t record_length,
                                      const uint8_t *record, int32_t *deposit_length,
                                      uint8_t *deposit);
CORVSEC_API void CORVSEC_CALL D_EXDEPOT(uint8_t *status, int32_t key_length,
                                        const uint8_t *escrow_key, int32_t record_length,
                                        const uint8_t *record, int32_t deposit_length,
                                        const uint8_t *deposit);

/* ---- Encipher, decipher, seal: cipher selector, key, descriptors ------- */
CORVSEC_API void CORVSEC_CALL D_CHIF(uint8_t *status, int32_t algorithm, int32_t mode,
                                     int32_t key_length, int32_t iv_length,
                                     const uint8_t *key, int32_t in_length,
                                     int32_t in_name_length, int32_t in_location,
                                     const void *in_address, int32_t *out_length,
                                     int32_t out_name_length, int32_t out_location,
                                     void *out_address);
CORVSEC_API void CORVSEC_CALL D_DECHIF(uint8_t *status, int32_t algorithm, int32_t mode,
                                       int32_t key_length, int32_t iv_length,
                                       const uint8_t *key, int32_t in_length,
                                       int32_t in_name_length, int32_t in_location,
                                       const void *in_address, int32_t *out_length,
                                       int32_t out_name_length, int32_t out_location,
                                       void *out_address);
CORVSEC_API void CORVSEC_CALL D_SCEL(uint8_t *status, int32_t algorithm, int32_t mode,
                                     int32_t key_length, int32_t iv_length,
                                     const uint8_t *key, int32_t in_length,
                                     int32_t in_name_length, int32_t in_location,
                                     const void *in_address, int32_t *seal_length,
                                     uint8_t *seal);

#ifdef __cplusplus
}
#endif

#endif /* CORVSEC_H */
