// The daemon as a client meets it: how long a start in proxy mode takes to be answered when the
// core listens at once, how long a stop takes, and how much memory the daemon holds.
#include "VeloraHelper/tests/HelperInstallation.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace velora::testing {
namespace {

// Resident memory of a process in KiB, from /proc/<pid>/status.
double residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    return 0;
}

struct ServingDaemon {
    HelperInstallation installation{Transport::xpc};
    std::unique_ptr<HelperClient> client;

    ServingDaemon() {
        installation.addServices();
        installation.scriptCore({});
        installation.startDaemon();
        if (!installation.waitUntilServing()) throw std::runtime_error("the daemon did not start");
        client = installation.client();
        client->status();  // the connection is made before anything is timed
    }
};

void StartReplyInProxyMode(benchmark::State& state) {
    ServingDaemon daemon;
    for (auto _ : state) {
        state.PauseTiming();
        auto configuration = proxyConfiguration(freeLoopbackPort());
        state.ResumeTiming();
        if (!daemon.client->start(configuration).value) state.SkipWithError("start failed");
        state.PauseTiming();
        daemon.client->stop();
        state.ResumeTiming();
    }
}
BENCHMARK(StartReplyInProxyMode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(5);

void StopReplyInProxyMode(benchmark::State& state) {
    ServingDaemon daemon;
    for (auto _ : state) {
        state.PauseTiming();
        if (!daemon.client->start(proxyConfiguration(freeLoopbackPort())).value) state.SkipWithError("start failed");
        state.ResumeTiming();
        if (!daemon.client->stop().value) state.SkipWithError("stop failed");
    }
}
BENCHMARK(StopReplyInProxyMode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(5);

void ResidentMemory(benchmark::State& state) {
    ServingDaemon daemon;
    double idle = residentKiB(daemon.installation.daemonPid());
    daemon.client->start(proxyConfiguration(freeLoopbackPort()));
    double running = residentKiB(daemon.installation.daemonPid());
    for (auto _ : state) benchmark::DoNotOptimize(running);
    daemon.client->stop();
    state.counters["idle_rss_KiB"] = idle;
    state.counters["core_running_rss_KiB"] = running;
}
BENCHMARK(ResidentMemory)->Iterations(1);

}  // namespace
}  // namespace velora::testing

BENCHMARK_MAIN();
