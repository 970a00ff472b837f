/*
 * Exercises task groups on a ManualExecutor, whose virtual clock moves only when a test advances
 * it, so hour-long sleeps cost no real time. In the tests that spawn, a parent task opens a group
 * through withTaskGroup, whose body adds children and may collect them with next(). The children
 * and the parent write to the fixture's log or to captured locals, and the test checks the order
 * of those entries once the executor has run. Errors and cancellation are followed from child to
 * group to parent.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/CurrentTask.h"
#include "runtime/ManualExecutor.h"
#include "runtime/TaskGroup.h"
#include "runtime/TaskHandle.h"

using namespace std::chrono_literals;

namespace velora {
namespace {

struct ProbeFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A latency probe stand-in: answers `value` after `delay`, or fails when `value` is negative.
Task<int> probe(int value, Duration delay) {
    // The sleep comes before the check, so probe(-1, 1s) fails at virtual second 1 and not when it
    // is added.
    co_await sleepFor(delay);
    if (value < 0) throw ProbeFailed("probe " + std::to_string(value) + " failed");
    co_return value;
}

class TaskGroupTest : public ::testing::Test {
protected:
    ManualExecutor executor;
    std::vector<std::string> log;
};

TEST_F(TaskGroupTest, ChildrenRunConcurrentlyAndResultsComeInCompletionOrder) {
    std::vector<int> results;
    TaskHandle handle = spawn(executor, [&]() -> Task<void> {
        int count = co_await withTaskGroup<int>([&](TaskGroup<int>& group) -> Task<int> {
            group.add(probe(3, 3s));
            group.add(probe(1, 1s));
            group.add(probe(2, 2s));
            int received = 0;
            // The loop tests whether the optional holds something, not the number in it, so a
            // child's result of 0 would not end it. An empty optional means that no child is left.
            while (std::optional<int> result = co_await group.next()) {
                results.push_back(*result);
                // Dividing two durations gives a whole number, so a result of 2 received at 2 s is
                // logged as "2@2".
                log.push_back(std::to_string(*result) + "@" + std::to_string(executor.uptime() / 1s));
                ++received;
            }
            co_return received;
        });
        log.push_back("group returned " + std::to_string(count));
    });

    executor.advance(3s);
    EXPECT_TRUE(handle.isFinished());
    EXPECT_EQ(results, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(log, (std::vector<std::string>{"1@1", "2@2", "3@3", "group returned 3"}))
        << "three sleeps of 1, 2 and 3 seconds finish after 3 seconds in all";
}

TEST_F(TaskGroupTest, FirstErrorCancelsTheOthersAwaitsThemAndIsRethrown) {
    // A named local, because the coroutines reach the log through the `this` captured in the
    // closure, which must therefore outlive them.
    auto sibling = [this](std::string name, Duration delay) -> Task<void> {
        try {
            co_await sleepFor(delay);
            log.push_back(name + " finished");
        } catch (const CancellationError&) {
            log.push_back(name + " cancelled@" + std::to_string(executor.uptime() / 1s));
            // Rethrown so that the child ends as cancelled rather than as one that returned
            // normally.
            throw;
        }
    };
    std::string caught;
    TaskHandle handle = spawn(executor, [&]() -> Task<void> {
        try {
            co_await withTaskGroup<void>([&](TaskGroup<void>& group) -> Task<void> {
                group.add(sibling("slow", 10s));
                // Wraps the int probe in a void task to fit this group, and is passed uncalled:
                // add takes a callable as well as a task.
                group.add([]() -> Task<void> { co_await probe(-1, 1s); });
                group.add(sibling("slower", 20s));
                while (co_await group.next()) log.push_back("a child succeeded");
            });
        } catch (const ProbeFailed& error) {
            caught = error.what();
            log.push_back("error left the group");
        }
    });

    // One second is enough although the siblings sleep for 10 and 20: the failure at second 1 has
    // to wake them.
    executor.advance(1s);
    EXPECT_TRUE(handle.isFinished());
    EXPECT_EQ(caught, "probe -1 failed");
    // Both cancellations stand before the last entry, so the group waited for its children before
    // it let the error out.
    EXPECT_EQ(log, (std::vector<std::string>{"slow cancelled@1", "slower cancelled@1", "error left the group"}));
    EXPECT_EQ(executor.pendingCount(), 0u);
}

TEST_F(TaskGroupTest, CancellingTheParentCancelsEveryChild) {
    int cancelledChildren = 0;
    auto child = [&]() -> Task<void> {
        try {
            co_await sleepFor(1h);
        } catch (const CancellationError&) {
            ++cancelledChildren;
            throw;
        }
    };
    bool parentSawCancellation = false;
    TaskHandle handle = spawn(executor, [&]() -> Task<void> {
        try {
            co_await withTaskGroup<void>([&](TaskGroup<void>& group) -> Task<void> {
                group.add(child);
                group.add(child);
                // The children carry no values; the loop only keeps the body waiting for them.
                while (co_await group.next()) {
                }
            });
        } catch (const CancellationError&) {
            parentSawCancellation = true;
        }
    });
    // Lets both children reach their sleep, so that the cancellation arrives inside their try
    // blocks.
    executor.advance(1s);
    handle.cancel();
    // The cancelled tasks end in jobs of the executor, without the hour having to pass.
    executor.runUntilIdle();

    EXPECT_EQ(cancelledChildren, 2);
    EXPECT_TRUE(parentSawCancellation);
    EXPECT_TRUE(handle.isFinished());
}

TEST_F(TaskGroupTest, BodyReturningEarlyStillWaitsForTheRemainingChildren) {
    TaskHandle handle = spawn(executor, [&]() -> Task<void> {
        co_await withTaskGroup<int>([&](TaskGroup<int>& group) -> Task<void> {
            group.add([&]() -> Task<int> {
                co_await sleepFor(5s);
                log.push_back("child done");
                co_return 0;
            });
            // Returns without calling next(), so any waiting is done by withTaskGroup itself.
            co_return;
        });
        log.push_back("group done");
    });
    executor.advance(4s);
    // At 4 s the child still has one second to sleep, so the parent must be held in the group; at
    // 5 s both entries follow, child first.
    EXPECT_FALSE(handle.isFinished());
    executor.advance(1s);
    EXPECT_EQ(log, (std::vector<std::string>{"child done", "group done"}));
}

TEST_F(TaskGroupTest, AddingOutsideATaskIsRefused) {
    TaskGroup<int> group;
    EXPECT_THROW(group.add(probe(1, 1s)), std::logic_error);
    // The refused child must not stay behind in the group.
    EXPECT_TRUE(group.isEmpty());
}

}  // namespace
}  // namespace velora
