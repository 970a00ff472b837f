// The two probes the connection checks run between their steps: one route lookup (a child process
// of the route tool reading the kernel's routes) and one exit-address request (an HTTPS GET of the
// trace page, here on a loopback server, through a fresh session as every probe makes one).
#include <benchmark/benchmark.h>

#include <thread>

#include "VeloraClient/self-verification/ServiceVerification.h"
#include "runtime/ManualExecutor.h"
#include "testsupport/AwaitTask.h"
#include "testsupport/TempRoot.h"
#include "testsupport/https/HttpsTestServer.h"

namespace velora {
namespace {

void BM_RouteLookup(benchmark::State& state) {
    testing::TempRoot root;
    VerificationSettings settings;
    settings.systemRoot = root.path();
    settings.routeTool = VELORA_ROUTE_TOOL;
    settings.routeTarget = "127.0.0.1";
    auto probes = ServiceVerification::liveProbes(settings);
    ManualExecutor executor;
    for (auto _ : state) {
        auto name = testing::awaitTask(executor, probes.routeInterface());
        if (name != "lo") state.SkipWithError("no route report");
        benchmark::DoNotOptimize(name);
    }
}
BENCHMARK(BM_RouteLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExitAddressProbe(benchmark::State& state) {
    testing::TempRoot root;
    testing::HttpsTestServer page;
    page.setDefaultReply(testing::HttpsReply::withStatus(
        200, "fl=1\nh=10.77.9.1\nip=10.77.0.3\nts=1765700000.1\nvisit_scheme=https\nuag=curl\ncolo=LAB\n"));
    VerificationSettings settings;
    settings.systemRoot = root.path();
    settings.tracePage = page.url("/cdn-cgi/trace");
    settings.testCertificateAuthorityFile = page.authorityFile();
    auto probes = ServiceVerification::liveProbes(settings);
    ManualExecutor executor;
    for (auto _ : state) {
        auto address = testing::awaitTask(executor, probes.publicIP());
        if (address != "10.77.0.3") state.SkipWithError("wrong address");
        benchmark::DoNotOptimize(address);
    }
}
BENCHMARK(BM_ExitAddressProbe)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velora
BENCHMARK_MAIN();
