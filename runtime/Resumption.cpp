/*
 * Wakes a suspended coroutine in two steps: a flag under the mutex picks one caller, then a job on
 * the executor resumes it.
 */
#include "runtime/Resumption.h"

#include <stdexcept>

namespace velora::detail {

bool Resumption::fire() {
    {
        std::lock_guard lock(mutex_);
        if (fired_) return false;
        fired_ = true;
    }
    // The captured shared pointer keeps this object alive until the job runs.
    context_->executor().post([self = shared_from_this()] { self->resumeNow(); });
    return true;
}

void Resumption::abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
}

void Resumption::resumeNow() {
    std::coroutine_handle<> handle;
    {
        std::lock_guard lock(mutex_);
        if (abandoned_) return;
        handle = handle_;
    }
    TaskContext::Scope scope(context_.get());
    // The mutex is free here because the resumed code may destroy the awaiter, whose `abandon`
    // locks it.
    handle.resume();
}

std::shared_ptr<TaskContext> requireContext(const std::shared_ptr<TaskContext>& context) {
    if (!context) throw std::logic_error("awaited outside a task started with spawn()");
    return context;
}

}  // namespace velora::detail
