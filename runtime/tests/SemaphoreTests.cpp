/*
 * Checks that a Semaphore hands out its slots first come, first served, and that a slot is tied to
 * the life of its Permit. Coroutines on a ManualExecutor acquire, sleep in virtual time and write
 * to a shared log, whose order shows who held a slot when.
 */
#include "runtime/Semaphore.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/CurrentTask.h"
#include "runtime/ManualExecutor.h"
#include "runtime/TaskHandle.h"

using namespace std::chrono_literals;

namespace velora {
namespace {

// Holds a slot for `hold` of virtual time, logging when it got it and when it let go.
Task<void> worker(Semaphore& slots, std::vector<std::string>& log, std::string name, Duration hold) {
    // The permit lives in the coroutine frame, so the slot returns when the worker ends or when
    // its frame is destroyed while suspended.
    auto permit = co_await slots.acquire();
    log.push_back(name + "+");
    co_await sleepFor(hold);
    log.push_back(name + "-");
}

TEST(Semaphore, WaitersGetSlotsInTheOrderTheyAsked) {
    ManualExecutor executor;
    Semaphore slots(2);
    std::vector<std::string> log;
    spawn(executor, worker(slots, log, "a", 3s));
    spawn(executor, worker(slots, log, "b", 1s));
    spawn(executor, worker(slots, log, "c", 1s));
    spawn(executor, worker(slots, log, "d", 1s));
    executor.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"a+", "b+"}));
    EXPECT_EQ(slots.available(), 0u);
    // With two slots, b ends at 1s and c, first in line, takes over; c ends at 2s and d follows.
    // By 3s both a and d are done.
    executor.advance(1s);
    EXPECT_EQ(log, (std::vector<std::string>{"a+", "b+", "b-", "c+"}));
    executor.advance(1s);
    EXPECT_EQ(log, (std::vector<std::string>{"a+", "b+", "b-", "c+", "c-", "d+"}));
    executor.advance(5s);
    EXPECT_EQ(slots.available(), 2u);
}

TEST(Semaphore, APermitReleasedOnAnotherThreadWakesTheNextWaiter) {
    ManualExecutor executor;
    Semaphore slots(1);
    std::unique_ptr<Semaphore::Permit> held;
    bool second = false;
    // Moves the permit to the heap so that it outlives the task that acquired it and can be
    // destroyed on another thread.
    spawn(executor, [&]() -> Task<void> { held = std::make_unique<Semaphore::Permit>(co_await slots.acquire()); });
    spawn(executor, [&]() -> Task<void> {
        auto permit = co_await slots.acquire();
        second = true;
    });
    executor.runUntilIdle();
    ASSERT_TRUE(held);
    EXPECT_FALSE(second);
    std::thread([&] { held.reset(); }).join();
    ASSERT_TRUE(executor.runUntil([&] { return second; }, 10s));
    EXPECT_EQ(slots.available(), 1u);
}

TEST(Semaphore, AWaiterReleasedWithItsExecutorGivesUpItsPlace) {
    Semaphore slots(1);
    auto executor = std::make_unique<ManualExecutor>();
    std::vector<std::string> log;
    spawn(*executor, worker(slots, log, "a", 1s));
    spawn(*executor, worker(slots, log, "b", 1s));
    executor->runUntilIdle();
    executor.reset();  // a holds the slot, b waits; both are released
    EXPECT_EQ(slots.available(), 1u);
    ManualExecutor next;
    // If b had kept its place in line, c would not get the only slot. A hold of 0s lets c finish
    // without advancing the clock.
    spawn(next, worker(slots, log, "c", 0s));
    next.runUntilIdle();
    // There is no "a-", because a's frame was destroyed in its sleep and never ran on.
    EXPECT_EQ(log, (std::vector<std::string>{"a+", "c+", "c-"}));
}

}  // namespace
}  // namespace velora
