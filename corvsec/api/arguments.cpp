#include "api/arguments.h"

#include <string_view>

#include "corvsec.h"
#include "crypto/public_key_cache.h"
#include "files/files.h"

namespace corvsec::api {

Code require_pointers(std::initializer_list<const void *> pointers) {
    for (const void *pointer : pointers)
        if (pointer == nullptr) return Code::bad_argument;
    return Code::ok;
}

Code require_length(std::int32_t length, std::int32_t minimum, std::int32_t maximum) {
    return length >= minimum && length <= maximum ? Code::ok : Code::bad_argument;
}

Code require_value(std::int32_t value, std::int32_t expected) {
    return value == expected ? Code::ok : Code::bad_argument;
}

Code require_key_number(std::int32_t number) {
    switch (number) {
        case 0:
        case 1:
        case 2:
        case 9: return Code::ok;
        default: return Code::no_such_key;
    }
}

ByteView caller_bytes(const void *address, std::int32_t length) {
    return ByteView(static_cast<const std::uint8_t *>(address), static_cast<std::size_t>(length));
}

Code parse_hash_selector(std::int32_t algorithm, std::int32_t mode,
                         crypto::HashAlgorithm &out) {
    if (mode != CORVSEC_HASH_MODE) return Code::bad_argument;
    switch (algorithm) {
        case CORVSEC_HASH_DES_MDC: out = crypto::HashAlgorithm::des_mdc; return Code::ok;
        case CORVSEC_HASH_SHA1: out = crypto::HashAlgorithm::sha1; return Code::ok;
        default: return Code::bad_argument;
    }
}

Code parse_cipher_selector(std::int32_t algorithm, std::int32_t mode, std::int32_t key_length,
                           std::int32_t iv_length, const std::uint8_t *key,
                           CipherSelector &out) {
    if (mode != CORVSEC_CIPHER_MODE || iv_length != CORVSEC_IV_LENGTH || key == nullptr)
        return Code::bad_argument;
    switch (algorithm) {
        case CORVSEC_CIPHER_DES: out.algorithm = crypto::CipherAlgorithm::des; break;
        case CORVSEC_CIPHER_TRIPLE_DES: out.algorithm = crypto::CipherAlgorithm::triple_des; break;
        default: return Code::bad_argument;
    }
    const std::size_t size = crypto::key_size(out.algorithm);
    if (key_length < 0 || static_cast<std::size_t>(key_length) != size) return Code::bad_argument;
    out.key = ByteView(key, size);
    out.iv = ByteView(key + size, crypto::kIvSize);
    return Code::ok;
}

Code parse_path_text(const void *text, std::int32_t name_length, files::ResolvedPath &out) {
    if (text == nullptr) return Code::bad_argument;
    if (name_length < 1 || name_length > CORVSEC_MAX_NAME_LENGTH) return Code::bad_argument;
    // Byte by byte, so that nothing past a NUL is ever read.
    const char *characters = static_cast<const char *>(text);
    for (std::int32_t i = 0; i < name_length; ++i)
        if (characters[i] == '\0') return Code::bad_argument;
    return files::resolve_path(std::string_view(characters, static_cast<std::size_t>(name_length)),
                               out);
}

Code parse_input(std::int32_t length, std::int32_t name_length, std::int32_t location,
                 const void *address, InputDescriptor &out) {
    if (address == nullptr || length < 0) return Code::bad_argument;
    switch (location) {
        case CORVSEC_LOCATION_MEMORY:
            if (name_length != 0) return Code::bad_argument;
            out.location = Location::memory;
            out.memory = caller_bytes(address, length);
            return Code::ok;
        case CORVSEC_LOCATION_FILE:
            out.location = Location::file;
            out.length = static_cast<std::size_t>(length);
            out.whole_file = length == 0;
            out.path = std::make_unique<files::ResolvedPath>();
            return parse_path_text(address, name_length, *out.path);
        default: return Code::bad_argument;
    }
}

Code parse_output(std::int32_t *length_cell, std::int32_t name_length, std::int32_t location,
                  void *address, OutputDescriptor &out) {
    if (address == nullptr || length_cell == nullptr) return Code::bad_argument;
    out.length_cell = length_cell;
    switch (location) {
        case CORVSEC_LOCATION_MEMORY:
            if (name_length != 0) return Code::bad_argument;
            out.location = Location::memory;
            out.memory = static_cast<std::uint8_t *>(address);
            return Code::ok;
        case CORVSEC_LOCATION_FILE:
            out.location = Location::file;
            out.path = std::make_unique<files::ResolvedPath>();
            return parse_path_text(address, name_length, *out.path);
        default: return Code::bad_argument;
    }
}

Code parse_public_field(std::int32_t length, const std::uint8_t *field,
                        std::shared_ptr<const crypto::RsaKey> &out) {
    if (field == nullptr || length < 1 || length > CORVSEC_MAX_KEY_FIELD_SIZE)
        return Code::bad_argument;
    return crypto::PublicKeyCache::process().key_of(caller_bytes(field, length), out);
}

}  // namespace corvsec::api
