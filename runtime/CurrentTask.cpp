/*
 * Lets a task notice its own cancellation and sleep until a timer or a cancellation wakes it. Both
 * wake-ups share one Resumption, and waking or destroying the awaiter cleans up through release().
 */
#include "runtime/CurrentTask.h"

#include <utility>

namespace velora {

bool isCancelled() {
    auto* context = detail::TaskContext::current();
    return context != nullptr && context->isCancelled();
}

void checkCancellation() {
    if (isCancelled()) throw CancellationError();
}

namespace detail {

void SleepAwaiter::suspend(std::coroutine_handle<> awaiting, const std::shared_ptr<TaskContext>& context) {
    context_ = requireContext(context);
    resumption_ = std::make_shared<Resumption>(awaiting, context_);
    // Whichever comes first, the timer or a cancellation, resumes the task; the other does nothing.
    timer_ = context_->executor().after(span_, [resumption = resumption_] { resumption->fire(); });
    cancelHook_ = context_->onCancel([resumption = resumption_] { resumption->fire(); });
}

void SleepAwaiter::await_resume() {
    // Runs before the throw, so the timer and hook are gone on both paths.
    release();
    if (context_->isCancelled()) throw CancellationError();
}

void SleepAwaiter::release() {
    if (resumption_) resumption_->abandon();
    timer_.cancel();
    // Zeroing the id makes a second release() harmless: the destructor calls it again after
    // await_resume().
    if (context_ && cancelHook_ != 0) context_->removeCancelHook(std::exchange(cancelHook_, 0));
}

}  // namespace detail

}  // namespace velora
