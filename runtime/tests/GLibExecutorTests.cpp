/*
 * Exercises GLibExecutor on a real GLib loop and the real clock: job order, wake-ups from other
 * threads, timers, coroutines resumed from background work, and teardown. Most tests queue their
 * work first, then enter the loop through runWithDeadline and check what was recorded once a job
 * has called quit. Jobs capture the test's locals by reference, which works because the loop runs
 * inside the test's own stack frame.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/CurrentTask.h"
#include "runtime/GLibExecutor.h"
#include "runtime/RunInBackground.h"
#include "runtime/TaskHandle.h"

using namespace std::chrono_literals;

namespace velora {
namespace {

// Each test gets a context of its own, so nothing it leaves behind reaches another test.
class GLibExecutorTest : public ::testing::Test {
protected:
    GLibExecutorTest() : context(g_main_context_new()), executor(std::make_unique<GLibExecutor>(context)) {}
    ~GLibExecutorTest() override {
        // The executor goes first, while the fixture's own reference still keeps the context
        // valid.
        executor.reset();
        g_main_context_unref(context);
    }

    // Runs the loop until a job quits it; a hung test fails instead of blocking CI.
    void runWithDeadline() {
        bool timedOut = false;
        // The scoped timer is cancelled on return, so its closure cannot fire later and write to a
        // dead timedOut.
        ScopedTimer deadline = executor->after(5s, [&] {
            timedOut = true;
            executor->quit();
        });
        executor->run();
        EXPECT_FALSE(timedOut) << "the loop was not quit in time";
    }

    GMainContext* context;
    std::unique_ptr<GLibExecutor> executor;
    std::vector<std::string> log;
};

TEST_F(GLibExecutorTest, PostedJobsRunInOrderAfterTheCurrentOne) {
    executor->post([&] {
        log.push_back("first");
        // Queued while "second" is already waiting, so it has to run after it.
        executor->post([&] {
            log.push_back("posted by first");
            executor->quit();
        });
        log.push_back("first done");
    });
    executor->post([&] { log.push_back("second"); });
    runWithDeadline();
    EXPECT_EQ(log, (std::vector<std::string>{"first", "first done", "second", "posted by first"}));
}

TEST_F(GLibExecutorTest, PostFromAnotherThreadWakesTheSleepingLoop) {
    std::thread::id ranOn;
    std::thread poster([&] {
        std::this_thread::sleep_for(20ms);  // the loop is asleep in poll by now
        executor->post([&] {
            ranOn = std::this_thread::get_id();
            executor->quit();
        });
    });
    const auto started = std::chrono::steady_clock::now();
    runWithDeadline();
    poster.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // Well under the 5 s deadline, so a post that failed to wake the loop cannot pass by being
    // picked up when the deadline timer fires.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(GLibExecutorTest, TimersFireInDueOrderAndARepeatingOneCanCancelItself) {
    int ticks = 0;
    const auto started = executor->uptime();
    // Called by both the third tick and the 200 ms timer, as either may come last on a slow
    // machine. Normally the third tick comes at about 5 ms with one log entry at most, so the 200
    // ms job arms the quit. The extra 20 ms leaves time for an unwanted fourth tick to show.
    auto quitWhenDone = [&] {
        if (ticks >= 3 && log.size() >= 2) executor->after(20ms, [&] { executor->quit(); });
    };
    // Declared before it is assigned so that the lambda can capture it; the assignment is done
    // before the loop runs a tick.
    TimerHandle repeating;
    repeating = executor->every(1ms, 2ms, [&] {
        if (++ticks == 3) {
            repeating.cancel();
            quitWhenDone();
        }
    });
    // Armed latest-first, far enough apart that a busy machine cannot swap their due times.
    executor->after(200ms, [&] {
        log.push_back("200");
        quitWhenDone();
    });
    executor->after(10ms, [&] { log.push_back("10"); });
    TimerHandle cancelled = executor->after(20ms, [&] { log.push_back("cancelled"); });
    cancelled.cancel();

    runWithDeadline();
    EXPECT_EQ(log, (std::vector<std::string>{"10", "200"}));
    EXPECT_EQ(ticks, 3) << "no tick after the cancel, 20 ms later";
    EXPECT_FALSE(repeating.isActive());
    EXPECT_GE(executor->uptime() - started, 200ms);
}

TEST_F(GLibExecutorTest, RunInBackgroundResumesOnTheLoopThread) {
    const auto loopThread = std::this_thread::get_id();
    std::thread::id workedOn;
    std::thread::id resumedOn;
    spawn(*executor, [&]() -> Task<void> {
        std::string answer = co_await runInBackground([&] {
            workedOn = std::this_thread::get_id();
            return std::string("status 2");
        });
        resumedOn = std::this_thread::get_id();
        log.push_back(answer);
        co_await sleepFor(5ms);
        log.push_back("slept");
        executor->quit();
    });
    runWithDeadline();
    EXPECT_NE(workedOn, loopThread);
    EXPECT_EQ(resumedOn, loopThread);
    EXPECT_EQ(log, (std::vector<std::string>{"status 2", "slept"}));
}

TEST_F(GLibExecutorTest, DestroyedExecutorLeavesNothingInItsContext) {
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    bool ran = false;
    executor->post([&ran, captured] { ran = true; });
    executor->after(1ms, [&ran, captured] { ran = true; });
    ExecutorRef ref = executor->ref();
    // From here only the two queued closures own the int, so the watch expires only if the
    // executor releases both.
    captured.reset();

    executor.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(ref.post([&] { ran = true; }));
    // Waits past the 1 ms due time, then dispatches whatever is ready without blocking, so a
    // source left behind in the context would set ran.
    std::this_thread::sleep_for(5ms);
    while (g_main_context_iteration(context, FALSE)) {
    }
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velora
