#include "runtime/TaskHandle.h"

namespace velora {

TaskHandle spawn(const ExecutorRef& executor, Task<void> task) {
    auto context = std::make_shared<detail::TaskContext>(executor);
    auto owned = std::make_shared<Task<void>>(std::move(task));
    auto handle = owned->handle();
    handle.promise().context = context;

    // The executor keeps the task alive while it is suspended, and releases it when the executor
    // goes away; a finished task releases itself.
    std::weak_ptr<detail::ExecutorLink> link = executor.link();
    std::uint64_t id = executor.link() ? executor.link()->retain(owned) : 0;
    handle.promise().onFinish = [link, id, context] {
        context->markFinished();
        if (auto alive = link.lock()) alive->release(id);
    };

    std::weak_ptr<Task<void>> weak = owned;
    executor.post([weak, context] {
        auto task = weak.lock();
        if (!task) return;
        detail::TaskContext::Scope scope(context.get());
        task->handle().resume();
    });
    return TaskHandle(context);
}

}  // namespace velora
