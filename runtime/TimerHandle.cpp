#include "runtime/TimerHandle.h"

namespace velora::detail {

ScheduledAction::ScheduledAction(std::function<void()> action, bool repeating)
    : action_(std::move(action)), repeating_(repeating) {}

bool ScheduledAction::fire() {
    std::unique_lock lock(mutex_);
    if (finished_) return false;
    // The action runs outside the lock so that it may cancel its own timer; it is moved out so that
    // a cancel during the run cannot destroy the closure that is executing.
    std::function<void()> action = std::move(action_);
    action_ = nullptr;
    if (!repeating_) finished_ = true;
    lock.unlock();

    action();

    lock.lock();
    if (finished_) {
        lock.unlock();
        return false;  // `action` is released here, outside the lock
    }
    action_ = std::move(action);
    return true;
}

void ScheduledAction::cancel() {
    std::unique_lock lock(mutex_);
    bool wasActive = !finished_;
    finished_ = true;
    std::function<void()> released = std::move(action_);
    action_ = nullptr;
    std::function<void()> hook = std::move(cancelHook_);
    cancelHook_ = nullptr;
    lock.unlock();
    if (wasActive && hook) hook();
}

void ScheduledAction::setCancelHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    cancelHook_ = std::move(hook);
}

bool ScheduledAction::isActive() const {
    std::lock_guard lock(mutex_);
    return !finished_;
}

}  // namespace velora::detail
