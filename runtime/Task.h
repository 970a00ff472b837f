#pragma once

#include <concepts>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/TaskContext.h"

namespace velora {

template <class T = void>
class Task;

namespace detail {

// Shared by the promises of every task: the context inherited from the awaiting task, where to go
// when finished, and the error that ended the body.
struct PromiseBase {
    std::shared_ptr<TaskContext> context;
    std::coroutine_handle<> continuation;
    // For a task nobody awaits (spawned, or a group's child): runs once the body has finished. It may
    // destroy the finished frame.
    std::function<void()> onFinish;
    std::exception_ptr error;

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> finished) noexcept {
            PromiseBase& promise = finished.promise();
            if (promise.continuation) return promise.continuation;
            if (promise.onFinish) {
                auto notify = std::move(promise.onFinish);
                notify();  // the frame may be gone from here on
            }
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };

    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class P>
concept TaskPromise = std::derived_from<P, PromiseBase>;

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& result) {
        value.emplace(std::forward<U>(result));
    }
    T takeResult() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void takeResult() {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace detail

// An asynchronous function: a lazily started coroutine that runs on the main executor of the task
// that awaits it. `co_await someTask()` starts it at once on the same thread and resumes the caller
// when it returns, handing back its value or rethrowing its exception, so a sequence of
// asynchronous steps reads as straight-line code.
//
// How a task knows its executor: `spawn(executor, task)` binds the executor and a cancellation
// context to the outermost task; every task it awaits inherits them through its promise when the
// await starts. Wherever a task waits for something outside it (a reply box, a timer, a worker
// thread, a group's children), it is resumed by a job posted to that executor, never on the thread
// that finished the wait.
//
// A Task is move-only and awaited at most once; a task dropped without being awaited never runs.
// A coroutine's parameters are copied into its frame, but a coroutine lambda's captures stay in the
// lambda object: hand lambdas to spawn() and TaskGroup::add() uncalled, which keep them alive.
template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    struct Awaiter {
        Handle child;
        bool await_ready() const noexcept { return false; }
        template <detail::TaskPromise P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
            child.promise().context = parent.promise().context;
            child.promise().continuation = parent;
            return child;
        }
        T await_resume() { return child.promise().takeResult(); }
    };

    Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

    // For the runtime's own drivers (spawn, task groups).
    Handle handle() const noexcept { return handle_; }

private:
    friend struct detail::Promise<T>;
    explicit Task(Handle handle) noexcept : handle_(handle) {}

    Handle handle_;
};

namespace detail {

template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

}  // namespace detail

}  // namespace velora
