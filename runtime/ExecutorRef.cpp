#include "runtime/ExecutorRef.h"

#include "runtime/MainExecutor.h"

namespace velora::detail {

bool ExecutorLink::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (executor_ == nullptr) return false;
    // Posting under the lock keeps the executor from being destroyed halfway through the call.
    executor_->post(std::move(job));
    return true;
}

TimerHandle ExecutorLink::after(Duration delay, std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (executor_ == nullptr) return TimerHandle();
    return executor_->after(delay, std::move(job));
}

bool ExecutorLink::isOpen() const {
    std::lock_guard lock(mutex_);
    return executor_ != nullptr;
}

void ExecutorLink::close() {
    std::map<std::uint64_t, std::shared_ptr<void>> released;
    {
        std::lock_guard lock(mutex_);
        executor_ = nullptr;
        released.swap(retained_);
    }
    // Released outside the lock: what they own may post or release through this link while dying.
    released.clear();
}

std::uint64_t ExecutorLink::retain(std::shared_ptr<void> owned) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = nextId_++;
    if (executor_ != nullptr) retained_.emplace(id, std::move(owned));
    return id;
}

void ExecutorLink::release(std::uint64_t id) {
    std::shared_ptr<void> released;
    {
        std::lock_guard lock(mutex_);
        auto it = retained_.find(id);
        if (it == retained_.end()) return;
        released = std::move(it->second);
        retained_.erase(it);
    }
}

}  // namespace velora::detail
