// The status menu's refresh with many servers as a tray host sees it: the controller's snapshot and
// patch of the menu, the dbusmenu export's update, and the host's GetLayout of the whole menu.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VeloraClient/shell/tests/ShellRig.h"
#include "bench/shell/BenchDesktop.h"
#include "platform/statusitem/SniStatusBar.h"
#include "platform/statusitem/testing/ExportedItem.h"

namespace velora::testing {
namespace {

using namespace std::chrono_literals;
using statusitem::testing::exportedMenu;
using statusitem::testing::SniTestHost;

std::vector<std::string> links(int count, const std::string& port) {
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) {
        result.push_back("vless://0b4a1c5e-8c1d-4c5a-9f61-2a7a1d9c2b7" + std::to_string(i % 10) + "@n" +
                         std::to_string(i) + ".nodes.example:" + port + "?security=tls&type=tcp#n" + std::to_string(i));
    }
    return result;
}

// A signed-in controller over the StatusNotifierItem back-end, its item registered with the host.
struct ExportedController {
    TrayDesktop& desktop = benchDesktop();  // first: everything below connects to its bus
    ShellRig rig;
    std::shared_ptr<MenuBarController> controller;
    std::string service;

    ExportedController() {
        const int registrations = desktop.host().registrations();
        statusitem::StatusBar::replaceSystem(statusitem::makeSniStatusBar());
        controller = rig.make();
        rig.velora->restoreLoginResponse(toBytes(R"({"status":1,"level":2,"name":"alice"})"));
        rig.executor.runUntilIdle();
        if (SniTestHost::runUntil([&] { return desktop.host().registrations() > registrations; }, 10s)) {
            service = desktop.host().registeredItems().back();
        }
    }

    // Per iteration: `prepare` untimed, then `change` and the refresh it posted, then the host
    // reading the whole menu back. Prints the controller's part as "refresh_ms".
    void time(benchmark::State& state, const std::function<void(std::size_t round)>& prepare,
              const std::function<void()>& change) {
        using Clock = std::chrono::steady_clock;
        const auto expected = static_cast<std::size_t>(state.range(0)) + 2;  // servers, separator, latency item
        double refreshSeconds = 0;
        std::size_t round = 0;
        for (auto _ : state) {
            prepare(round++);
            const auto start = Clock::now();
            change();
            rig.executor.runUntilIdle();
            const auto refreshed = Clock::now();
            const auto menu = exportedMenu(desktop.host(), service);
            const auto end = Clock::now();
            state.SetIterationTime(std::chrono::duration<double>(end - start).count());
            refreshSeconds += std::chrono::duration<double>(refreshed - start).count();
            if (menu.size() <= 7 || menu[7].children.size() != expected)
                state.SkipWithError("the layout lacks servers");
        }
        state.counters["refresh_ms"] = benchmark::Counter(refreshSeconds * 1000, benchmark::Counter::kAvgIterations);
    }
};

// A new server list (every link differs from the shown one): each server item is replaced.
void MenuRefreshNewServerList(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    ExportedController exported;
    const std::vector<std::vector<std::string>> lists{links(count, "443"), links(count, "8443")};
    exported.time(
        state, [&](std::size_t round) { exported.rig.velora->restoreCachedNodes(lists[round % 2]); }, [] {});
}
BENCHMARK(MenuRefreshNewServerList)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

// A latency measurement ends: every server's title changes, no item moves.
void MenuRefreshLatencies(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    ExportedController exported;
    exported.rig.velora->restoreCachedNodes(links(count, "443"));
    exported.time(
        state,
        [&](std::size_t round) {
            for (int i = 0; i < count; ++i) {
                exported.rig.latencyAnswers["n" + std::to_string(i) + ".nodes.example"] = 10 + round;
            }
        },
        [&] { exported.controller->measureLatencies(); });
}
BENCHMARK(MenuRefreshLatencies)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// Nothing changed (the open menu's half-second tick): the snapshot compares equal and the host
// reads the same layout.
void MenuRefreshUnchanged(benchmark::State& state) {
    ExportedController exported;
    exported.rig.velora->restoreCachedNodes(links(static_cast<int>(state.range(0)), "443"));
    exported.rig.executor.runUntilIdle();
    exported.time(
        state, [](std::size_t) {}, [&] { exported.controller->refreshPresentation(); });
}
BENCHMARK(MenuRefreshUnchanged)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
}  // namespace velora::testing
