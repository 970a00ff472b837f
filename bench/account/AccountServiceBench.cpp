// Sign-in to a published account over loopback HTTPS, a fresh TLS connection per request: the
// login exchange, the sealed link, the subscription download and its parsing. And the heap a
// sign-in holds at its peak when the subscription is 8 MiB.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "VeloraClient/account/VeloraService.h"
#include "VeloraClient/account/tests/ServiceDevice.h"
#include "bench/support/AllocationCounter.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Random.h"
#include "runtime/ManualExecutor.h"
#include "runtime/TaskHandle.h"
#include "testsupport/https/HttpsTestServer.h"

namespace {

using namespace velora;
using velora::testing::HttpsReply;
using velora::testing::HttpsTestServer;

// Every line ends in a newline, which the 8 MiB benchmark relies on when it trims a cut-off line.
// The index goes into host and name, so no two lines are alike.
std::string nodeLines(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += "vless://0b4a1c5e-8c1d-4c5a-9f61-2a7a1d9c2b70@node" + std::to_string(i) +
                ".nodes.example:443?security=tls&type=tcp#Node%20" + std::to_string(i) + "\n";
    }
    return text;
}

// Three login origins (the first `failing` answer 503 at once) and a subscription server that
// serves `document` under a fresh address for every accepted sign-in.
class Bench {
public:
    Bench(std::string document, int failing) : key_(crypto::randomBytes(32)), document_(std::move(document)) {
        // The default reply answers whatever path is asked for, so each fresh address leads to the
        // same document.
        subscriptions_.setDefaultReply(HttpsReply::withStatus(200, document_));
        for (int i = 0; i < 3; ++i) {
            origins_[i].setHandler([this, i, failing](const velora::testing::RecordedRequest&) {
                // With failing = 2, login0 and login1 answer 503 and only login2 accepts. The
                // refusing origins also come first in the list built below.
                if (i < failing) return HttpsReply::withStatus(503);
                // The counter is shared by the handlers of all three origins, hence atomic.
                // Accepted sign-ins get /s/1, /s/2 and so on.
                const std::string address = subscriptions_.url("sub.velora.test", "/s/" + std::to_string(++serial_));
                // Sealed with the same key whose Base64 form the service's decoder receives below;
                // with two different keys the link would not open.
                const std::string enlink = "v1." + crypto::base64Encode(crypto::aesGcmSeal(key_, toBytes(address)));
                return HttpsReply::json(200, R"({"status":1,"name":"bench","level":1,"Enlink":")" + enlink + "\"}");
            });
        }
        http::SessionConfig config = VeloraService::sessionConfiguration();
        config.testCertificateAuthorityFile = subscriptions_.authorityFile();
        config.testResolveOverrides = {subscriptions_.resolveOverride("sub.velora.test")};
        std::string list;
        for (int i = 0; i < 3; ++i) {
            const std::string host = "login" + std::to_string(i) + ".velora.test";
            config.testResolveOverrides.push_back(origins_[i].resolveOverride(host));
            list += (i ? "," : "") + ("\"" + origins_[i].url(host, "/") + "\"");
        }
        const std::string text =
            "{\"oU\":[" + list + "],\"sU\":\"https://shop.velora.test\",\"jU\":\"https://www.velora.test\"}";
        service_ = VeloraService::make({
            .deviceProvider = [] { return velora::testing::serviceDevice(); },
            .session = VeloraService::makeSession(config),
            .enlinkDecoder = EnlinkDecoder(crypto::base64Encode(key_)),
            .domainProvider = [text] { return DomainConfiguration::decode(toBytes(text)); },
            .record = [](std::string_view, DiagnosticLog::Fields) {},
        });
    }

    // Drives the executor until the login task has finished or 60 seconds have passed, then
    // reports how many nodes the service holds.
    std::size_t signIn() {
        bool done = false;
        spawn(executor_, [this, &done]() -> Task<void> {
            auto signingIn = service_->login("bench@example.com", "password");
            co_await std::move(signingIn);
            done = true;
        });
        executor_.runUntil([&] { return done; }, std::chrono::seconds(60));
        return service_->nodes().size();
    }

private:
    // Members are destroyed in reverse order: the service reference goes first, then the executor,
    // the origins and the subscription server, and last the key and document. The origins'
    // handlers use the key, the counter and the subscription server, so those must stay declared
    // before the origins.
    Bytes key_;
    std::string document_;
    std::atomic<int> serial_{0};
    HttpsTestServer subscriptions_;
    HttpsTestServer origins_[3];
    ManualExecutor executor_;
    std::shared_ptr<VeloraService> service_;
};

// The servers and the service are built once, outside the loop, so their setup is not timed.
void BM_SignInWithNodes(benchmark::State& state) {
    Bench bench(nodeLines(1000), static_cast<int>(state.range(0)));
    std::size_t nodes = 0;
    for (auto _ : state) nodes = bench.signIn();
    state.counters["nodes"] = static_cast<double>(nodes);
}
// Wall time is reported because a sign-in is largely waiting on connections, which CPU time would
// miss.
BENCHMARK(BM_SignInWithNodes)
    ->ArgName("failingOrigins")
    ->Arg(0)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_PeakHeapEightMiBSubscription(benchmark::State& state) {
    std::string document = nodeLines(90'000);
    // The 90,000 lines come to about 9.7 million bytes and are cut to 8 MiB. The minimum keeps
    // resize from padding a shorter text with null characters.
    document.resize(std::min<std::size_t>(document.size(), 8'388'608));
    // Drops the line the cut left incomplete but keeps the newline before it.
    document.resize(document.rfind('\n') + 1);
    Bench bench(document, 0);
    std::size_t nodes = 0;
    double peakMiB = 0;
    for (auto _ : state) {
        const std::size_t before = bench::liveBytes();
        bench::resetPeak();
        nodes = bench.signIn();
        // Subtracting the bytes live at the start leaves out the document and the bench's own
        // standing memory. The counter shows the last iteration.
        peakMiB = static_cast<double>(bench::peakBytes() - before) / (1024.0 * 1024.0);
    }
    state.counters["subscription_MiB"] = static_cast<double>(document.size()) / (1024.0 * 1024.0);
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["peak_heap_MiB"] = peakMiB;
}
BENCHMARK(BM_PeakHeapEightMiBSubscription)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
