// A large subscription through the menu-bar controller: a sign-in from the login window and a
// start-up with saved credentials and a cached node list, each to the node list shown in the server
// menu. Prints the longest time the main thread was held in between (goal: under 100 ms), found by a
// probe thread that posts a job to the main executor and measures how long it waits to run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "VeloraClient/shell/tests/ShellRig.h"

namespace velora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class MainThreadProbe {
public:
    explicit MainThreadProbe(MainExecutor& executor) : thread_([this, &executor] { run(executor); }) {}
    ~MainThreadProbe() { finish(); }
    MainThreadProbe(const MainThreadProbe&) = delete;
    MainThreadProbe& operator=(const MainThreadProbe&) = delete;

    // Stops probing; the longest wait seen.
    Clock::duration finish() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        return longest_;
    }

private:
    void run(MainExecutor& executor) {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            const auto posted = Clock::now();
            auto answered = std::make_shared<bool>(false);
            executor.post([this, posted, answered] {
                std::lock_guard lock(mutex_);
                longest_ = std::max(longest_, Clock::now() - posted);
                *answered = true;
                changed_.notify_all();
            });
            changed_.wait(lock, [&] { return *answered || stopping_; });
            // A short pause, so that the executor also finds itself idle.
            changed_.wait_for(lock, 1ms, [&] { return stopping_; });
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    Clock::duration longest_{};
    std::thread thread_;
};

bool showsNodes(const ShellRig& rig, const MenuBarController& controller, std::size_t count) {
    // The flow over (its keychain writes included), the servers, the separator and the latency item.
    return !controller.locked() && !rig.velora->busy() && rig.velora->nodes().size() == count &&
           controller.serverMenu()->count() == count + 2;
}

// Per iteration a fresh rig serving `count` nodes; timed from the sign-in's start to the nodes in the
// menu: the login window's submission, or (with a saved login and its cached nodes) the start-up.
void timeToNodesShown(benchmark::State& state, bool atStartup) {
    const auto count = static_cast<int>(state.range(0));
    Clock::duration longest{};
    for (auto _ : state) {
        state.PauseTiming();
        auto rig = std::make_unique<ShellRig>();
        rig->acceptLogins(count);
        std::shared_ptr<MenuBarController> controller;
        if (atStartup) {
            rig->saveLogin("alice@example.com", true, count);
        } else {
            controller = rig->make();
            controller->start();
            rig->executor.runUntil([&] { return !controller->restoring(); }, 60s);
        }
        state.ResumeTiming();

        MainThreadProbe probe(rig->executor);
        if (atStartup) {
            controller = rig->make();
            controller->start();
        } else {
            controller->submitLogin("alice@example.com", "secret");
        }
        if (!rig->executor.runUntil([&] { return showsNodes(*rig, *controller, count); }, 300s)) {
            state.SkipWithError("the nodes never showed");
            break;
        }
        rig->executor.runUntilIdle();
        longest += probe.finish();

        state.PauseTiming();
        controller.reset();
        rig.reset();
        state.ResumeTiming();
    }
    state.counters["nodes"] = static_cast<double>(count);
    state.counters["main_thread_held_ms"] = benchmark::Counter(
        std::chrono::duration<double, std::milli>(longest).count(), benchmark::Counter::kAvgIterations);
}

void atTenAndEightyThousandNodes(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgName("nodes")->Arg(10'000)->Arg(80'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
}
BENCHMARK_CAPTURE(timeToNodesShown, SignIn, false)->Apply(atTenAndEightyThousandNodes);
BENCHMARK_CAPTURE(timeToNodesShown, StartupSignedIn, true)->Apply(atTenAndEightyThousandNodes);

}  // namespace
}  // namespace velora::testing
