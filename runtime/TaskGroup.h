#pragma once

#include <coroutine>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "runtime/Resumption.h"
#include "runtime/Task.h"
#include "runtime/TaskContext.h"

namespace velora {

// Child tasks of one parent task that run concurrently on the parent's executor and hand their
// results back in the order they finish. Children share a cancellation context: cancelling the
// parent or the group cancels every child. Use it through `withTaskGroup`, which guarantees that
// no child outlives the group.
//
// `next()` gives the result of the next child to finish, or nullopt (false for void children) once
// none are left. When that child failed, `next()` cancels the remaining children and rethrows;
// `withTaskGroup` then waits for them before the error leaves the group.
template <class T>
class TaskGroup {
    struct State;

public:
    using Next = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

    TaskGroup() : state_(std::make_shared<State>()) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `child` after the current job. Only from inside a task.
    void add(Task<T> child) { state_->add(std::move(child)); }
    // Starts the task `body()` returns and keeps `body` (and its captures) alive until it ends.
    template <class F>
    requires std::is_invocable_r_v<Task<T>, F&> void add(F body) {
        state_->add([](F keptBody) -> Task<T> { co_return co_await keptBody(); }(std::move(body)));
    }
    void cancelAll() {
        if (state_->context) state_->context->cancel();
    }
    // No child running and no result waiting.
    bool isEmpty() const { return state_->running.empty() && state_->finished.empty(); }

    auto next() { return NextAwaiter{state_}; }

private:
    struct Outcome {
        std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
        std::exception_ptr error;
    };

    struct State : std::enable_shared_from_this<State> {
        std::shared_ptr<detail::TaskContext> context;  // the children's, made at the first add
        std::uint64_t nextChild = 0;
        std::map<std::uint64_t, Task<T>> running;
        std::deque<Outcome> finished;
        std::shared_ptr<detail::Resumption> waiter;

        void add(Task<T> child) {
            auto* parent = detail::TaskContext::current();
            if (parent == nullptr) throw std::logic_error("TaskGroup::add called outside a task");
            if (!context) context = detail::TaskContext::makeChild(parent->shared_from_this());
            std::uint64_t id = nextChild++;
            auto handle = child.handle();
            handle.promise().context = context;
            // The child's frame belongs to `running`; a finished child hands over its outcome and is
            // destroyed right there, at its final suspension.
            handle.promise().onFinish = [this, id] { childFinished(id); };
            running.emplace(id, std::move(child));
            context->executor().post([weak = this->weak_from_this(), id] {
                auto self = weak.lock();
                if (!self) return;
                auto found = self->running.find(id);
                if (found == self->running.end()) return;
                detail::TaskContext::Scope scope(self->context.get());
                found->second.handle().resume();
            });
        }

        void childFinished(std::uint64_t id) {
            auto found = running.find(id);
            Outcome outcome;
            auto& promise = found->second.handle().promise();
            outcome.error = promise.error;
            if constexpr (std::is_void_v<T>) {
                outcome.value = true;
            } else {
                if (!outcome.error) outcome.value = std::move(promise.value);
            }
            running.erase(found);
            finished.push_back(std::move(outcome));
            if (auto resumption = std::exchange(waiter, nullptr)) resumption->fire();
        }
    };

    struct NextAwaiter {
        std::shared_ptr<State> state;
        std::shared_ptr<detail::Resumption> resumption;

        bool await_ready() const { return !state->finished.empty() || state->running.empty(); }
        template <detail::TaskPromise P>
        void await_suspend(std::coroutine_handle<P> awaiting) {
            resumption =
                std::make_shared<detail::Resumption>(awaiting, detail::requireContext(awaiting.promise().context));
            state->waiter = resumption;
        }
        Next await_resume() {
            if (state->finished.empty()) return Next{};
            Outcome outcome = std::move(state->finished.front());
            state->finished.pop_front();
            if (outcome.error) {
                if (state->context) state->context->cancel();
                std::rethrow_exception(outcome.error);
            }
            return std::move(outcome.value);
        }
        NextAwaiter(std::shared_ptr<State> group) : state(std::move(group)) {}
        NextAwaiter(NextAwaiter&&) = default;
        ~NextAwaiter() {
            if (resumption) resumption->abandon();
        }
    };

    std::shared_ptr<State> state_;
};

namespace detail {
template <class>
struct TaskValue;
template <class R>
struct TaskValue<Task<R>> {
    using type = R;
};
}  // namespace detail

// Runs `body(group)` and then waits for every child still running. When the body throws (a child's
// error rethrown by `next()`, or its own), the remaining children are cancelled and awaited first,
// and then the error leaves the group. The body is a coroutine taking `TaskGroup<T>&`.
template <class T, class Body>
Task<typename detail::TaskValue<std::invoke_result_t<Body&, TaskGroup<T>&>>::type> withTaskGroup(Body body) {
    using R = typename detail::TaskValue<std::invoke_result_t<Body&, TaskGroup<T>&>>::type;
    TaskGroup<T> group;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    try {
        if constexpr (std::is_void_v<R>) {
            co_await body(group);
            result.emplace(true);
        } else {
            result.emplace(co_await body(group));
        }
    } catch (...) {
        error = std::current_exception();
        group.cancelAll();
    }
    while (!group.isEmpty()) {
        try {
            co_await group.next();
        } catch (...) {  // the first error is the one that counts
        }
    }
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace velora
