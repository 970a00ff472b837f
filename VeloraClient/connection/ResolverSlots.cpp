/*
 * Counts running and waiting resolutions under one mutex; acquire hands out a Slot whose
 * destructor calls release, which lowers the count and wakes one waiter.
 */
#include "VeloraClient/connection/ResolverSlots.h"

#include <algorithm>

namespace velora {

std::optional<ResolverSlots::Slot> ResolverSlots::acquire(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // The predicate is tested before any waiting, so a free slot is granted even when the deadline
    // has already passed.
    const bool free = freed_.wait_until(lock, deadline, [this] { return running_ < capacity_; });
    --waiting_;
    if (!free) return std::nullopt;
    ++running_;
    peak_ = std::max(peak_, running_);
    return Slot(shared_from_this());
}

void ResolverSlots::release() {
    {
        std::lock_guard lock(mutex_);
        --running_;
    }
    freed_.notify_one();
}

std::size_t ResolverSlots::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t ResolverSlots::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

std::size_t ResolverSlots::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

}  // namespace velora
