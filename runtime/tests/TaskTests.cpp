/*
 * Checks the life of a single task: values and errors through co_await, sleeping, yielding,
 * cancellation, work on another thread, and its release along with its executor. Most tests spawn
 * a coroutine on the fixture's ManualExecutor, where it does nothing until the test runs or
 * advances that executor. What happened is then read from the log or from locals the coroutine
 * captured by reference, which is why those are declared ahead of the spawn and the executor is
 * run before they go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/CurrentTask.h"
#include "runtime/ManualExecutor.h"
#include "runtime/ReplyBox.h"
#include "runtime/RunInBackground.h"
#include "runtime/Task.h"
#include "runtime/TaskHandle.h"

using namespace std::chrono_literals;

namespace velora {
namespace {

struct LoginRejected : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Task<int> add(int a, int b) {
    co_return a + b;
}

Task<int> failing(std::string reason) {
    // With this await first, the error is thrown after a nested task has already completed, not in
    // the coroutine's first stretch.
    co_await add(0, 0);
    throw LoginRejected(reason);
}

Task<std::string> describe(int value) {
    // For 21 this awaits 21 + 21 and the caller gets "value 42".
    int doubled = co_await add(value, value);
    co_return "value " + std::to_string(doubled);
}

class TaskTest : public ::testing::Test {
protected:
    ManualExecutor executor;
    std::vector<std::string> log;
};

TEST_F(TaskTest, AwaitedTasksReturnValuesAndRethrowErrorsInStraightLineCode) {
    TaskHandle handle = spawn(executor, [this]() -> Task<void> {
        log.push_back(co_await describe(21));
        try {
            co_await failing("account disabled");
            log.push_back("not reached");
        } catch (const LoginRejected& error) {
            log.push_back(std::string("caught ") + error.what());
        }
        log.push_back("sum " + std::to_string(co_await add(2, 3)));
    });
    EXPECT_TRUE(log.empty()) << "a spawned task starts after the current job";
    EXPECT_FALSE(handle.isFinished());

    executor.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"value 42", "caught account disabled", "sum 5"}));
    EXPECT_TRUE(handle.isFinished());
}

TEST_F(TaskTest, ErrorEndingASpawnedTaskIsDroppedAndTheTaskCountsAsFinished) {
    TaskHandle handle = spawn(executor, []() -> Task<void> { co_await failing("nobody listens"); });
    // The error must not come out of this call either, or the test would fail here.
    executor.runUntilIdle();
    EXPECT_TRUE(handle.isFinished());
    EXPECT_EQ(executor.pendingCount(), 0u);
}

TEST_F(TaskTest, SleepForWaitsOnVirtualTime) {
    bool woke = false;
    spawn(executor, [&]() -> Task<void> {
        co_await sleepFor(2s);
        // Compares the clock inside the task, so waking at any time other than 2 s leaves the flag
        // false.
        woke = executor.uptime() == 2s;
    });
    // Stops one millisecond short of the two seconds; the next advance lands exactly on them.
    executor.advance(1999ms);
    EXPECT_FALSE(woke);
    executor.advance(1ms);
    EXPECT_TRUE(woke);
}

TEST_F(TaskTest, CancellingWakesASleepingTaskWithCancellationErrorAtOnce) {
    bool cancelledWhileSleeping = false;
    bool cancelledBeforeSleeping = false;
    TaskHandle sleeper = spawn(executor, [&]() -> Task<void> {
        EXPECT_FALSE(isCancelled());
        try {
            co_await sleepFor(43'200s);
        } catch (const CancellationError&) {
            // Reads the flag inside the handler: catching the error does not make the task
            // uncancelled.
            cancelledWhileSleeping = isCancelled();
        }
        try {
            // The task is already cancelled here, so this sleep has to throw without waiting for
            // its second.
            co_await sleepFor(1s);
        } catch (const CancellationError&) {
            cancelledBeforeSleeping = true;
        }
    });
    executor.advance(10s);
    ASSERT_FALSE(sleeper.isFinished());

    sleeper.cancel();
    executor.runUntilIdle();

    EXPECT_TRUE(cancelledWhileSleeping);
    EXPECT_TRUE(cancelledBeforeSleeping);
    EXPECT_TRUE(sleeper.isFinished());
    EXPECT_EQ(executor.uptime(), 10s) << "no virtual time had to pass";
    EXPECT_EQ(executor.pendingCount(), 0u) << "the sleep's timers are gone";
}

TEST_F(TaskTest, CheckCancellationThrowsOnlyInACancelledTask) {
    EXPECT_FALSE(isCancelled());
    EXPECT_NO_THROW(checkCancellation()) << "outside any task";

    int steps = 0;
    TaskHandle handle = spawn(executor, [&]() -> Task<void> {
        for (;;) {
            // An exception is the only way out of this loop. Without the cancellation each turn
            // would queue another, and runUntilIdle would not return.
            checkCancellation();
            ++steps;
            co_await yieldNow();
        }
    });
    // Posting from within a posted job puts the cancel behind what is queued by then, so the loop
    // gets a turn first. With jobs run in posting order the sequence is step 1, outer job, step 2,
    // cancel, throw, which gives two steps; the bounds below leave one either way.
    executor.post([&] { executor.post([&] { handle.cancel(); }); });
    executor.runUntilIdle();
    EXPECT_TRUE(handle.isFinished());
    EXPECT_GE(steps, 1);
    EXPECT_LE(steps, 3);
}

TEST_F(TaskTest, YieldLetsJobsPostedEarlierRunFirst) {
    spawn(executor, [this]() -> Task<void> {
        // Queued before the task yields, so it has to run before the task resumes.
        executor.post([this] { log.push_back("posted"); });
        log.push_back("before yield");
        co_await yieldNow();
        log.push_back("after yield");
    });
    executor.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"before yield", "posted", "after yield"}));
}

TEST_F(TaskTest, RunInBackgroundWorksOffThreadAndResumesOnTheExecutorThread) {
    const auto executorThread = std::this_thread::get_id();
    std::thread::id workerThread;
    std::thread::id resumedOn;
    std::string failure;
    // Written by the task after it has resumed, and polled by runUntil below as its condition.
    bool done = false;
    spawn(executor, [&]() -> Task<void> {
        int value = co_await runInBackground([&] {
            workerThread = std::this_thread::get_id();
            return 7;
        });
        resumedOn = std::this_thread::get_id();
        EXPECT_EQ(value, 7);
        try {
            // The error is thrown on the worker, yet has to arrive at this co_await with its type
            // intact for the handler below to match.
            co_await runInBackground([]() -> void { throw LoginRejected("socket closed"); });
        } catch (const LoginRejected& error) {
            failure = error.what();
        }
        done = true;
    });
    // The limit is real time, since virtual time says nothing about another thread. The values
    // below mean something only once the task is done, hence the assertion that stops the test.
    ASSERT_TRUE(executor.runUntil([&] { return done; }, 5s));
    EXPECT_NE(workerThread, executorThread);
    EXPECT_EQ(resumedOn, executorThread);
    EXPECT_EQ(failure, "socket closed");
}

TEST_F(TaskTest, AwaitingOutsideASpawnedTaskIsRefused) {
    // A coroutine driven by hand has no executor to come back to.
    auto task = []() -> Task<void> { co_await sleepFor(1s); }();
    // The inner task is a parameter and not a capture: parameters live in the coroutine's frame,
    // while this temporary closure is gone before the first resume.
    Task<void> outer = [](Task<void> inner) -> Task<void> { co_await std::move(inner); }(std::move(task));
    outer.handle().resume();
    EXPECT_TRUE(outer.handle().done());
    // The refusal was thrown inside the coroutine and kept in its promise; taking the result
    // brings it out.
    EXPECT_THROW(outer.handle().promise().takeResult(), std::logic_error);
}

TEST_F(TaskTest, TaskSuspendedWhenItsExecutorGoesAwayIsReleased) {
    auto executorOwned = std::make_unique<ManualExecutor>();
    auto resource = std::make_shared<int>(1);
    std::weak_ptr<int> watch = resource;
    bool resumed = false;
    // The lambda is called here, so `held` moves into the coroutine's frame and becomes the only
    // owner of the int. The weak pointer therefore expires exactly when that frame is destroyed.
    spawn(*executorOwned, [](std::shared_ptr<int> held, bool& resumed) -> Task<void> {
        co_await sleepFor(1h);
        resumed = *held == 1;
    }(std::move(resource), resumed));
    executorOwned->runUntilIdle();
    // The task is now suspended in its sleep and its frame still holds the int.
    ASSERT_FALSE(watch.expired());

    executorOwned.reset();
    EXPECT_TRUE(watch.expired());
    // The frame was destroyed where it stood, without running the code after the sleep.
    EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace velora
