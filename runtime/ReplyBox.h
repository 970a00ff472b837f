#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/ExecutorRef.h"
#include "runtime/Resumption.h"
#include "runtime/Task.h"

namespace velora {

// One answer that may come from any of several places (a reply, an error handler, a time-out
// timer), on any thread. The first `finish` or `fail` wins; later ones are dropped and return false.
// One waiter takes the answer: a task that `co_await`s the box, resumed exactly once on its own
// executor, or a callback given to `onFinish`, run once on the executor it names.
//
// Copies share one box, so each answering party holds its own copy. The waiter may go away first:
// a task that is cancelled keeps waiting (a box always ends with one of its answers; give it a
// timer), and a task released with its executor before the answer comes is simply never resumed.
template <class T>
class ReplyBox {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    ReplyBox() : state_(std::make_shared<State>()) {}

    bool finish(Value value) const requires(!std::is_void_v<T>) { return settle(std::move(value), nullptr); }
    bool finish() const requires std::is_void_v<T> { return settle(Value{}, nullptr); }
    bool fail(std::exception_ptr error) const { return settle(std::nullopt, std::move(error)); }
    template <class E>
    bool fail(E error) const {
        return fail(std::make_exception_ptr(std::move(error)));
    }
    bool isFinished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

    // The callback form: `handler` gets the value, or `onError` the error, once, as a job on `executor`.
    void onFinish(const ExecutorRef& executor, std::function<void(Value)> handler,
                  std::function<void(std::exception_ptr)> onError) const {
        std::weak_ptr<State> weak = state_;
        // Weak while waiting, so that an unanswered box does not keep itself alive; the answering
        // party holds the box while it finishes, and the posted job then holds it until it runs.
        setWaiter([executor, weak, handler = std::move(handler), onError = std::move(onError)] {
            auto state = weak.lock();
            if (!state) return;
            executor.post([state, handler, onError] {
                if (state->error) {
                    onError(state->error);
                } else {
                    handler(std::move(*state->value));
                }
            });
        });
    }

    class Awaiter;
    Awaiter operator co_await() const;

private:
    struct State {
        std::mutex mutex;
        bool finished = false;
        bool awaited = false;
        std::optional<Value> value;
        std::exception_ptr error;
        std::function<void()> notify;
    };

    bool settle(std::optional<Value> value, std::exception_ptr error) const {
        std::function<void()> notify;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished) return false;
            state_->finished = true;
            state_->value = std::move(value);
            state_->error = std::move(error);
            notify = std::move(state_->notify);
            state_->notify = nullptr;
        }
        if (notify) notify();
        return true;
    }

    void setWaiter(std::function<void()> notify) const {
        if (!setWaiterOn(*state_, notify)) notify();
    }

    // Registers the one waiter. Returns false when the answer is already there (the caller then
    // proceeds at once).
    static bool setWaiterOn(State& state, std::function<void()> notify) {
        std::lock_guard lock(state.mutex);
        if (state.awaited) throw std::logic_error("a reply box has exactly one waiter");
        state.awaited = true;
        if (state.finished) return false;
        state.notify = std::move(notify);
        return true;
    }

    std::shared_ptr<State> state_;
};

template <class T>
class ReplyBox<T>::Awaiter {
public:
    explicit Awaiter(std::shared_ptr<State> box) : state_(std::move(box)) {}
    Awaiter(Awaiter&&) = default;
    ~Awaiter() {
        if (resumption_) resumption_->abandon();
    }

    bool await_ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }
    template <detail::TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> awaiting) {
        resumption_ =
            std::make_shared<detail::Resumption>(awaiting, detail::requireContext(awaiting.promise().context));
        return ReplyBox::setWaiterOn(*state_, [resumption = resumption_] { resumption->fire(); });
    }
    T await_resume() {
        std::lock_guard lock(state_->mutex);
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
    }

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<detail::Resumption> resumption_;
};

template <class T>
typename ReplyBox<T>::Awaiter ReplyBox<T>::operator co_await() const {
    return Awaiter(state_);
}

}  // namespace velora
