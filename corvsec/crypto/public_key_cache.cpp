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

std::shared_ptr<const RsaKey> PublicKeyCache::take_locked(ByteView field) {
    for (Entry &entry : entries_) {
        const ByteView own = entry.key->field();
        if (own.size() == field.size() && std::memcmp(own.data(), field.data(), field.size()) == 0) {
            entry.last_use = ++uses_;
            return entry.key;
        }
    }
    return nullptr;
}

Code PublicKeyCache::key_of(ByteView field, std::shared_ptr<const RsaKey> &out) {
    out.reset();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        out = take_locked(field);
        if (out) return Code::ok;
    }
    // Read outside the lock: other fields stay served meanwhile.
    std::unique_ptr<RsaKey> read;
    CORVSEC_TRY(RsaKey::from_public_field(field, read));
    std::shared_ptr<const RsaKey> key(std::move(read));
    std::lock_guard<std::mutex> guard(mutex_);
    // Another thread may have read the same field meanwhile: one key serves both.
    out = take_locked(field);
    if (out) return Code::ok;
    if (entries_.size() < capacity_) {
        entries_.push_back(Entry{key, ++uses_});
    } else {
        Entry &oldest = *std::min_element(entries_.begin(), entries_.end(),
                                          [](const Entry &a, const Entry &b) { return a.last_use < b.last_use; });
        oldest = Entry{key, ++uses_};
    }
    out = std::move(key);
    return Code::ok;
}

}  // namespace corvsec::crypto
