// Where the wall time of each live mode goes, run for real in the network lab (root): the client
// under test against the real helper and the stand-in core. Each part is the time the run spent
// awaiting it; "client" is the rest: the runner's own work, the prompts, the account sign-in
// against the loopback API, the connection engine's own waits and the pauses of the modes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "VeloraClient/self-verification/tests/LabClient.h"

namespace velora {
namespace {

using testing::LabClient;

void runMode(benchmark::State& state, const std::string& mode, bool signsIn) {
    testing::NetworkLab lab;
    if (!lab.usable()) {
        state.SkipWithError(("network lab unavailable: " + lab.whyNot()).c_str());
        return;
    }
    LabClient machine(lab);
    const auto timings = machine.installation().root() / "client/timings.json";
    machine.writeConfig({{"timingFile", timings.string()}});
    std::map<std::string, double> parts;
    double wall = 0;
    for (auto _ : state) {
        std::filesystem::remove(timings);
        const auto started = std::chrono::steady_clock::now();
        auto run = machine.start({mode});
        const auto status = signsIn ? LabClient::signIn(*run) : run->wait(std::chrono::seconds(150));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(seconds);
        if (status != 0) {
            state.SkipWithError(("the run failed: " + run->output()).c_str());
            return;
        }
        wall += seconds;
        const auto json = nlohmann::json::parse(std::ifstream(timings));
        for (const auto& [part, value] : json.items()) parts[part] += value.at("seconds").get<double>();
    }
    const double runs = static_cast<double>(state.iterations());
    double outside = 0;
    for (const auto& [part, seconds] : parts) {
        state.counters[part + "_s"] = seconds / runs;
        outside += seconds;
    }
    state.counters["wall_s"] = wall / runs;
    state.counters["client_s"] = (wall - outside) / runs;
}

void BM_VerifyService(benchmark::State& state) {
    runMode(state, "--verify-service", false);
}
void BM_VerifyLiveVPN(benchmark::State& state) {
    runMode(state, "--verify-live-vpn", true);
}
void BM_VerifyModes(benchmark::State& state) {
    runMode(state, "--verify-modes", true);
}
void BM_VerifyStability(benchmark::State& state) {
    runMode(state, "--verify-stability", true);
}

BENCHMARK(BM_VerifyService)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_VerifyLiveVPN)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_VerifyModes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_VerifyStability)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace velora

BENCHMARK_MAIN();
