#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/Clock.h"
#include "runtime/TimerHandle.h"

namespace velora {

class MainExecutor;

namespace detail {

// Lets other threads, timers and suspended tasks reach an executor that may be destroyed before
// they fire. The executor closes its link first thing in its destructor; from then on posts are
// dropped and everything the link keeps alive (suspended spawned tasks) is released.
class ExecutorLink {
public:
    explicit ExecutorLink(MainExecutor& executor) : executor_(&executor) {}

    bool post(std::function<void()> job);
    TimerHandle after(Duration delay, std::function<void()> job);
    bool isOpen() const;
    void close();

    // Keeps `owned` alive until `release(id)` or until the executor goes away.
    std::uint64_t retain(std::shared_ptr<void> owned);
    void release(std::uint64_t id);

private:
    mutable std::mutex mutex_;
    MainExecutor* executor_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::shared_ptr<void>> retained_;
};

}  // namespace detail

// A copyable, thread-safe reference to a main executor. Posting through it after the executor has
// been destroyed does nothing and returns false, so background work may outlive the executor.
class ExecutorRef {
public:
    ExecutorRef() = default;
    explicit ExecutorRef(std::shared_ptr<detail::ExecutorLink> link) : link_(std::move(link)) {}

    bool post(std::function<void()> job) const { return link_ && link_->post(std::move(job)); }
    // An inactive handle when the executor is gone.
    TimerHandle after(Duration delay, std::function<void()> job) const {
        return link_ ? link_->after(delay, std::move(job)) : TimerHandle();
    }
    bool isAlive() const { return link_ && link_->isOpen(); }
    const std::shared_ptr<detail::ExecutorLink>& link() const { return link_; }

private:
    std::shared_ptr<detail::ExecutorLink> link_;
};

}  // namespace velora
