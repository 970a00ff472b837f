#pragma once

#include <coroutine>
#include <memory>
#include <mutex>

#include "runtime/TaskContext.h"

namespace velora::detail {

// The single way back into a suspended task from outside it (a reply, a timer, a worker thread, a
// cancellation). The first `fire` wins and posts the resumption to the task's executor; later ones
// do nothing. When the suspended frame is destroyed first, its awaiter calls `abandon` and a
// resumption still in flight is skipped, so a late reply from another thread touches nothing freed.
class Resumption : public std::enable_shared_from_this<Resumption> {
public:
    Resumption(std::coroutine_handle<> handle, std::shared_ptr<TaskContext> context)
        : handle_(handle), context_(std::move(context)) {}

    // Any thread. Returns whether this call was the one that resumes.
    bool fire();
    // From the awaiter's destructor, on the task's executor.
    void abandon();

private:
    void resumeNow();

    std::mutex mutex_;
    std::coroutine_handle<> handle_;
    std::shared_ptr<TaskContext> context_;
    bool fired_ = false;
    bool abandoned_ = false;
};

// The context of the task behind an awaiting coroutine, or a clear error when something other than
// a spawned task awaits.
std::shared_ptr<TaskContext> requireContext(const std::shared_ptr<TaskContext>& context);

}  // namespace velora::detail
