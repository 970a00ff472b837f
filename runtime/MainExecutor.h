#pragma once

#include <functional>
#include <memory>

#include "runtime/Clock.h"
#include "runtime/ExecutorRef.h"
#include "runtime/TimerHandle.h"

namespace velora {

// The application's main thread. Everything observable (stores, windows, controllers) lives on it
// and needs no locks: work from elsewhere reaches it by `post`.
//
// - `post(job)`: jobs run one at a time in the order they were posted, never inside the caller's
//   current job. Callable from any thread.
// - `after(d, job)` / `every(first, interval, job)`: timers on the same thread; the returned handle
//   cancels (also from inside the timer's own job).
// - `now()`: the wall clock (may jump); `uptime()`: a monotonic clock for measuring spans.
//
// Jobs must not throw. An implementation's destructor drops jobs that have not run and releases
// tasks still suspended on it; `ref()` gives a handle that stays safe to post to afterwards.
class MainExecutor {
public:
    using Job = std::function<void()>;

    MainExecutor() : link_(std::make_shared<detail::ExecutorLink>(*this)) {}
    MainExecutor(const MainExecutor&) = delete;
    MainExecutor& operator=(const MainExecutor&) = delete;
    virtual ~MainExecutor() { link_->close(); }

    virtual void post(Job job) = 0;
    virtual TimerHandle after(Duration delay, Job job) = 0;
    virtual TimerHandle every(Duration first, Duration interval, Job job) = 0;
    virtual WallTime now() const = 0;
    virtual Duration uptime() const = 0;

    ExecutorRef ref() const { return ExecutorRef(link_); }

protected:
    // Implementations call this first in their destructor, before their queues are torn down, so
    // that no other thread posts into a half-destroyed executor.
    void closeReferences() { link_->close(); }

private:
    std::shared_ptr<detail::ExecutorLink> link_;
};

}  // namespace velora
