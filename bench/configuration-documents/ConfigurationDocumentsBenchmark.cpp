// Decode and validation time and peak heap of the service documents: a typical domain
// configuration and one at its 262,144-byte limit (strict JSON and comment-heavy JSON5), routing
// rules of 3 x 100,000 entries near 8 MiB, custom domains of 100,000 lines; and the JSON5 reader's
// throughput next to the strict reader's on the same document.
#include <algorithm>
#include <functional>
#include <string>

#include <benchmark/benchmark.h>

#include "VeloraClient/configuration-documents/CustomProxyDomains.h"
#include "VeloraClient/configuration-documents/DomainConfiguration.h"
#include "VeloraClient/configuration-documents/RoutingRules.h"
#include "bench/support/AllocationCounter.h"
#include "platform/json/JsonReader.h"

namespace velora {
namespace {

// A domain configuration of 32 origins and four backups, padded to `size` bytes with ignored keys
// (JSON5: with comments and unquoted keys).
std::string domainDocument(bool json5, std::size_t size) {
    // Builds the same content in either syntax. A size below what the fixed content needs does not
    // shorten it: the JSON5 form already passes 2,048 bytes with its origins and addresses, so at
    // that size it gets no padding.
    std::string text = json5 ? "// service document\n{\n  oU: [\n" : "{\"oU\": [";
    for (int i = 0; i < 32; ++i) {
        // Strict JSON takes its comma before every entry but the first. The JSON5 form ends each
        // entry with one and so leaves a trailing comma, which that syntax allows.
        text += json5 ? "    {name: 's" + std::to_string(i) + "', url: 'https://login" + std::to_string(i) +
                            ".example'}, // origin\n"
                      : std::string(i ? "," : "") + "{\"name\": \"s" + std::to_string(i) +
                            "\", \"url\": \"https://login" + std::to_string(i) + ".example\"}";
    }
    text += json5 ? "  ],\n  sU: 'https://shop.example', jU: 'https://www.example',\n  rU: "
                    "'https://rules.example/routing-rules.json',\n  dnsBackup: ['https://192.0.2.1', "
                    "'https://192.0.2.2/dns-query'],\n"
                  : "], \"sU\": \"https://shop.example\", \"jU\": \"https://www.example\", \"rU\": "
                    "\"https://rules.example/routing-rules.json\", \"dnsBackup\": [\"https://192.0.2.1\", "
                    "\"https://192.0.2.2/dns-query\"]";
    // An entry is shorter than 64 bytes (at most 47 with a four-digit index), so stopping 64 bytes
    // early leaves room for the last entry and the closing brace without passing the size.
    for (int i = 0; text.size() + 64 < size; ++i) {
        text += json5 ? "  /* padding " + std::to_string(i) + " */ pad" + std::to_string(i) + ": [1, 'two', 0x3],\n"
                      : ", \"pad" + std::to_string(i) + "\": [1, \"two\", 3]";
    }
    text += "}";
    // Spaces before the closing brace fill the rest, so the document ends exactly on the size:
    // 262,100 bytes would get 44 spaces to reach 262,144. The test before the subtraction keeps
    // the unsigned difference from wrapping when the text is already longer.
    text.insert(text.size() - 1, std::string(size > text.size() ? size - text.size() : 0, ' '));
    return text;
}

std::string rulesDocument() {
    std::string text =
        R"({"version":1,"revision":"bench","updated_at":"2024-05-01T00:00:00Z","update_interval_hours":24)";
    // Appends one more key to the still open object, which is why the brace is added only at the
    // end.
    const auto list = [&](const char* key, const std::function<std::string(std::size_t)>& entry) {
        text += ",\"" + std::string(key) + "\":[";
        for (std::size_t i = 0; i < RoutingRules::maximumEntries; ++i) text += (i ? ",\"" : "\"") + entry(i) + "\"";
        text += "]";
    };
    list("proxy_domain_suffix", [](std::size_t i) { return "proxy" + std::to_string(i) + ".example.com"; });
    list("direct_domain_suffix", [](std::size_t i) { return "direct" + std::to_string(i) + ".example.cn"; });
    list("direct_ip_cidr", [](std::size_t i) {
        return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
               std::to_string(i & 255) + "/32";
    });
    return text + "}";
}

// Runs the work once per iteration and keeps the largest heap growth of them all. The live bytes
// are read just before the work, so the input the caller built earlier is not counted. Callers
// should therefore prepare their input outside the work, which also keeps it out of the time.
template <typename Work>
void measure(benchmark::State& state, std::size_t inputBytes, Work work) {
    std::size_t peak = 0;
    for (auto _ : state) {
        bench::resetPeak();
        const std::size_t before = bench::liveBytes();
        work();
        peak = std::max(peak, bench::peakBytes() - before);
    }
    state.counters["input_KiB"] = static_cast<double>(inputBytes) / 1024;
    state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024;
    // The total over all iterations, from which the library derives bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * inputBytes));
}

void decodeDomain(benchmark::State& state, bool json5, std::size_t size) {
    const Bytes document = toBytes(domainDocument(json5, size));
    measure(state, document.size(), [&] { benchmark::DoNotOptimize(DomainConfiguration::decode(document)); });
}

void BM_DomainTypicalJson(benchmark::State& state) {
    decodeDomain(state, false, 2048);
}
void BM_DomainTypicalJson5(benchmark::State& state) {
    decodeDomain(state, true, 2048);
}
void BM_DomainAtLimitJson(benchmark::State& state) {
    // Padded to exactly the limit, the largest size the constant names.
    decodeDomain(state, false, DomainConfiguration::maximumBytes);
}
void BM_DomainAtLimitJson5(benchmark::State& state) {
    decodeDomain(state, true, DomainConfiguration::maximumBytes);
}

void BM_RoutingRulesMaximal(benchmark::State& state) {
    const Bytes document = toBytes(rulesDocument());
    measure(state, document.size(), [&] { benchmark::DoNotOptimize(RoutingRules::decode(document)); });
}

void BM_CustomDomainsHundredThousandLines(benchmark::State& state) {
    std::string text;
    // Only every hundredth line carries a domain, 1,000 in all, with leading spaces and capitals.
    // The other lines are empty, so the figure is largely the cost of walking lines.
    for (int i = 0; i < 100'000; ++i) text += i % 100 == 0 ? "  Domain" + std::to_string(i) + ".Example.com\n" : "\n";
    measure(state, text.size(), [&] { benchmark::DoNotOptimize(CustomProxyDomains::parse(text)); });
    state.counters["lines"] = 100'000;
}

// The same strict JSON document through both readers.
void readerThroughput(benchmark::State& state, JsonSyntax syntax) {
    // Strict JSON is also valid JSON5, so both readers can take identical bytes and their
    // throughput can be compared directly.
    const std::string document = domainDocument(false, DomainConfiguration::maximumBytes);
    measure(state, document.size(),
            [&] { benchmark::DoNotOptimize(JsonReader::read(document, syntax, document.size())); });
}

void BM_StrictReader(benchmark::State& state) {
    readerThroughput(state, JsonSyntax::strict);
}
void BM_Json5Reader(benchmark::State& state) {
    readerThroughput(state, JsonSyntax::json5);
}

BENCHMARK(BM_DomainTypicalJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DomainTypicalJson5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DomainAtLimitJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DomainAtLimitJson5)->Unit(benchmark::kMillisecond);
// A fixed count of three keeps this large document from being repeated for as long as the library
// would choose.
BENCHMARK(BM_RoutingRulesMaximal)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CustomDomainsHundredThousandLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Json5Reader)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velora

BENCHMARK_MAIN();
