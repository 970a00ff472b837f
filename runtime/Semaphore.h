#pragma once

#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/Resumption.h"
#include "runtime/Task.h"

namespace velora {

// A counting semaphore for tasks: `co_await semaphore.acquire()` gives a permit once one of the
// slots is free, waiting tasks get slots in the order they asked, and a permit frees its slot when
// it goes away. A waiting task does not react to cancellation. Permits may be released on any
// thread; the semaphore must outlive them.
class Semaphore {
public:
    explicit Semaphore(std::size_t slots) : available_(slots) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    class Permit {
    public:
        Permit() = default;
        explicit Permit(Semaphore& owner) : owner_(&owner) {}
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                reset();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Permit() { reset(); }
        void reset() {
            if (auto* owner = std::exchange(owner_, nullptr)) owner->release();
        }

    private:
        Semaphore* owner_ = nullptr;
    };

    class AcquireAwaiter;
    AcquireAwaiter acquire();

    // Free slots right now (for figures and tests).
    std::size_t available() const;

private:
    struct Waiter {
        std::shared_ptr<detail::Resumption> resumption;
        bool granted = false;
    };

    bool tryTake();
    // False when a slot became free meanwhile and was taken for `waiter` instead.
    bool enqueue(const std::shared_ptr<Waiter>& waiter);
    // From an awaiter whose task is gone: leaves the queue, or hands on a slot it was granted.
    void withdraw(const std::shared_ptr<Waiter>& waiter);
    void release();

    mutable std::mutex mutex_;
    std::size_t available_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

class Semaphore::AcquireAwaiter {
public:
    explicit AcquireAwaiter(Semaphore& owner) : owner_(owner) {}
    AcquireAwaiter(AcquireAwaiter&&) = default;
    ~AcquireAwaiter() {
        if (waiter_ && !consumed_) owner_.withdraw(waiter_);
        if (waiter_) waiter_->resumption->abandon();
    }

    bool await_ready() { return taken_ = owner_.tryTake(); }
    template <detail::TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> awaiting) {
        waiter_ = std::make_shared<Waiter>();
        waiter_->resumption =
            std::make_shared<detail::Resumption>(awaiting, detail::requireContext(awaiting.promise().context));
        return owner_.enqueue(waiter_);
    }
    Permit await_resume() {
        consumed_ = true;
        return Permit(owner_);
    }

private:
    Semaphore& owner_;
    std::shared_ptr<Waiter> waiter_;
    bool taken_ = false;
    bool consumed_ = false;
};

inline Semaphore::AcquireAwaiter Semaphore::acquire() {
    return AcquireAwaiter(*this);
}

}  // namespace velora
