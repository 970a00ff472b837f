// The system proxy on a real desktop session (run under scripts/desktop-run as root): the helper's
// CPU while a proxy-mode session sits idle with the re-apply timer running, the time from a start
// request until the proxy is in the user's settings, and from a stop request until the user's own
// settings are back. Also the look a tick takes for new stores, which starts no process.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "VeloraHelper/StoreToolServices.h"
#include "VeloraHelper/tests/HelperInstallation.h"
#include "testsupport/Eventually.h"
#include "testsupport/LoopbackPort.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using testing::HelperInstallation;

// The process's own and its reaped children's CPU time, in milliseconds.
struct CpuTimes {
    double own = 0;
    double children = 0;
};

CpuTimes cpuOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double values[17] = {};
    for (int i = 0; i < 15 && fields >> field; ++i) values[i] = std::strtod(field.c_str(), nullptr);
    // After the name: state(0) ... utime(11) stime(12) cutime(13) cstime(14).
    const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {(values[11] + values[12]) * tick, (values[13] + values[14]) * tick};
}

struct ProxySession {
    HelperInstallation installation;
    std::unique_ptr<testing::HelperClient> client;
    int port = testing::freeLoopbackPort();

    explicit ProxySession(const std::string& interval) {
        installation.addServices();
        installation.scriptCore({});
        installation.startDaemon({"--proxy-interval-ms", interval});
        if (!installation.waitUntilServing()) throw std::runtime_error("the daemon did not start");
        client = installation.client();
        client->status();
    }
};

// Idle: the session runs, nothing changes; each iteration waits out ten ticks of the real 2 s timer
// and reports the helper's CPU per second, its children's (a tick that starts a process shows here).
void BM_IdleProxySession(benchmark::State& state) {
    ProxySession session("2000");
    if (!(session.client->start(testing::proxyConfiguration(session.port)) == testing::answer(true, "2")))
        state.SkipWithError("no proxy-mode start");
    const pid_t daemon = session.installation.daemonPid();
    double own = 0, children = 0, seconds = 0;
    for (auto _ : state) {
        auto before = cpuOf(daemon);
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(20s);  // the idle time being measured
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto after = cpuOf(daemon);
        own += after.own - before.own;
        children += after.children - before.children;
    }
    state.counters["helper_cpu_ms_per_s"] = own / seconds;
    state.counters["child_cpu_ms_per_s"] = children / seconds;
    state.counters["helper_cpu_percent"] = own / seconds / 10.0;
    session.client->stop();
}
BENCHMARK(BM_IdleProxySession)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// From the start request until the proxy is in the user's settings (read back as the user), and
// from the stop request until the user's own settings are back.
void BM_StartAndStop(benchmark::State& state) {
    ProxySession session("2000");
    double startMs = 0, stopMs = 0;
    for (auto _ : state) {
        session.port = testing::freeLoopbackPort();
        auto begin = std::chrono::steady_clock::now();
        session.client->start(testing::proxyConfiguration(session.port));
        if (!testing::eventually([&] { return session.installation.pointsAt("gnome", session.port); }, 30s))
            state.SkipWithError("the proxy never showed");
        auto visible = std::chrono::steady_clock::now();
        session.client->stop();
        if (!testing::eventually(
                [&] {
                    return session.installation.proxiesOf("gnome") ==
                           plist::PlistValue(HelperInstallation::userProxies());
                },
                30s))
            state.SkipWithError("the settings never came back");
        auto back = std::chrono::steady_clock::now();
        startMs += std::chrono::duration<double, std::milli>(visible - begin).count();
        stopMs += std::chrono::duration<double, std::milli>(back - visible).count();
    }
    state.counters["start_to_visible_ms"] = startMs / static_cast<double>(state.iterations());
    state.counters["stop_to_restored_ms"] = stopMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StartAndStop)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a tick with nothing new does before it returns: the look for stores, in this process.
void BM_LookForStores(benchmark::State& state) {
    testing::TempRoot root;
    StoreToolServices services(HelperPaths(root.path()), testing::allowedUID);
    for (auto _ : state) benchmark::DoNotOptimize(services.present());
}
BENCHMARK(BM_LookForStores)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velora

BENCHMARK_MAIN();
