// Keys read from public-key fields, kept for the next call that brings the
// same field: verifying, enveloping or depositing under one field again and
// again reads it once, and the contexts its operations made serve again. An entry is the key itself, matched by
// its own field: it serves only a field equal to that one byte for byte, and
// a field that differs in any byte is read anew. The cache holds a few
// entries: the one used longest ago makes room. Safe to use from several
// threads at once: a thread serves a field it met before from what it kept
// of it, checked against the cache with one atomic read and no lock, so that
// threads bringing the same fields do not queue for one another.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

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
    // A slot's key changes only under mutex_; its generation, bumped with
    // every change, tells a thread whether the key it copied from the slot
    // is still the slot's, without the lock.
    struct Entry {
        std::shared_ptr<const RsaKey> key;
        std::atomic<std::uint64_t> generation{0};
        std::atomic<std::uint64_t> last_use{0};
    };
    // What a thread keeps of what it found: served again while the slot's
    // generation stands.
    struct Seen {
        std::uint64_t cache = 0;  // id_ of the cache it came from
        std::size_t slot = 0;
        std::uint64_t generation = 0;
        std::shared_ptr<const RsaKey> key;
    };
    static constexpr std::size_t kSeenPerThread = 4;
    static thread_local std::array<Seen, kSeenPerThread> seen_;

    // The key of `field` this thread saw in a slot that still holds it.
    std::shared_ptr<const RsaKey> seen_by_this_thread(ByteView field);
    void remember(std::size_t slot);
    // The slot whose key's field equals `field`, or capacity_. Caller holds
    // mutex_.
    std::size_t find_locked(ByteView field) const;
    void touch(Entry &entry) {
        entry.last_use.store(uses_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    const std::uint64_t id_;
    std::mutex mutex_;
    std::unique_ptr<Entry[]> entries_;
    std::size_t capacity_;
    std::size_t used_ = 0;  // slots filled, under mutex_
    std::atomic<std::uint64_t> uses_{0};
};

}  // namespace corvsec::crypto
