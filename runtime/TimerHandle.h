#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace velora {

namespace detail {

// What a timer or a queue's watch of a descriptor runs, shared by its scheduler and its handles.
// Cancelling releases the action (and whatever it captured) at once, even for a timer due hours
// later; an action cancelled from inside its own run finishes that run and never runs again.
class ScheduledAction {
public:
    ScheduledAction(std::function<void()> action, bool repeating);

    // Runs the action unless the timer was cancelled. Returns true when a repeating timer stays armed.
    bool fire();
    void cancel();
    bool isActive() const;
    // Lets the scheduler drop its bookkeeping at cancellation; runs once, on the cancelling thread.
    void setCancelHook(std::function<void()> hook);

private:
    mutable std::mutex mutex_;
    std::function<void()> action_;
    std::function<void()> cancelHook_;
    bool repeating_;
    bool finished_ = false;
};

}  // namespace detail

// A scheduled one-shot or repeating timer. Copies refer to the same timer; dropping a handle leaves
// the timer armed (hold a ScopedTimer to tie it to an owner's lifetime). cancel() may be called from
// any thread, any number of times; once it returns on the timer's own thread the action never starts
// again.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<detail::ScheduledAction> state) : state_(std::move(state)) {}

    void cancel() const {
        if (state_) state_->cancel();
    }
    // False once cancelled, or once a one-shot timer has run.
    bool isActive() const { return state_ && state_->isActive(); }

private:
    std::shared_ptr<detail::ScheduledAction> state_;
};

// A timer cancelled when its owner goes away.
class ScopedTimer {
public:
    ScopedTimer() = default;
    ScopedTimer(TimerHandle handle) : handle_(std::move(handle)) {}  // NOLINT: adopting is the point
    ScopedTimer(ScopedTimer&&) noexcept = default;
    ScopedTimer& operator=(ScopedTimer&& other) noexcept {
        if (this != &other) {
            handle_.cancel();
            handle_ = std::move(other.handle_);
            other.handle_ = TimerHandle();
        }
        return *this;
    }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;
    ~ScopedTimer() { handle_.cancel(); }

    void cancel() { handle_.cancel(); }
    bool isActive() const { return handle_.isActive(); }

private:
    TimerHandle handle_;
};

}  // namespace velora
