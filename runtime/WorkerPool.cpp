/*
 * Runs jobs on a fixed set of threads that share one queue under a mutex. submit appends a job and
 * wakes one thread; each thread loops in work, taking the front job and running it unlocked. The
 * destructor lets the queue drain before joining, while close empties it.
 */
#include "runtime/WorkerPool.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "runtime/NeverDestroyed.h"

namespace velora {

WorkerPool::WorkerPool(std::size_t threads) {
    if (threads == 0) throw std::invalid_argument("a worker pool needs at least one thread");
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    available_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> job) {
    {
        std::unique_lock lock(mutex_);
        if (closed_) {
            lock.unlock();
            return;  // `job` is dropped here, outside the lock
        }
        jobs_.push_back(std::move(job));
    }
    available_.notify_one();
}

void WorkerPool::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        stopping_ = true;
        dropped.swap(jobs_);
    }
    available_.notify_all();
    // Whatever the dropped jobs captured is released outside the lock: it may submit again.
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        available_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // The wait ends on a job or on stopping_, so an empty queue here means the pool is
        // stopping. Jobs still queued are run first.
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        // Frees the captures before the lock is retaken, since their destructors may call submit.
        job = nullptr;
        lock.lock();
    }
}

WorkerPool& WorkerPool::shared() {
    static NeverDestroyed<WorkerPool> pool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8));
    // The static's initializer registers the exit handler once, on the first call.
    static const int closedAtExit = std::atexit([] { pool.get().close(); });
    static_cast<void>(closedAtExit);
    return pool.get();
}

}  // namespace velora
