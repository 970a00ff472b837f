#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velora {

// A fixed number of threads for short blocking work (a transfer, a socket request, a file read)
// taken off the main executor. Jobs run in the order submitted, as threads become free. Threads
// that block for a long time (accept loops, pipe readers) have threads of their own instead.
// Destruction waits for the queued jobs to finish, so jobs must bound their own waits.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Jobs must not throw. Any thread.
    void submit(std::function<void()> job);
    std::size_t threadCount() const { return threads_.size(); }

    // Stops the pool for good without waiting: queued jobs are dropped, so are later ones, and jobs
    // already running finish on their threads, which then end. Any thread.
    void close();

    // The process-wide pool runInBackground uses: between 2 and 8 threads, by processor count. It is
    // never destroyed and is closed when the process begins to exit, so leaving `main` never waits
    // for work still running in it (a transfer on a silent server): that work ends with the process.
    static WorkerPool& shared();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    bool closed_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace velora
