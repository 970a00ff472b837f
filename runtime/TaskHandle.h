#pragma once

#include <memory>
#include <type_traits>

#include "runtime/MainExecutor.h"
#include "runtime/Task.h"
#include "runtime/TaskContext.h"

namespace velora {

// The handle of an unstructured task started with `spawn`. Dropping it neither cancels nor stops
// the task: the task runs to its end, or until its executor is destroyed (which releases it where
// it is suspended). Cancellation is cooperative: `cancel()` sets the flag that `isCancelled()` and
// `checkCancellation()` read inside the task and wakes a `sleepFor` with CancellationError.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskContext> context) : context_(std::move(context)) {}

    // Any thread.
    void cancel() const {
        if (context_) context_->cancel();
    }
    bool isCancelled() const { return context_ && context_->isCancelled(); }
    // True once the task's body has returned or thrown.
    bool isFinished() const { return context_ && context_->isFinished(); }

private:
    std::shared_ptr<detail::TaskContext> context_;
};

// Starts `task` on `executor` after the current job. An error that ends a spawned task is dropped,
// as nobody awaits it: a task whose failure matters handles it inside.
TaskHandle spawn(const ExecutorRef& executor, Task<void> task);
inline TaskHandle spawn(MainExecutor& executor, Task<void> task) {
    return spawn(executor.ref(), std::move(task));
}

namespace detail {
// Keeps the callable, and so its captures, inside the frame of the task that runs it.
template <class F>
Task<void> callKeepingAlive(F body) {
    co_await body();
}
}  // namespace detail

// Starts the task that `body()` returns, keeping `body` alive until that task ends. The captures of
// a coroutine lambda live in the lambda object, not in the coroutine, so `spawn(e, [&] -> Task<void>
// {...}())` would leave the task reading a destroyed lambda; `spawn(e, [&] -> Task<void> {...})` is
// the safe form.
template <class F>
requires std::is_invocable_r_v<Task<void>, F&> TaskHandle spawn(const ExecutorRef& executor, F body) {
    return spawn(executor, detail::callKeepingAlive(std::move(body)));
}
template <class F>
requires std::is_invocable_r_v<Task<void>, F&> TaskHandle spawn(MainExecutor& executor, F body) {
    return spawn(executor.ref(), detail::callKeepingAlive(std::move(body)));
}

}  // namespace velora
