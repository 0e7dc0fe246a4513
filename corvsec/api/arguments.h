// Checks of the arguments that cross the C boundary. Each check answers ok or
// the code of the first fault it finds, and reads no more of a caller's
// buffer than the length it was given.
//
// Path texts: the path is the first name_length bytes of the text (1 to
// CORVSEC_MAX_NAME_LENGTH); none of them may be NUL. A terminator after them
// is neither needed nor read, so a name length shorter than the text names a
// shorter path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>

#include "api/data_sink.h"
#include "api/data_source.h"
#include "core/code.h"
#include "core/secret.h"
#include "crypto/des.h"
#include "crypto/hash.h"
#include "crypto/rsa.h"

namespace corvsec::api {

// bad_argument when any pointer is null.
Code require_pointers(std::initializer_list<const void *> pointers);
// bad_argument unless minimum <= length <= maximum.
Code require_length(std::int32_t length, std::int32_t minimum, std::int32_t maximum);
// bad_argument unless value == expected (a constant of a selector).
Code require_value(std::int32_t value, std::int32_t expected);
// no_such_key unless number is a key or accreditation number: 0, 1, 2 or 9.
Code require_key_number(std::int32_t number);

// The caller's bytes at `address`; length already checked as non-negative.
ByteView caller_bytes(const void *address, std::int32_t length);

Code parse_hash_selector(std::int32_t algorithm, std::int32_t mode,
                         crypto::HashAlgorithm &out);

struct CipherSelector {
    crypto::CipherAlgorithm algorithm = crypto::CipherAlgorithm::des;
    ByteView key;  // 8 or 16 bytes
    ByteView iv;   // 8 bytes, right after the key
};
// Algorithm 1 or 2, the constant CORVSEC_CIPHER_MODE, the key length of the
// algorithm, the IV length 8, and a key argument.
Code parse_cipher_selector(std::int32_t algorithm, std::int32_t mode, std::int32_t key_length,
                           std::int32_t iv_length, const std::uint8_t *key,
                           CipherSelector &out);

// A path text of name_length bytes (rule above), resolved by files::resolve_path.
Code parse_path_text(const void *text, std::int32_t name_length, files::ResolvedPath &out);

// Input descriptor: memory (name length 0, length >= 0) or file (path text,
// length >= 0, 0 meaning the whole file).
Code parse_input(std::int32_t length, std::int32_t name_length, std::int32_t location,
                 const void *address, InputDescriptor &out);
// Output descriptor: a length cell and memory (name length 0) or a file.
Code parse_output(std::int32_t *length_cell, std::int32_t name_length, std::int32_t location,
                  void *address, OutputDescriptor &out);

// A public-key field of 1 to CORVSEC_MAX_KEY_FIELD_SIZE bytes (bad_argument
// outside), read into a key (bad_format when malformed) through the process's
// cache of field keys, so that a field that comes again costs no decoding.
Code parse_public_field(std::int32_t length, const std::uint8_t *field,
                        std::shared_ptr<const crypto::RsaKey> &out);

}  // namespace corvsec::api
