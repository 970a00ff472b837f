/*
 * Hands out slots under one mutex, oldest waiter first. A task tries `tryTake`, then `enqueue`;
 * `release` serves the queue before raising the count.
 */
#include "runtime/Semaphore.h"

#include <algorithm>

namespace velora {

std::size_t Semaphore::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

bool Semaphore::tryTake() {
    std::lock_guard lock(mutex_);
    if (available_ == 0 || !waiters_.empty()) return false;
    --available_;
    return true;
}

bool Semaphore::enqueue(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    // A slot may have been freed since `tryTake` failed, so the count is checked again before
    // queueing.
    if (available_ > 0 && waiters_.empty()) {
        --available_;
        waiter->granted = true;
        return false;
    }
    waiters_.push_back(waiter);
    return true;
}

void Semaphore::withdraw(const std::shared_ptr<Waiter>& waiter) {
    bool handOn = false;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find(waiters_.begin(), waiters_.end(), waiter);
        if (found != waiters_.end())
            waiters_.erase(found);
        else
            handOn = waiter->granted;
    }
    // A granted slot the task never took up passes on, after unlocking because `release` locks the
    // same mutex.
    if (handOn) release();
}

void Semaphore::release() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            ++available_;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
        // The count stays at 0: the slot changes hands directly, so no newcomer can take it.
        next->granted = true;
    }
    next->resumption->fire();
}

}  // namespace velora
