/*
 * Spreads cancellation from a context to its children and tracks which context a thread is
 * running. makeChild leaves a hook on the parent that cancels the child, and the child's
 * destructor takes that hook out again. The mutex guards the hook map and id counter; hooks run
 * outside it.
 */
#include "runtime/TaskContext.h"

namespace velora::detail {

namespace {
thread_local TaskContext* currentContext = nullptr;
}

TaskContext::TaskContext(ExecutorRef executor) : executor_(std::move(executor)) {}

std::shared_ptr<TaskContext> TaskContext::makeChild(const std::shared_ptr<TaskContext>& parent) {
    auto child = std::make_shared<TaskContext>(parent->executor_);
    child->parent_ = parent;
    // A weak reference: the parent may cancel from another thread while the child is going away.
    child->parentHook_ = parent->onCancel([weak = std::weak_ptr<TaskContext>(child)] {
        if (auto alive = weak.lock()) alive->cancel();
    });
    return child;
}

TaskContext::~TaskContext() {
    if (parent_) parent_->removeCancelHook(parentHook_);
}

void TaskContext::cancel() {
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    std::map<std::uint64_t, std::function<void()>> hooks;
    {
        // The flag is already set when the lock is taken, so a concurrent onCancel either has its
        // hook in the map by now or sees the flag and runs the hook itself.
        std::lock_guard lock(mutex_);
        hooks.swap(hooks_);
    }
    for (auto& [id, hook] : hooks) hook();
}

std::uint64_t TaskContext::onCancel(std::function<void()> hook) {
    {
        std::lock_guard lock(mutex_);
        if (!isCancelled()) {
            std::uint64_t id = nextHook_++;
            hooks_.emplace(id, std::move(hook));
            return id;
        }
    }
    // Ids start at 1, so passing the returned 0 to removeCancelHook finds nothing.
    hook();
    return 0;
}

void TaskContext::removeCancelHook(std::uint64_t id) {
    // Declared before the lock so that it is destroyed after the unlock: a capture's destructor
    // may call back into this context.
    std::function<void()> removed;
    std::lock_guard lock(mutex_);
    auto it = hooks_.find(id);
    if (it == hooks_.end()) return;
    removed = std::move(it->second);
    hooks_.erase(it);
}

TaskContext* TaskContext::current() {
    return currentContext;
}

TaskContext::Scope::Scope(TaskContext* context) : previous_(currentContext) {
    currentContext = context;
}

TaskContext::Scope::~Scope() {
    currentContext = previous_;
}

}  // namespace velora::detail
