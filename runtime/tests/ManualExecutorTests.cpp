/*
 * Pins down the scheduling rules of ManualExecutor, whose clock moves when a test advances it
 * rather than with real time. Tests queue jobs and timers, drive them with runUntilIdle, advance,
 * runUntil or runOne, and compare a log of names and virtual instants. Since jobs run on the
 * test's thread inside those calls, most tests need no synchronisation; the ones with a second
 * thread join it before the test ends. The last tests cover rejected arguments and an ExecutorRef
 * that outlives its executor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ManualExecutor.h"

using namespace std::chrono_literals;

namespace velora {
namespace {

class ManualExecutorTest : public ::testing::Test {
protected:
    // Records which job ran, and at which virtual instant.
    MainExecutor::Job note(std::string name) {
        // The name is captured by value because the job outlives this call, and the uptime is read
        // when the job runs. Dividing by 1ms gives a plain count: a job run at 100 ms logs
        // "a@100".
        return [this, name] { log.push_back(name + "@" + std::to_string(executor.uptime() / 1ms)); };
    }

    ManualExecutor executor;
    std::vector<std::string> log;
};

TEST_F(ManualExecutorTest, PostedJobsRunInOrderAndAfterTheCurrentJob) {
    executor.post([this] {
        log.push_back("first");
        executor.post(note("posted by first"));
        log.push_back("first done");
    });
    executor.post(note("second"));
    EXPECT_TRUE(log.empty()) << "nothing runs inside post";

    // The count includes the job posted during the run: "first", "second" and "posted by first"
    // make 3.
    EXPECT_EQ(executor.runUntilIdle(), 3u);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "first done", "second@0", "posted by first@0"}));
    EXPECT_EQ(executor.pendingCount(), 0u);
}

TEST_F(ManualExecutorTest, JobsDueAtTheSameInstantRunInTheOrderTheyWereScheduled) {
    executor.post(note("post before"));
    // Timer B was scheduled for 1000 ms before A ran, so it precedes both jobs A adds at that
    // instant. Posts and zero timers share one order, which is why "zero timer" lands between the
    // two posts.
    executor.after(1s, [this] {
        log.push_back("timer A@" + std::to_string(executor.uptime() / 1ms));
        executor.post(note("posted by A"));
        executor.after(0s, note("zero timer from A"));
    });
    executor.after(1s, note("timer B"));
    executor.after(0s, note("zero timer"));
    executor.post(note("post after"));

    executor.advance(1s);

    EXPECT_EQ(log, (std::vector<std::string>{"post before@0", "zero timer@0", "post after@0", "timer A@1000",
                                             "timer B@1000", "posted by A@1000", "zero timer from A@1000"}));
}

TEST_F(ManualExecutorTest, TimersRunAtTheirDueTimeWhateverTheOrderTheyWereArmedIn) {
    executor.after(300ms, note("c"));
    executor.after(100ms, note("a"));
    executor.after(200ms, note("b"));
    // One millisecond beyond the advance below, so it is the single job still pending at the end.
    executor.after(301ms, note("late"));

    executor.advance(300ms);

    EXPECT_EQ(log, (std::vector<std::string>{"a@100", "b@200", "c@300"}));
    EXPECT_EQ(executor.uptime(), 300ms);
    EXPECT_EQ(executor.pendingCount(), 1u);
}

TEST_F(ManualExecutorTest, HalfDayTimerFiresExactlyAtItsDueTimeWithoutRealWaiting) {
    const auto started = std::chrono::steady_clock::now();
    const WallTime wallStart = executor.now();
    int fired = 0;
    executor.after(43'200s, [&] { ++fired; });

    // Stops one nanosecond short, so the next step shows that a timer fires when the clock reaches
    // its due time exactly.
    executor.advance(43'200s - 1ns);
    EXPECT_EQ(fired, 0);
    executor.advance(1ns);
    EXPECT_EQ(fired, 1);

    EXPECT_EQ(executor.uptime(), 43'200s);
    EXPECT_EQ(executor.now() - wallStart, 43'200s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(ManualExecutorTest, RepeatingTimerTicksAtEachIntervalAndCanCancelItselfFromItsOwnJob) {
    int ticks = 0;
    TimerHandle handle;
    // Due at 2, 4, 6 s and so on. Advancing to 5 s gives two ticks; the next 100 s would hold many
    // more, but the tick at 6 s cancels the timer and leaves nothing pending.
    handle = executor.every(2s, 2s, [&] {
        ++ticks;
        log.push_back(std::to_string(executor.uptime() / 1s));
        if (ticks == 3) handle.cancel();
    });

    executor.advance(5s);
    EXPECT_EQ(ticks, 2);
    EXPECT_TRUE(handle.isActive());

    executor.advance(100s);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(handle.isActive());
    EXPECT_EQ(log, (std::vector<std::string>{"2", "4", "6"}));
    EXPECT_EQ(executor.pendingCount(), 0u);
}

TEST_F(ManualExecutorTest, CancelledTimerNeverRunsAndReleasesWhatItCapturedAtOnce) {
    auto captured = std::make_shared<int>(7);
    std::weak_ptr<int> watch = captured;
    bool ran = false;
    TimerHandle handle = executor.after(43'200s, [&ran, captured] { ran = *captured == 7; });
    captured.reset();
    // Shows that the armed timer owns the int, without which the expiry after the cancel would
    // prove nothing.
    ASSERT_FALSE(watch.expired());

    handle.cancel();
    EXPECT_TRUE(watch.expired());
    handle.cancel();  // a second cancel is harmless

    executor.advance(50'000s);
    EXPECT_FALSE(ran);
}

TEST_F(ManualExecutorTest, ScopedTimerCancelsWhenItsOwnerGoesAway) {
    int fired = 0;
    {
        ScopedTimer owned = executor.after(1s, [&] { ++fired; });
        executor.advance(500ms);
    }
    // Armed at 500 ms, so due at 1500 ms. The advance to 2500 ms passes that and the 1000 ms at
    // which the first timer was due; a total of 11 would mean the cancelled one had run too.
    ScopedTimer kept = executor.after(1s, [&] { fired += 10; });
    executor.advance(2s);
    EXPECT_EQ(fired, 10);
}

TEST_F(ManualExecutorTest, RunUntilPicksUpJobsPostedFromOtherThreads) {
    std::atomic<int> delivered = 0;
    // The thread only posts; the increments happen on the test's thread, inside runUntil. The
    // worker holds its own copy of the ref.
    std::thread worker([ref = executor.ref(), &delivered] {
        for (int i = 0; i < 3; ++i) ref.post([&delivered] { ++delivered; });
    });
    EXPECT_TRUE(executor.runUntil([&] { return delivered == 3; }, 5s));
    worker.join();
    EXPECT_EQ(executor.uptime(), 0ns) << "waiting for other threads does not move virtual time";

    // With a condition that never holds, the call has to give up at its limit and report false.
    EXPECT_FALSE(executor.runUntil([] { return false; }, 20ms));
}

TEST_F(ManualExecutorTest, OneJobAtATimeAndAWaitThatRunsNothing) {
    executor.post(note("first"));
    executor.post(note("second"));
    auto cancelled = executor.after(0ms, note("cancelled"));
    cancelled.cancel();
    auto later = executor.after(5ms, note("later"));

    EXPECT_TRUE(executor.runOne());
    EXPECT_EQ(log, (std::vector<std::string>{"first@0"}));
    EXPECT_TRUE(executor.runOne());
    EXPECT_FALSE(executor.runOne()) << "a cancelled timer is no job, and a later one is not due";
    EXPECT_EQ(log, (std::vector<std::string>{"first@0", "second@0"}));

    // A post from another thread wakes the wait, which leaves the job to the test.
    std::thread poster([this] { executor.post(note("from a worker")); });
    EXPECT_TRUE(executor.waitForDue(10s));
    poster.join();
    // Still two entries: the wait reported the job as due but did not run it. The join above comes
    // first so that the poster has finished with the executor.
    EXPECT_EQ(log.size(), 2u);
    EXPECT_TRUE(executor.runOne());
    EXPECT_EQ(log.back(), "from a worker@0");
    // Virtual time has stayed at 0 throughout, however long the real wait for the poster took.
    EXPECT_FALSE(executor.waitForDue(0ms)) << "the timer 5 ms on is not due";
}

TEST_F(ManualExecutorTest, WallClockCanJumpWhileUptimeStaysMonotonic) {
    executor.advance(10s);
    // A jump one day back. Uptime must ignore it, while the wall clock carries on from the new
    // value, as the extra second shows.
    const WallTime jumped = executor.now() - std::chrono::hours(24);
    executor.setNow(jumped);
    EXPECT_EQ(executor.now(), jumped);
    EXPECT_EQ(executor.uptime(), 10s);
    executor.advance(1s);
    EXPECT_EQ(executor.now(), jumped + 1s);
}

TEST(ManualExecutorRejects, NegativeAdvanceAndZeroInterval) {
    ManualExecutor executor;
    EXPECT_THROW(executor.advance(-1ns), std::invalid_argument);
    // A zero interval would keep the timer due at the same instant, so time could not move past
    // it.
    EXPECT_THROW(executor.every(1s, 0s, [] {}), std::invalid_argument);
}

TEST(ExecutorRefTest, PostsAfterTheExecutorIsGoneAreDroppedAndReleased) {
    auto executor = std::make_unique<ManualExecutor>();
    ExecutorRef ref = executor->ref();
    bool ran = false;
    EXPECT_TRUE(ref.post([&] { ran = true; }));
    EXPECT_TRUE(ref.isAlive());
    executor->runUntilIdle();
    EXPECT_TRUE(ran);

    auto captured = std::make_shared<int>(1);
    std::weak_ptr<int> watch = captured;
    // Queued but never run, so after the reset below this closure is the int's only owner until
    // the executor is destroyed.
    ref.post([captured] {});
    captured.reset();
    executor.reset();

    EXPECT_TRUE(watch.expired()) << "jobs that never ran are released with the executor";
    EXPECT_FALSE(ref.isAlive());
    // This job would turn ran back to false, so the check after it shows that the rejected job was
    // not run either.
    EXPECT_FALSE(ref.post([&] { ran = false; }));
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace velora
