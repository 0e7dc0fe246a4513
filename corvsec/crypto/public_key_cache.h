// Keys read from public-key fields, kept for the next call that brings the
// same field: verifying, enveloping or depositing under one field again and
// again decodes it once. An entry is served only for a field equal to the one
// it was read from, byte for byte; a field that differs in any byte is read
// anew. The cache holds a few entries: the one used longest ago makes room.
// Safe to use from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/code.h"
#include "core/secret.h"
#include "crypto/rsa.h"

namespace corvsec::crypto {

class PublicKeyCache {
public:
    explicit PublicKeyCache(std::size_t capacity);

    // The key of `field`: RsaKey::from_public_field's answer for a field not
    // held yet (a refused field is not kept).
    Code key_of(ByteView field, std::shared_ptr<const RsaKey> &out);

    // The process's cache (never destroyed: its keys may be in use while
    // static objects are destroyed at exit).
    static PublicKeyCache &process();

private:
    struct Entry {
        Bytes field;
        std::shared_ptr<const RsaKey> key;
        std::uint64_t last_use = 0;
    };
    // The entry whose field equals `field`, or nullptr. Caller holds mutex_.
    Entry *find_locked(ByteView field);

    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::size_t capacity_;
    std::uint64_t uses_ = 0;
};

}  // namespace corvsec::crypto
