#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/Resumption.h"
#include "runtime/Task.h"
#include "runtime/WorkerPool.h"

namespace velora {

namespace detail {

template <class R>
struct BackgroundOutcome {
    std::optional<R> value;
    std::exception_ptr error;
    void run(auto& work) { value.emplace(work()); }
    R take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct BackgroundOutcome<void> {
    std::exception_ptr error;
    void run(auto& work) { work(); }
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

template <class F>
class BackgroundAwaiter {
public:
    using Result = std::invoke_result_t<F&>;

    BackgroundAwaiter(F work, WorkerPool& pool) : work_(std::move(work)), pool_(pool) {}
    BackgroundAwaiter(BackgroundAwaiter&&) = default;
    ~BackgroundAwaiter() {
        if (state_) state_->resumption->abandon();
    }

    bool await_ready() const noexcept { return false; }
    template <TaskPromise P>
    void await_suspend(std::coroutine_handle<P> awaiting) {
        state_ = std::make_shared<State>();
        state_->resumption = std::make_shared<Resumption>(awaiting, requireContext(awaiting.promise().context));
        // The worker holds the outcome and the work; the task may be gone by the time it finishes.
        pool_.submit([state = state_, work = std::make_shared<F>(std::move(work_))] {
            try {
                state->outcome.run(*work);
            } catch (...) {
                state->outcome.error = std::current_exception();
            }
            state->resumption->fire();
        });
    }
    Result await_resume() { return state_->outcome.take(); }

private:
    struct State {
        BackgroundOutcome<Result> outcome;
        std::shared_ptr<Resumption> resumption;
    };

    F work_;
    WorkerPool& pool_;
    std::shared_ptr<State> state_;
};

}  // namespace detail

// Runs blocking `work` on the worker pool and resumes the awaiting task on its own executor with
// the value `work` returned, or rethrows what it threw. The work is not interrupted by cancelling
// the task; give it its own deadline.
template <class F>
detail::BackgroundAwaiter<std::decay_t<F>> runInBackground(F&& work, WorkerPool& pool = WorkerPool::shared()) {
    return detail::BackgroundAwaiter<std::decay_t<F>>(std::forward<F>(work), pool);
}

}  // namespace velora
