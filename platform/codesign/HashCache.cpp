/*
 * Remembers hashes in one process-wide map keyed by file status, with a mutex held around each
 * lookup and store.
 */
#include "platform/codesign/HashCache.h"

namespace velora::codesign {

HashCache& HashCache::shared() {
    static HashCache cache;
    return cache;
}

// Times count to the nanosecond, so a rewrite within the same second can still change the key.
HashCache::Key HashCache::keyOf(const struct stat& status) {
    return {status.st_dev,          status.st_ino,         status.st_size,        status.st_mtim.tv_sec,
            status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

std::optional<Bytes> HashCache::find(const struct stat& status) const {
    const std::scoped_lock guard(lock_);
    const auto found = entries_.find(keyOf(status));
    if (found == entries_.end()) return std::nullopt;
    // Returned by value, so the result outlives the lock and a later clear.
    return found->second;
}

void HashCache::store(const struct stat& status, Bytes hash) {
    const std::scoped_lock guard(lock_);
    if (entries_.size() >= capacity) entries_.clear();  // old builds' entries only; a miss costs a re-hash
    entries_.insert_or_assign(keyOf(status), std::move(hash));
}

}  // namespace velora::codesign
