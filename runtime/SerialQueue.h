#pragma once

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/Clock.h"
#include "runtime/QueueSource.h"
#include "runtime/TimerHandle.h"

namespace velora {

// A private thread that runs jobs one at a time, in the order they were queued; state touched only
// from its jobs needs no lock. Timers and sources (watches of a descriptor) deliver their handlers as
// jobs on the same thread, so they are ordered with everything else the queue runs.
//
// - `async(job)`: queue a job; any thread.
// - `sync(fn)`: run `fn` on the queue and wait for it; returns its value or rethrows its exception.
//   Called from a job of this same queue it would wait for itself for ever, so it throws
//   std::logic_error instead.
// - `asyncAfter(delay, job)` and `every(first, interval, job)`: timers on the monotonic clock, with
//   no leeway; a repeating timer may cancel itself from inside its own job.
// - `signalSource(signo, handler)`: the handler runs on the queue each time `signo` arrives. The
//   signal must be blocked in every thread (blockSignals in `main` before any thread starts). The
//   source owns its signal descriptor, which the queue reads and closes.
// - `readableSource(fd, handler)`: the handler runs on the queue each time `fd` is readable and must
//   read what made it so. When `fd` hangs up, fails or is closed under the watch, the handler runs
//   once more, reads what is left and meets the end or the error, and the source ends. The
//   descriptor stays the caller's, open for as long as the source is active.
//
// Jobs must not throw (an escaping exception ends the process, as on any thread). Destruction stops
// the queue: jobs already queued still run, timers not yet due and sources are cancelled, and the
// thread is joined. A queue destroyed from one of its own jobs finishes that job and its backlog on
// its own and then lets the thread end.
//
// A queue that lives until the process ends is never destroyed; `close()` stops it at exit instead.
class SerialQueue {
public:
    using Job = std::function<void()>;

    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;
    // Whether the calling code runs on this queue.
    bool isCurrent() const;

    void async(Job job);

    // Stops the queue for good without waiting: jobs not yet started are dropped, so are the ones
    // queued later (a `sync` then throws std::future_error), timers and sources are cancelled,
    // and a job already running finishes on the queue's thread, which then ends. Any thread.
    void close();

    template <class F>
    std::invoke_result_t<F&> sync(F&& fn) {
        using Result = std::invoke_result_t<F&>;
        if (isCurrent()) throw std::logic_error("SerialQueue::sync called from its own queue \"" + label() + "\"");
        // The job owns the task: a job dropped by `close()` breaks the promise instead of leaving the
        // caller waiting. The caller waits below, so `fn` may refer to its stack frame.
        auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(fn));
        std::future<Result> result = task->get_future();
        async([task = std::move(task)] { (*task)(); });
        return result.get();
    }

    TimerHandle asyncAfter(Duration delay, Job job);
    TimerHandle every(Duration first, Duration interval, Job job);
    // Throws std::logic_error when the calling thread does not block `signo` or the process ignores
    // it, and std::system_error when the signal descriptor cannot be created.
    QueueSource signalSource(int signo, Job handler);
    QueueSource readableSource(int fd, Job handler);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velora
