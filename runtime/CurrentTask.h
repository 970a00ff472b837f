#pragma once

#include <coroutine>
#include <cstdint>
#include <memory>

#include "runtime/CancellationError.h"
#include "runtime/Clock.h"
#include "runtime/Resumption.h"
#include "runtime/Task.h"
#include "runtime/TimerHandle.h"

// What a running task can ask about itself and do. Outside a task, isCancelled() is false and
// checkCancellation() does nothing; the awaitables refuse to be awaited outside a spawned task.
namespace velora {

// Whether the running task (or the group or task it belongs to) has been cancelled.
bool isCancelled();
// Throws CancellationError when the running task has been cancelled.
void checkCancellation();

namespace detail {

class SleepAwaiter {
public:
    explicit SleepAwaiter(Duration span) : span_(span) {}
    SleepAwaiter(SleepAwaiter&&) = default;
    ~SleepAwaiter() { release(); }

    bool await_ready() const noexcept { return false; }
    template <TaskPromise P>
    void await_suspend(std::coroutine_handle<P> awaiting) {
        suspend(awaiting, awaiting.promise().context);
    }
    void await_resume();

private:
    void suspend(std::coroutine_handle<> awaiting, const std::shared_ptr<TaskContext>& context);
    void release();

    Duration span_;
    std::shared_ptr<TaskContext> context_;
    std::shared_ptr<Resumption> resumption_;
    TimerHandle timer_;
    std::uint64_t cancelHook_ = 0;
};

class YieldAwaiter {
public:
    bool await_ready() const noexcept { return false; }
    template <TaskPromise P>
    void await_suspend(std::coroutine_handle<P> awaiting) {
        resumption_ = std::make_shared<Resumption>(awaiting, requireContext(awaiting.promise().context));
        resumption_->fire();
    }
    void await_resume() const noexcept {}
    ~YieldAwaiter() {
        if (resumption_) resumption_->abandon();
    }

private:
    std::shared_ptr<Resumption> resumption_;
};

}  // namespace detail

// Suspends the running task for `span` on its executor's timers. Throws CancellationError when the
// task is cancelled, whether before the sleep or during it (cancelling wakes the sleeper at once).
inline detail::SleepAwaiter sleepFor(Duration span) {
    return detail::SleepAwaiter(span);
}

// Lets every job already posted to the executor run, then continues.
inline detail::YieldAwaiter yieldNow() {
    return {};
}

}  // namespace velora
