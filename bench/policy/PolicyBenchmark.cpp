// Validation time and peak heap of the configuration policy: a typical document, the largest
// documents the list caps allow, and a document at the 32 MiB input cap.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "VeloraShared/ConfigurationPolicy/ConfigurationPolicy.h"
#include "VeloraShared/DNS/DNSFallback.h"
#include "bench/support/AllocationCounter.h"

namespace velora {
namespace {

using nlohmann::json;

// The index keeps the names in one list distinct, and padding sets their length without changing
// their number: names(2, 3) gives "d0xxx.example" and "d1xxx.example". Two calls with the same
// arguments return the same list.
json names(std::size_t count, std::size_t padding) {
    // Starting from an explicit array makes a count of 0 serialise as [] instead of null.
    json list = json::array();
    const std::string pad(padding, 'x');
    for (std::size_t i = 0; i < count; ++i) list.push_back("d" + std::to_string(i) + pad + ".example");
    return list;
}

json networks(std::size_t count) {
    json list = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back("10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
                       std::to_string(i & 255) + "/32");
    }
    return list;
}

// A fallback document: the relay rule, then `rules` route rules of `entries` domains each,
// mirrored as website rules into the "dns" section (as the builder writes them).
std::string fallbackDocument(std::size_t rules, std::size_t entries, std::size_t padding = 0) {
    json routeRules = json::array({{{"inbound", json::array({"node-dns", "site-dns"})}, {"action", "hijack-dns"}}});
    std::vector<json> website;
    for (std::size_t r = 0; r < rules; ++r) {
        // The same list goes into the route rule and its website rule, so the two stay in step. As
        // names() does not depend on r, all rules carry equal domains and differ only in their
        // targets.
        const json list = names(entries, padding);
        // Even rules pair the "direct" outbound with the "bootstrap" server, odd ones "proxy" with
        // "remote"; 8 rules give four of each.
        const bool direct = r % 2 == 0;
        routeRules.push_back({{"action", "route"}, {"outbound", direct ? "direct" : "proxy"}, {"domain_suffix", list}});
        website.push_back({{"domain_suffix", list}, {"action", "route"}, {"server", direct ? "bootstrap" : "remote"}});
    }
    const std::vector<DNSBackupEndpoint>& backups = DNSBackupEndpoint::defaults();
    // Ports 5301 and 5302 are passed both to the relay inbounds and to DNSFallback::configuration,
    // so change them together. The outbound tags "proxy" and "direct" are the ones the route rules
    // above refer to.
    const json document = {{"inbounds", json::array({{{"type", "mixed"},
                                                      {"tag", "mixed-in"},
                                                      {"listen", "127.0.0.1"},
                                                      {"listen_port", 7890},
                                                      {"users", json::array({{{"username", "u"}, {"password", "p"}}})}},
                                                     DNSFallback::relay(DNSFallback::nodeInbound, 5301),
                                                     DNSFallback::relay(DNSFallback::siteInbound, 5302)})},
                           {"outbounds", json::array({{{"type", "vless"},
                                                       {"tag", "proxy"},
                                                       {"server", "node.example"},
                                                       {"server_port", 443},
                                                       {"uuid", "u"},
                                                       {"domain_resolver", "node-bootstrap"}},
                                                      {{"type", "direct"}, {"tag", "direct"}}})},
                           {"route",
                            {{"rules", routeRules},
                             {"final", "proxy"},
                             {"auto_detect_interface", true},
                             {"default_domain_resolver", "bootstrap"}}},
                           {"dns", DNSFallback::configuration(5301, 5302, backups, website, false)}};
    return document.dump();
}

// A legacy document: 8 route rules of `entries` networks and 3 DNS rules of `entries` domains.
std::string legacyNetworkDocument(std::size_t entries) {
    // With 100,000 entries this makes 800,000 networks in the route rules and 300,000 domains in
    // the DNS rules, the lists being equal within each group.
    json routeRules = json::array();
    for (int r = 0; r < 8; ++r)
        routeRules.push_back({{"action", "route"}, {"outbound", "direct"}, {"ip_cidr", networks(entries)}});
    json dnsRules = json::array();
    for (int r = 0; r < 3; ++r)
        dnsRules.push_back({{"domain_suffix", names(entries, 0)}, {"action", "route"}, {"server", "remote"}});
    const json document = {
        {"inbounds",
         json::array({{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", 7890}, {"users", json::array()}}})},
        {"outbounds",
         json::array({{{"type", "shadowsocks"}, {"tag", "proxy"}}, {{"type", "direct"}, {"tag", "direct"}}})},
        {"dns",
         {{"servers", json::array({{{"type", "udp"}}, {{"type", "https"}, {"detour", "proxy"}}})},
          {"rules", dnsRules}}},
        {"route", {{"rules", routeRules}}}};
    return document.dump();
}

// Shared body of the benchmarks. The text is converted once, ahead of the timed loop, so only
// validation and the light heap bookkeeping are timed.
void run(benchmark::State& state, const std::string& text) {
    const Bytes document = toBytes(text);
    std::size_t peak = 0;
    for (auto _ : state) {
        bench::resetPeak();
        // Taken while the document is already allocated, so the input is left out of the peak and
        // only what validation adds is counted.
        const std::size_t before = bench::liveBytes();
        benchmark::DoNotOptimize(ConfigurationPolicy::validate(document));
        // Keeps the highest growth of any iteration, not an average.
        peak = std::max(peak, bench::peakBytes() - before);
    }
    state.counters["input_MiB"] = static_cast<double>(document.size()) / (1 << 20);
    state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}

void BM_Typical(benchmark::State& state) {
    run(state, fallbackDocument(4, 1000));
}

void BM_WorstFallback(benchmark::State& state) {
    run(state, fallbackDocument(8, 100'000));
}

void BM_WorstLegacyNetworks(benchmark::State& state) {
    run(state, legacyNetworkDocument(100'000));
}

void BM_AtInputCap(benchmark::State& state) {
    // Longer names until the document nearly fills the 32 MiB cap.
    std::string text = fallbackDocument(8, 100'000, 3);
    // Stops before the timed loop, so a document that outgrew the cap is reported as an error
    // instead of yielding a figure. Each of the 800,000 names is written twice, so one more
    // padding character adds about 1.6 MB.
    if (text.size() > ConfigurationPolicy::maximumDocumentBytes) {
        state.SkipWithError("document over the cap");
        return;
    }
    run(state, text);
}

BENCHMARK(BM_Typical)->Unit(benchmark::kMillisecond);
// A fixed count spares the large documents the library's search for an iteration count, which
// would call the function again and rebuild the document each time.
BENCHMARK(BM_WorstFallback)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WorstLegacyNetworks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AtInputCap)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velora

BENCHMARK_MAIN();
