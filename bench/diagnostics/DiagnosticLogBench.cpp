// Figures of the diagnostic log: what recording costs the caller, what each event costs the
// log's queue, how many events per second the queue keeps up with, the key derivation, and
// reading back two full files. One iteration of the first two is one event, so their time
// column is the cost per event.
#include <benchmark/benchmark.h>

#include <memory>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogFolder.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogLine.h"
#include "build/BuildSettings.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

constexpr std::int64_t kFileBytes = 1'048'576;

DiagnosticLog::Settings settingsIn(const testing::TempRoot& root) {
    DiagnosticLog::Settings settings;
    settings.folder = root.path() / "Logs";
    settings.systemRoot = root.path();
    return settings;
}

DiagnosticLog::Fields typicalFields(std::int64_t n) {
    return {{"endpoint", "api********.com"},
            {"error", "NSURLErrorDomain:-1001"},
            {"attempt", std::to_string(n)},
            {"token", "dropped by the filter"}};
}

// Waits until every event queued so far is written (the snapshot runs on the log's queue).
void drain(DiagnosticLog& log) {
    try {
        benchmark::DoNotOptimize(log.uploadSnapshot(1));
    } catch (const DiagnosticLog::SnapshotError&) {
    }
}

// What `record` costs its caller: the private-name filter and handing the job to the queue.
void BM_RecordAsSeenByTheCaller(benchmark::State& state) {
    testing::TempRoot root;
    DiagnosticLog log(settingsIn(root));
    drain(log);
    std::int64_t n = 0;
    for (auto _ : state) {
        log.record("login.attempt", typicalFields(++n));
    }
    // Outside the timed loop: the backlog is written before the log goes away.
    drain(log);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordAsSeenByTheCaller)->Iterations(20000)->Unit(benchmark::kNanosecond);

// What one event costs on the log's queue: row, seal, and the sweep, size check and append.
void BM_QueueWorkPerEvent(benchmark::State& state) {
    testing::TempRoot root;
    DiagnosticLogFolder folder(root.path() / "Logs", kFileBytes, std::chrono::seconds(604'800),
                               [] { return std::chrono::system_clock::now(); });
    const Bytes key = DiagnosticLog::derive(BuildSettings::diagnosticLogPassword);
    std::int64_t n = 0;
    for (auto _ : state) {
        const std::string row = DiagnosticLogLine::row("login.attempt", typicalFields(++n), folder.now());
        folder.append(DiagnosticLogLine::seal(key, row));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueWorkPerEvent)->Unit(benchmark::kMicrosecond);

// Events per second the queue absorbs: bursts recorded as fast as possible, then waited for.
void BM_SustainedEventsPerSecond(benchmark::State& state) {
    testing::TempRoot root;
    DiagnosticLog log(settingsIn(root));
    drain(log);
    const auto burst = state.range(0);
    for (auto _ : state) {
        for (std::int64_t i = 0; i < burst; ++i) {
            log.record("login.attempt", typicalFields(i));
        }
        drain(log);
    }
    state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_SustainedEventsPerSecond)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// PBKDF2-HMAC-SHA256 with 210,000 rounds: once per log, and once per read-back.
void BM_KeyDerivation(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(DiagnosticLog::derive(BuildSettings::diagnosticLogPassword));
    }
}
BENCHMARK(BM_KeyDerivation)->Unit(benchmark::kMillisecond);

// Two full 1 MiB files (the previous and the active one), filled once for the readers below.
struct FullLog {
    testing::TempRoot root;
    std::unique_ptr<DiagnosticLog> log = std::make_unique<DiagnosticLog>(settingsIn(root));

    FullLog() {
        const auto folder = root.path() / "Logs";
        std::int64_t n = 0;
        const auto fill = [&](std::int64_t events) {
            for (std::int64_t i = 0; i < events; ++i) {
                log->record("login.attempt", typicalFields(++n));
            }
            drain(*log);
        };
        while (!std::filesystem::exists(folder / DiagnosticLog::previousFilename)) {
            fill(1000);
        }
        // Top the active file up to within two lines of the bound, in shrinking steps.
        const auto line = static_cast<std::int64_t>(
            DiagnosticLogLine::lineLength(DiagnosticLogLine::row("login.attempt", typicalFields(n), {}).size()));
        for (;;) {
            const auto room = kFileBytes - static_cast<std::int64_t>(
                                               std::filesystem::file_size(folder / DiagnosticLog::activeFilename));
            if (room < 2 * line) {
                break;
            }
            fill(room / line - 1);
        }
    }
};

void BM_SnapshotOfTwoFullFiles(benchmark::State& state) {
    FullLog full;
    const std::int64_t limit = state.range(0);
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = full.log->uploadSnapshot(limit).size();
    }
    state.counters["snapshot bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(state.iterations() * 2 * kFileBytes);
}
BENCHMARK(BM_SnapshotOfTwoFullFiles)->Arg(131'072)->Arg(4 * kFileBytes)->Unit(benchmark::kMillisecond);

void BM_ReadBackTwoFullFiles(benchmark::State& state) {
    FullLog full;
    const std::string password(BuildSettings::diagnosticLogPassword);
    for (auto _ : state) {
        benchmark::DoNotOptimize(full.log->read(password));
    }
    state.SetBytesProcessed(state.iterations() * 2 * kFileBytes);
}
BENCHMARK(BM_ReadBackTwoFullFiles)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velora

BENCHMARK_MAIN();
