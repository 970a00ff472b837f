/*
 * Checks what closing a pool does to running, queued and late jobs, using promises to hold its
 * single worker at a known point.
 */
#include "runtime/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

using namespace std::chrono_literals;

namespace velora {
namespace {

TEST(WorkerPoolTest, CloseDropsQueuedJobsAndLeavesRunningOnesToFinishOnTheirOwn) {
    WorkerPool pool(1);
    std::promise<void> running;
    std::promise<void> release;
    std::promise<void> finished;
    std::atomic<int> ran = 0;
    pool.submit([&, gate = release.get_future().share()] {
        running.set_value();
        gate.wait();
        finished.set_value();
    });
    // The only worker waits at the gate, so these ten stay queued.
    for (int i = 0; i < 10; ++i) pool.submit([&ran] { ++ran; });
    // Closing before the first job has started could drop it too, and `finished` would never be
    // set.
    ASSERT_EQ(running.get_future().wait_for(10s), std::future_status::ready);

    pool.close();  // returns while the first job still runs
    pool.submit([&ran] { ++ran; });
    release.set_value();
    EXPECT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace velora
