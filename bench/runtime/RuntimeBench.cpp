// What the main-thread machinery costs per operation: every hop of a task and every posted job
// pays these figures.
#include <benchmark/benchmark.h>

#include "runtime/CurrentTask.h"
#include "runtime/GLibExecutor.h"
#include "runtime/ManualExecutor.h"
#include "runtime/ReplyBox.h"
#include "runtime/Task.h"
#include "runtime/TaskHandle.h"

namespace velora {
namespace {

// One job posted and run on the virtual-time executor the tests use.
void BM_ManualExecutorPostAndRun(benchmark::State& state) {
    ManualExecutor executor;
    std::int64_t ran = 0;
    for (auto _ : state) {
        executor.post([&ran] { ++ran; });
        executor.runUntilIdle();
    }
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ManualExecutorPostAndRun);

// One job posted and dispatched by the application's GLib main loop.
void BM_GLibExecutorPostAndRun(benchmark::State& state) {
    GLibExecutor executor;
    std::int64_t ran = 0;
    for (auto _ : state) {
        executor.post([&ran] { ++ran; });
        executor.iterate(false);
    }
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GLibExecutorPostAndRun);

// A task suspends and is resumed by the GLib main loop: one await/resume round trip.
void BM_GLibTaskAwaitResumeRoundTrip(benchmark::State& state) {
    GLibExecutor executor;
    spawn(executor, [&]() -> Task<void> {
        for (auto _ : state) co_await yieldNow();
        executor.quit();
    });
    executor.run();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GLibTaskAwaitResumeRoundTrip);

// A reply answered right away and awaited by a task on the GLib main loop.
void BM_GLibReplyBoxRoundTrip(benchmark::State& state) {
    GLibExecutor executor;
    spawn(executor, [&]() -> Task<void> {
        for (auto _ : state) {
            ReplyBox<int> box;
            executor.post([box] { box.finish(1); });
            benchmark::DoNotOptimize(co_await box);
        }
        executor.quit();
    });
    executor.run();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GLibReplyBoxRoundTrip);

Task<int> immediate(int value) {
    co_return value;
}

// Awaiting a task that finishes without suspending: the cost of the coroutine call itself.
void BM_AwaitFinishedChildTask(benchmark::State& state) {
    ManualExecutor executor;
    spawn(executor, [&]() -> Task<void> {
        int sum = 0;
        for (auto _ : state) sum += co_await immediate(1);
        benchmark::DoNotOptimize(sum);
    });
    executor.runUntilIdle();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AwaitFinishedChildTask);

}  // namespace
}  // namespace velora

BENCHMARK_MAIN();
