// Throughput of the DNS failure parser on a debug-level core output stream, and its heap under
// a flood of over-long lines and evaluate lines for ever new context ids.
#include <string>

#include <benchmark/benchmark.h>

#include "VeloraShared/DNS/DNSFailureLog.h"
#include "VeloraShared/DNS/DNSFallback.h"
#include "bench/support/AllocationCounter.h"

namespace velora {
namespace {

nlohmann::json servers() {
    return DNSFallback::configuration(5301, 5302, DNSBackupEndpoint::defaults(), {}, false)["servers"];
}

// About 8 MiB of what the core writes at debug level while resolving: evaluate lines, answers,
// failures and the unrelated lines around them.
std::string debugStream() {
    std::string stream;
    for (int id = 0; stream.size() < (8u << 20); ++id) {
        const std::string head = "DEBUG[" + std::to_string(1000 + id % 9000) + "] [" +
                                 std::to_string(3000000000u + id) + " " + std::to_string(id % 900) + "ms] ";
        stream += "INFO[0001] [" + std::to_string(id) +
                  " 0ms] inbound/mixed[mixed-in]: inbound connection from 127.0.0.1:52000\n";
        stream += head + "dns: match[0] inbound=node-dns => evaluate(node-udp, timeout=750ms)\n";
        stream +=
            head + "dns: exchange failed for node.example. IN A: read udp 127.0.0.1:53000->223.5.5.5:53: i/o timeout\n";
        stream += head + "dns: match[3] inbound=node-dns => evaluate(node-doh-1, timeout=2s)\n";
        stream += head + "dns: exchanged node.example. NOERROR 60\n";
        stream += "DEBUG[0002] [" + std::to_string(id) +
                  " 1ms] outbound/vless[proxy]: outbound connection to node.example:443\n";
    }
    return stream;
}

void BM_DebugStream(benchmark::State& state) {
    const Bytes stream = toBytes(debugStream());
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    std::size_t failures = 0;
    for (auto _ : state) {
        DNSFailureLog log(servers());
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            failures += log.consume(ByteView(stream).subspan(at, std::min(chunk, stream.size() - at))).size();
        }
    }
    benchmark::DoNotOptimize(failures);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_Flood(benchmark::State& state) {
    // Lines far over the cap, and evaluate lines with a new id each, as a misbehaving core might.
    std::string flood;
    for (int id = 0; flood.size() < (16u << 20); ++id) {
        flood += std::string(20000, 'x') + "\n";
        flood += "DEBUG [" + std::to_string(id) + " 0ms] dns: m => evaluate(site-udp, t)\n";
    }
    const Bytes bytes = toBytes(flood);
    std::size_t peak = 0;
    for (auto _ : state) {
        DNSFailureLog log(servers());
        bench::resetPeak();
        const std::size_t before = bench::liveBytes();
        for (std::size_t at = 0; at < bytes.size(); at += 65536) {
            benchmark::DoNotOptimize(
                log.consume(ByteView(bytes).subspan(at, std::min<std::size_t>(65536, bytes.size() - at))));
        }
        peak = std::max(peak, bench::peakBytes() - before);
    }
    state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_DebugStream)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flood)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velora

BENCHMARK_MAIN();
