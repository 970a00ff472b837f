/*
 * Posts and timers share one map ordered by due time and then by scheduling number, and a single
 * loop, runDue, takes entries from its front. The public run methods choose how far that loop may
 * go: up to the present, one job, or a later target. The mutex covers the map and the clocks but
 * is released while a job runs, so jobs can schedule more work. Adding an entry signals a
 * condition variable for callers waiting in real time.
 */
#include "runtime/ManualExecutor.h"

#include <algorithm>
#include <stdexcept>

namespace velora {

ManualExecutor::ManualExecutor(WallTime wallStart) : wallStart_(wallStart) {}

ManualExecutor::~ManualExecutor() {
    closeReferences();
    std::map<Key, Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(entries_);
    }
    // Timers are cancelled, not just dropped, since their handles share the state and may outlive
    // this object. The lock is already released here.
    for (auto& [key, entry] : dropped) {
        if (entry.timer) entry.timer->cancel();
    }
}

WallTime ManualExecutor::defaultWallStart() {
    // A fixed, recognisable instant keeps tests independent of the machine's clock.
    return WallTime(std::chrono::seconds(1'800'000'000));
}

void ManualExecutor::post(Job job) {
    std::lock_guard lock(mutex_);
    entries_.emplace(Key{uptime_, nextSequence_++}, Entry{std::move(job), nullptr, {}});
    posted_.notify_all();
}

TimerHandle ManualExecutor::after(Duration delay, Job job) {
    auto timer = std::make_shared<detail::ScheduledAction>(std::move(job), false);
    std::lock_guard lock(mutex_);
    // A negative delay counts as zero, so nothing is scheduled in the virtual past.
    schedule(uptime_ + std::max(delay, Duration::zero()), Entry{nullptr, timer, {}});
    return TimerHandle(timer);
}

TimerHandle ManualExecutor::every(Duration first, Duration interval, Job job) {
    if (interval <= Duration::zero()) throw std::invalid_argument("repeating timer needs a positive interval");
    auto timer = std::make_shared<detail::ScheduledAction>(std::move(job), true);
    std::lock_guard lock(mutex_);
    schedule(uptime_ + std::max(first, Duration::zero()), Entry{nullptr, timer, interval});
    return TimerHandle(timer);
}

void ManualExecutor::schedule(Duration due, Entry entry) {
    entries_.emplace(Key{due, nextSequence_++}, std::move(entry));
    posted_.notify_all();
}

WallTime ManualExecutor::now() const {
    std::lock_guard lock(mutex_);
    return wallStart_ + std::chrono::duration_cast<WallTime::duration>(uptime_);
}

Duration ManualExecutor::uptime() const {
    std::lock_guard lock(mutex_);
    return uptime_;
}

void ManualExecutor::setNow(WallTime wall) {
    std::lock_guard lock(mutex_);
    // The start shifts back by the elapsed uptime: at uptime 10 s, setting 100 s stores 90 s, and
    // 5 s later now() gives 105 s.
    wallStart_ = wall - std::chrono::duration_cast<WallTime::duration>(uptime_);
}

std::size_t ManualExecutor::pendingCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [key, entry] : entries_) {
        // Cancelled timers stay in the map until the loop reaches their due time, so they are left
        // out of the count.
        if (!entry.timer || entry.timer->isActive()) ++count;
    }
    return count;
}

std::size_t ManualExecutor::runDue(Duration until, std::size_t limit) {
    std::size_t ran = 0;
    while (ran < limit) {
        Duration due;
        Entry entry;
        {
            std::lock_guard lock(mutex_);
            // The front is read afresh each round, so work added by a job runs in this same call
            // if it is due by `until`.
            auto first = entries_.begin();
            if (first == entries_.end() || first->first.first > until) break;
            due = first->first.first;
            entry = std::move(first->second);
            entries_.erase(first);
            if (due > uptime_) uptime_ = due;
        }
        if (entry.timer) {
            if (!entry.timer->isActive()) continue;
            // With a first delay and interval of 3 s, advance(10 s) from zero fires at 3, 6 and 9
            // s and returns 3.
            bool again = entry.timer->fire();
            if (again) {
                std::lock_guard lock(mutex_);
                schedule(due + entry.interval, Entry{nullptr, entry.timer, entry.interval});
            }
        } else {
            entry.job();
        }
        ++ran;
    }
    return ran;
}

std::size_t ManualExecutor::runUntilIdle() {
    return runDue(uptime());
}

bool ManualExecutor::runOne() {
    return runDue(uptime(), 1) == 1;
}

bool ManualExecutor::waitForDue(std::chrono::milliseconds realTimeout) {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, realTimeout,
                            [&] { return !entries_.empty() && entries_.begin()->first.first <= uptime_; });
}

std::size_t ManualExecutor::advance(Duration span) {
    if (span < Duration::zero()) throw std::invalid_argument("virtual time cannot move backwards");
    Duration target = uptime() + span;
    std::size_t ran = runDue(target);
    std::lock_guard lock(mutex_);
    // Covers the stretch after the last job, such as 9 s to 10 s, and leaves the clock alone if a
    // job has already moved it further.
    if (uptime_ < target) uptime_ = target;
    return ran;
}

bool ManualExecutor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout) {
    // One deadline serves the whole call, so a new post does not restart the time-out.
    auto deadline = std::chrono::steady_clock::now() + realTimeout;
    for (;;) {
        runUntilIdle();
        if (done()) return true;
        std::unique_lock lock(mutex_);
        bool ready = posted_.wait_until(lock, deadline,
                                        [&] { return !entries_.empty() && entries_.begin()->first.first <= uptime_; });
        if (!ready) return done();
    }
}

}  // namespace velora
