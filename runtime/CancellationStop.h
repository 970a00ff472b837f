#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "runtime/TaskContext.h"

namespace velora {

// A stop token that is requested when the running task is cancelled, for blocking work handed to
// runInBackground that can end early (a transfer, a wait): cancelling the task then ends the work
// instead of leaving the task suspended until the work's own deadline. Made inside a task; outside
// one the token is never requested. Lives in the task's frame: the hook goes with it.
class CancellationStop {
public:
    CancellationStop() {
        if (auto* current = detail::TaskContext::current()) {
            context_ = current->shared_from_this();
            hook_ = context_->onCancel([stop = stop_]() mutable { stop.request_stop(); });
        }
    }
    ~CancellationStop() {
        if (context_) context_->removeCancelHook(hook_);
    }
    CancellationStop(const CancellationStop&) = delete;
    CancellationStop& operator=(const CancellationStop&) = delete;

    std::stop_token token() const { return stop_.get_token(); }

private:
    std::stop_source stop_;
    std::shared_ptr<detail::TaskContext> context_;
    std::uint64_t hook_ = 0;
};

}  // namespace velora
