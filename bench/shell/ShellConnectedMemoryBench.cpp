// What being signed in and connected adds to the client's memory, with the menu closed and no
// window: the controller over the StatusNotifierItem back-end with its item registered, the account
// service signed in against a loopback server with 200 servers, and a session connected through the
// scripted helper. Measured in this process as the growth of the heap in use and of the resident
// set from the signed-out state; the client program's own idle figure is ResidentMemoryIdle's.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "VeloraClient/shell/tests/ShellRig.h"
#include "bench/shell/BenchDesktop.h"
#include "platform/statusitem/SniStatusBar.h"

namespace velora::testing {
namespace {

using namespace std::chrono_literals;
using statusitem::testing::SniTestHost;

double residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
}

double heapKiB() {
    return static_cast<double>(mallinfo2().uordblks) / 1024;
}

void ConnectedStateMemory(benchmark::State& state) {
    TrayDesktop& desktop = benchDesktop();
    const int registrations = desktop.host().registrations();
    ShellRig rig;
    statusitem::StatusBar::replaceSystem(statusitem::makeSniStatusBar());
    auto controller = rig.make();
    const auto pump = [&](const std::function<bool()>& done) {
        return SniTestHost::runUntil(
            [&] {
                rig.executor.runUntilIdle();
                return done();
            },
            30s);
    };
    controller->start();
    if (!pump([&] { return desktop.host().registrations() > registrations && !controller->restoring(); })) {
        state.SkipWithError("the signed-out start did not settle");
        return;
    }
    malloc_trim(0);
    const double idleHeap = heapKiB();
    const double idleResident = residentKiB();

    rig.acceptLogins(static_cast<int>(state.range(0)));
    rig.login->onLogin("alice@example.com", "secret");
    if (!pump([&] { return rig.vpn->state.get() == VPNController::State::connected && !controller->locked(); })) {
        state.SkipWithError("no connection");
        return;
    }
    malloc_trim(0);
    const double connectedHeap = heapKiB();
    const double connectedResident = residentKiB();
    for (auto _ : state) benchmark::DoNotOptimize(connectedHeap);
    state.counters["heap_growth_KB"] = connectedHeap - idleHeap;
    state.counters["rss_growth_KB"] = connectedResident - idleResident;
}
BENCHMARK(ConnectedStateMemory)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace velora::testing
