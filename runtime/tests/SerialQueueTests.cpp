/*
 * Checks that a SerialQueue runs its jobs one at a time, in order, on a thread of its own, and how
 * it behaves with timers and at its end. Jobs enter through async, sync, asyncAfter and every;
 * sync also serves the tests as a barrier, since it returns only after the jobs queued before it.
 * Destroying the queue runs the backlog, while close drops it. Promises and futures fix the order
 * between the test thread and the queue where timing alone would not.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/SerialQueue.h"

using namespace std::chrono_literals;

namespace velora {
namespace {

// Waits for a value set on the queue, with a deadline so a broken queue fails instead of hanging.
template <class T>
T await(std::future<T>& future) {
    // Throws because GoogleTest's ASSERT macros only work in functions that return void; the
    // exception fails the calling test.
    if (future.wait_for(5s) != std::future_status::ready) throw std::runtime_error("queue did not answer in time");
    return future.get();
}

TEST(SerialQueueTest, RunsJobsInOrderOnOneThreadOfItsOwn) {
    SerialQueue queue("com.tesmora.test.fifo");
    EXPECT_EQ(queue.label(), "com.tesmora.test.fifo");
    EXPECT_FALSE(queue.isCurrent());

    // These need no lock: only the queue's thread touches them until the sync below has returned.
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    bool current = true;
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            current = current && queue.isCurrent();
        });
    }
    queue.sync([] {});

    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), 100);
    EXPECT_TRUE(current);
}

TEST(SerialQueueTest, SyncReturnsTheValueOrRethrowsTheJobsException) {
    SerialQueue queue("com.tesmora.test.sync");
    EXPECT_EQ(queue.sync([] { return std::string("value"); }), "value");

    int counter = 0;
    // The explicit int& return type makes the job yield a reference, and the equal addresses show
    // that sync passes it on without a copy.
    int& same = queue.sync([&counter]() -> int& { return counter; });
    EXPECT_EQ(&same, &counter);

    EXPECT_THROW(queue.sync([]() -> int { throw std::out_of_range("from the queue"); }), std::out_of_range);
    EXPECT_EQ(queue.sync([] { return 1; }), 1) << "the queue keeps serving after a job threw";
}

TEST(SerialQueueTest, SyncFromItsOwnQueueIsRefusedInsteadOfDeadlocking) {
    SerialQueue queue("com.tesmora.test.reentrant");
    // The inner sync runs on the queue's own thread, where it would wait for a job that can't
    // start until the current one ends. It throws a logic_error naming the queue instead.
    std::string refusal = queue.sync([&] {
        try {
            queue.sync([] {});
        } catch (const std::logic_error& error) {
            return std::string(error.what());
        }
        return std::string("not refused");
    });
    EXPECT_NE(refusal.find("com.tesmora.test.reentrant"), std::string::npos) << refusal;

    SerialQueue other("com.tesmora.test.other");
    EXPECT_EQ(queue.sync([&] { return other.sync([] { return 5; }); }), 5) << "another queue may be waited for";
}

TEST(SerialQueueTest, DelayedJobsRunInOrderOfDueTimeAndCancelledOnesNever) {
    SerialQueue queue("com.tesmora.test.after");
    std::mutex mutex;
    std::vector<std::string> order;
    auto note = [&](std::string name) {
        return [&, name] {
            std::lock_guard lock(mutex);
            order.push_back(name);
        };
    };
    std::promise<void> done;
    auto finished = done.get_future();
    // Armed latest-first, far enough apart that a busy machine cannot swap their due times.
    queue.asyncAfter(400ms, [&] { done.set_value(); });
    queue.asyncAfter(200ms, note("200"));
    TimerHandle cancelled = queue.asyncAfter(100ms, note("cancelled"));
    queue.asyncAfter(10ms, note("10"));
    queue.async(note("now"));
    // Cancelled well before its 100ms are up, so "cancelled" must be missing from the order.
    cancelled.cancel();

    await(finished);
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"now", "10", "200"}));
}

TEST(SerialQueueTest, RepeatingTimerCancelledFromItsOwnJobStopsForGood) {
    SerialQueue queue("com.tesmora.test.every");
    std::atomic<int> ticks = 0;
    std::promise<void> third;
    auto reachedThird = third.get_future();
    // Declared apart from its assignment so that the job can capture it and cancel its own timer.
    TimerHandle handle;
    handle = queue.every(1ms, 2ms, [&] {
        if (++ticks == 3) {
            handle.cancel();
            third.set_value();
        }
    });

    await(reachedThird);
    // At one tick every 2ms this leaves room for about fifteen more, so a timer that was still
    // running would push ticks past 3. The sync then waits out any job in progress.
    std::this_thread::sleep_for(30ms);
    queue.sync([] {});
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(handle.isActive());
}

TEST(SerialQueueTest, DestructionRunsQueuedJobsDropsPendingTimersAndJoins) {
    std::vector<int> ran;
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> timerCapture = captured;
    {
        SerialQueue queue("com.tesmora.test.drain");
        // Keeps the thread busy so that the ten jobs below are still waiting when the destructor
        // begins.
        queue.async([] { std::this_thread::sleep_for(20ms); });
        for (int i = 0; i < 10; ++i) queue.async([&ran, i] { ran.push_back(i); });
        queue.asyncAfter(1h, [&ran, captured] { ran.push_back(-1); });
        // The timer's job is now the only owner, so timerCapture expires only if the pending job
        // is destroyed, not merely skipped.
        captured.reset();
    }
    // Reading ran without a lock relies on the destructor having joined the thread. A -1 in it
    // would mean that the one-hour timer had fired.
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(timerCapture.expired());
}

TEST(SerialQueueTest, QueueDestroyedFromItsOwnJobFinishesItsBacklog) {
    auto queue = std::make_unique<SerialQueue>("com.tesmora.test.self");
    std::promise<void> backlogDone;
    auto finished = backlogDone.get_future();
    std::promise<void> posted;
    // Holds the queue until both jobs below are posted; otherwise the reset could destroy the
    // queue while the test is still posting to it.
    queue->async([gate = posted.get_future().share()] { gate.wait(); });
    // Posting goes through a raw pointer because the unique_ptr itself is reset on the queue's
    // thread.
    SerialQueue* raw = queue.get();
    raw->async([&queue] { queue.reset(); });
    raw->async([&backlogDone] { backlogDone.set_value(); });
    posted.set_value();
    await(finished);
    // The reset ran on the same thread before the job that set the promise, so once finished is
    // ready the pointer is already null.
    EXPECT_EQ(queue, nullptr);
}

TEST(SerialQueueTest, CloseDropsWaitingJobsAndLetsTheRunningOneFinishWithoutWaitingForIt) {
    SerialQueue queue("com.tesmora.test.close");
    std::promise<void> running;
    std::promise<void> release;
    std::promise<void> finished;
    std::atomic<int> ran = 0;
    // The first job occupies the queue until release is set. Sharing the future keeps the lambda
    // copyable, which a plain std::future would not.
    queue.async([&, gate = release.get_future().share()] {
        running.set_value();
        gate.wait();
        finished.set_value();
    });
    for (int i = 0; i < 10; ++i) queue.async([&ran] { ++ran; });
    auto started = running.get_future();
    // Makes sure the first job is running and not just waiting, since close would drop a waiting
    // one.
    await(started);

    queue.close();  // returns while the first job still runs
    queue.async([&ran] { ++ran; });
    EXPECT_THROW(queue.sync([] { return 1; }), std::future_error) << "a dropped sync job leaves no caller waiting";
    release.set_value();
    auto done = finished.get_future();
    await(done);
    // Neither the ten jobs waiting at close nor the one posted after it has run.
    EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace velora
