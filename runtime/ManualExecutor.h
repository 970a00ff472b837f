#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "runtime/MainExecutor.h"

namespace velora {

// A main executor on virtual time for tests: nothing runs until the test says so, and time moves
// only through `advance`, so a 43,200-second timer fires at once.
//
// Order: every job has a due time (a post is due at the virtual time it was posted) and runs in
// order of due time; jobs due at the same instant run in the order they were scheduled, whether
// they came from `post`, `after` or `every`. A repeating timer is rescheduled after each run at its
// previous due time plus its interval.
//
// Jobs run on the thread that calls `runUntilIdle`, `advance` or `runUntil`; `post`, `after` and
// `every` may be called from any thread (background work resumes here).
class ManualExecutor final : public MainExecutor {
public:
    // The virtual clocks start at `wallStart` (wall) and zero (uptime).
    explicit ManualExecutor(WallTime wallStart = defaultWallStart());
    ~ManualExecutor() override;

    void post(Job job) override;
    TimerHandle after(Duration delay, Job job) override;
    TimerHandle every(Duration first, Duration interval, Job job) override;
    WallTime now() const override;
    Duration uptime() const override;

    // Runs every job due now, including those they post, without moving time. Returns the number run.
    std::size_t runUntilIdle();
    // Runs the first job due now, if any, and nothing after it: a test can stop between two steps
    // of a task. Returns whether one ran.
    bool runOne();
    // Waits up to `realTimeout` of real time until a job is due now (posted from another thread),
    // running nothing. Returns whether one is.
    bool waitForDue(std::chrono::milliseconds realTimeout);
    // Moves virtual time forward by `span`, running each job when its due time is reached.
    std::size_t advance(Duration span);
    // Runs due jobs until `done()` holds, waiting up to `realTimeout` of real time for posts from
    // other threads. Virtual time does not move. Returns whether `done()` held.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout);
    // Sets the wall clock as a user changing the system time would; uptime is not affected.
    void setNow(WallTime wall);
    // Jobs and armed timers not yet run.
    std::size_t pendingCount() const;

    static WallTime defaultWallStart();

private:
    struct Entry {
        Job job;                                         // a posted job, or
        std::shared_ptr<detail::ScheduledAction> timer;  // a timer
        Duration interval{};                             // > 0 for a repeating timer
    };
    using Key = std::pair<Duration, std::uint64_t>;  // due time, scheduling order

    void schedule(Duration due, Entry entry);
    std::size_t runDue(Duration until, std::size_t limit = SIZE_MAX);

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::map<Key, Entry> entries_;
    std::uint64_t nextSequence_ = 0;
    Duration uptime_{};
    WallTime wallStart_;
};

}  // namespace velora
