// The login transfer over loopback: one POST with the host resolved through a DNS-over-HTTPS
// resolver (fresh TLS to the resolver and to the login server every time), for a small reply and
// for a reply at the 8 MiB cap; and the cost of taking one body chunk.
#include <benchmark/benchmark.h>

#include <string>

#include "VeloraClient/login-transfer/TesmoraLoginTransfer.h"
#include "VeloraClient/login-transfer/TesmoraLoginTransferInternals.h"
#include "testsupport/https/DohResponder.h"
#include "testsupport/https/HttpsTestServer.h"

namespace {

using velora::testing::DohResponder;
using velora::testing::HttpsReply;
using velora::testing::HttpsTestServer;

void BM_LoginThroughResolver(benchmark::State& state) {
    const auto replyBytes = static_cast<std::size_t>(state.range(0));
    HttpsTestServer login;
    DohResponder resolver;
    login.setDefaultReply(HttpsReply::withStatus(200, std::string(replyBytes, 'a')));
    const std::string url = login.url("login.velora.test", "/api/v2/login");
    const std::string body = R"({"email":"bench@example.com","passwd":"password","device":{}})";
    for (auto _ : state) {
        const TesmoraLoginHTTPResponse result = tesmora_login_with_doh_trusting(
            url.c_str(), resolver.url().c_str(), reinterpret_cast<const unsigned char*>(body.data()), body.size(), 4000,
            30'000, login.authorityFile().c_str());
        if (result.error != 0 || result.length != replyBytes) state.SkipWithError("transfer failed");
        tesmora_login_free_response(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * replyBytes));
}
BENCHMARK(BM_LoginThroughResolver)->Arg(1024)->Arg(8'388'608)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReceiveEightMiBInChunks(benchmark::State& state) {
    const auto chunkBytes = static_cast<std::size_t>(state.range(0));
    std::string chunk(chunkBytes, 'z');
    for (auto _ : state) {
        TesmoraLoginHTTPResponse record{};
        TesmoraLoginReceiveState receive{&record, 0};
        while (tesmora_login_receive_body(chunk.data(), 1, chunkBytes, &receive) == chunkBytes) {
        }
        benchmark::DoNotOptimize(record.body);
        tesmora_login_free_response(record);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TESMORA_LOGIN_BODY_LIMIT));
}
BENCHMARK(BM_ReceiveEightMiBInChunks)->Arg(16'384)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
