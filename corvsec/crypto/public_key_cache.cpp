#include "crypto/public_key_cache.h"

#include <algorithm>
#include <cstring>

namespace corvsec::crypto {

PublicKeyCache::PublicKeyCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    entries_.reserve(capacity_);
}

PublicKeyCache &PublicKeyCache::process() {
    static PublicKeyCache &cache = *new PublicKeyCache(8);
    return cache;
}

PublicKeyCache::Entry *PublicKeyCache::find_locked(ByteView field) {
    for (Entry &entry : entries_)
        if (entry.field.size() == field.size() &&
            (field.empty() || std::memcmp(entry.field.data(), field.data(), field.size()) == 0))
            return &entry;
    return nullptr;
}

Code PublicKeyCache::key_of(ByteView field, std::shared_ptr<const RsaKey> &out) {
    out.reset();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (Entry *entry = find_locked(field)) {
            entry->last_use = ++uses_;
            out = entry->key;
            return Code::ok;
        }
    }
    // Read outside the lock: other fields stay served meanwhile.
    std::unique_ptr<RsaKey> read;
    CORVSEC_TRY(RsaKey::from_public_field(field, read));
    std::shared_ptr<const RsaKey> key(std::move(read));
    std::lock_guard<std::mutex> guard(mutex_);
    if (Entry *entry = find_locked(field)) {
        // Another thread read the same field meanwhile: one key serves both.
        entry->last_use = ++uses_;
        out = entry->key;
        return Code::ok;
    }
    if (entries_.size() < capacity_) {
        entries_.push_back(Entry{Bytes(field.begin(), field.end()), key, ++uses_});
    } else {
        Entry &oldest = *std::min_element(entries_.begin(), entries_.end(),
                                          [](const Entry &a, const Entry &b) { return a.last_use < b.last_use; });
        oldest = Entry{Bytes(field.begin(), field.end()), key, ++uses_};
    }
    out = std::move(key);
    return Code::ok;
}

}  // namespace corvsec::crypto
