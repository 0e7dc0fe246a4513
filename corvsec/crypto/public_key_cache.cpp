#include "crypto/public_key_cache.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace corvsec::crypto {
namespace {

bool same_field(const RsaKey &key, ByteView field) {
    const ByteView own = key.field();
    return own.size() == field.size() && std::memcmp(own.data(), field.data(), field.size()) == 0;
}

// Cache ids are never reused, so that what a thread kept of a cache that is
// gone never passes for another's.
std::atomic<std::uint64_t> next_cache_id{1};

}  // namespace

PublicKeyCache::PublicKeyCache(std::size_t capacity)
    : id_(next_cache_id.fetch_add(1)), entries_(std::make_unique<Entry[]>(std::max<std::size_t>(capacity, 1))),
      capacity_(std::max<std::size_t>(capacity, 1)) {}

PublicKeyCache &PublicKeyCache::process() {
    static PublicKeyCache &cache = *new PublicKeyCache(8);
    return cache;
}

// What this thread kept of the keys it was served, the newest first. The keys
// are public ones; they go with the thread.
thread_local std::array<PublicKeyCache::Seen, PublicKeyCache::kSeenPerThread> PublicKeyCache::seen_;

std::shared_ptr<const RsaKey> PublicKeyCache::seen_by_this_thread(ByteView field) {
    for (const Seen &seen : seen_)
        if (seen.cache == id_ && seen.key && same_field(*seen.key, field) &&
            entries_[seen.slot].generation.load(std::memory_order_acquire) == seen.generation) {
            // Marked used again only once it could be the next to make room:
            // threads that keep bringing one field then only read shared
            // memory.
            Entry &entry = entries_[seen.slot];
            if (entry.last_use.load(std::memory_order_relaxed) + capacity_ <= uses_.load(std::memory_order_relaxed))
                touch(entry);
            return seen.key;
        }
    return nullptr;
}

void PublicKeyCache::remember(std::size_t slot) {
    std::rotate(seen_.begin(), seen_.end() - 1, seen_.end());
    seen_.front() = Seen{id_, slot, entries_[slot].generation.load(std::memory_order_relaxed), entries_[slot].key};
}

std::size_t PublicKeyCache::find_locked(ByteView field) const {
    for (std::size_t slot = 0; slot < used_; ++slot)
        if (same_field(*entries_[slot].key, field)) return slot;
    return capacity_;
}

Code PublicKeyCache::key_of(ByteView field, std::shared_ptr<const RsaKey> &out) {
    out = seen_by_this_thread(field);
    if (out) return Code::ok;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (const std::size_t slot = find_locked(field); slot < capacity_) {
            touch(entries_[slot]);
            remember(slot);
            out = entries_[slot].key;
            return Code::ok;
        }
    }
    // Read outside the lock: other fields stay served meanwhile.
    std::unique_ptr<RsaKey> read;
    CORVSEC_TRY(RsaKey::from_public_field(field, read));
    std::shared_ptr<const RsaKey> key(std::move(read));
    std::lock_guard<std::mutex> guard(mutex_);
    // Another thread may have read the same field meanwhile: one key serves both.
    std::size_t slot = find_locked(field);
    if (slot == capacity_) {
        if (used_ < capacity_) {
            slot = used_++;
        } else {
            slot = 0;
            for (std::size_t i = 1; i < capacity_; ++i)
                if (entries_[i].last_use.load(std::memory_order_relaxed) <
                    entries_[slot].last_use.load(std::memory_order_relaxed))
                    slot = i;
        }
        // The generation changes before the key, so that a thread that
        // copied the old key never takes it for the new one's.
        entries_[slot].generation.fetch_add(1, std::memory_order_acq_rel);
        entries_[slot].key = std::move(key);
    }
    touch(entries_[slot]);
    remember(slot);
    out = entries_[slot].key;
    return Code::ok;
}

}  // namespace corvsec::crypto
