// Keys read from public-key fields, kept for the next call that brings the
// same field: verifying, enveloping or depositing under one field again and
// again reads it once, and the contexts its operations made serve again. An entry is the key itself, matched by
// its own field: it serves only a field equal to that one byte for byte, and
// a field that differs in any byte is read anew. The cache holds a few
// entries: the one used longest ago makes room. Safe to use from several
// threads at once.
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

    // The process's cache for the fields callers of the interface bring
    // (never destroyed: its keys may be in use while static objects are
    // destroyed at exit). A device's own keys are held apart.
    static PublicKeyCache &process();

private:
    struct Entry {
        std::shared_ptr<const RsaKey> key;
        std::uint64_t last_use = 0;
    };
    // The key whose field equals `field`, now the most recently used, or
    // nullptr. Caller holds mutex_.
    std::shared_ptr<const RsaKey> take_locked(ByteView field);

    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::size_t capacity_;
    std::uint64_t uses_ = 0;
};

}  // namespace corvsec::crypto
