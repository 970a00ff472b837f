#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/ExecutorRef.h"

namespace velora::detail {

// What a spawned task and every task it awaits share: the executor all of them resume on and the
// cancellation flag. Children of a task group get a context of their own, cancelled with the
// parent's. While a task runs, its context is the thread's current one.
class TaskContext : public std::enable_shared_from_this<TaskContext> {
public:
    explicit TaskContext(ExecutorRef executor);
    // A context on the same executor that is cancelled whenever `parent` is.
    static std::shared_ptr<TaskContext> makeChild(const std::shared_ptr<TaskContext>& parent);
    ~TaskContext();
    TaskContext(const TaskContext&) = delete;
    TaskContext& operator=(const TaskContext&) = delete;

    const ExecutorRef& executor() const { return executor_; }

    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
    // Sets the flag and runs the cancellation hooks once; any thread.
    void cancel();
    // `hook` runs once on cancellation (at once when already cancelled), on the cancelling thread, so
    // it must be thread-safe and hold what it uses. Returns an id for removeCancelHook.
    std::uint64_t onCancel(std::function<void()> hook);
    void removeCancelHook(std::uint64_t id);

    bool isFinished() const { return finished_.load(std::memory_order_acquire); }
    void markFinished() { finished_.store(true, std::memory_order_release); }

    // The context of the task running on this thread, or null outside tasks.
    static TaskContext* current();

    // Makes `context` the current one for the lifetime of the scope.
    class Scope {
    public:
        explicit Scope(TaskContext* context);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        TaskContext* previous_;
    };

private:
    ExecutorRef executor_;
    std::shared_ptr<TaskContext> parent_;
    std::uint64_t parentHook_ = 0;
    std::atomic<bool> cancelled_ = false;
    std::atomic<bool> finished_ = false;
    std::mutex mutex_;
    std::uint64_t nextHook_ = 1;
    std::map<std::uint64_t, std::function<void()>> hooks_;
};

}  // namespace velora::detail
