// Wall time of one diagnostic log upload over loopback HTTPS: snapshot text to JSON body, TLS
// handshake on a fresh connection, POST, receipt check. At most two such requests make one upload.
#include <benchmark/benchmark.h>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLogUpload.h"
#include "VeloraClient/texts-and-diagnostics/NoRedirectDelegate.h"
#include "testsupport/https/HttpsTestServer.h"

namespace {

using velora::DiagnosticLogUpload;
using velora::testing::HttpsReply;
using velora::testing::HttpsTestServer;

void BM_UploadOverLoopback(benchmark::State& state) {
    const auto logBytes = static_cast<std::size_t>(state.range(0));
    HttpsTestServer server;
    server.setDefaultReply(
        HttpsReply::json(201, R"({"status":1,"code":"ok","report_id":"20261214-0123456789abcdef0123456789abcdef"})"));
    velora::http::SessionConfig config = DiagnosticLogUpload::defaultSessionConfig();
    config.testCertificateAuthorityFile = server.authorityFile();
    const std::string log(logBytes, 'A');
    const DiagnosticLogUpload upload(velora::http::Session(config, std::make_shared<velora::NoRedirectDelegate>()),
                                     [&](std::int64_t) { return log; });
    const auto destination = *DiagnosticLogUpload::Destination::make(server.url(""), "token", {});

    for (auto _ : state) benchmark::DoNotOptimize(upload.sendBlocking(destination, "2.4.1"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * logBytes));
}
BENCHMARK(BM_UploadOverLoopback)->Arg(65'536)->Arg(131'072)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
