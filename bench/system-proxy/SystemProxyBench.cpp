// The cost of one re-apply tick while the system proxy is installed and nothing new appeared:
// open and lock the network preferences, list the services, look at each one. Also a whole
// install and restore round, which journals, commits and publishes.
#include <benchmark/benchmark.h>

#include <set>
#include <string>

#include "VeloraHelper/SystemProxy.h"
#include "platform/files/Files.h"
#include "platform/sysconfig/PreferencesSession.h"
#include "runtime/SerialQueue.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

void addServices(const std::filesystem::path& root, int count) {
    auto prefs = sysconfig::PreferencesSession::open(root, "bench");
    prefs->lock();
    for (int i = 0; i < count; ++i) {
        auto service = prefs->addService("SERVICE-" + std::to_string(i), "Service", true);
        service->addProtocol("Proxies")->setConfiguration(
            plist::PlistDict{{"HTTPEnable", 1}, {"HTTPProxy", "10.0.0.1"}, {"HTTPPort", 3128}});
    }
    prefs->commit();
}

void BM_TickWithNothingNew(benchmark::State& state) {
    velora::testing::TempRoot root;
    addServices(root.path(), static_cast<int>(state.range(0)));
    std::set<std::string> recorded;
    for (int i = 0; i < state.range(0); ++i) recorded.insert("SERVICE-" + std::to_string(i));
    for (auto _ : state) {
        auto prefs = sysconfig::PreferencesSession::open(root.path(), SystemProxy::preferencesName);
        if (!prefs || !prefs->lock()) state.SkipWithError("no lock");
        auto services = prefs->copyAllServices();
        int fresh = 0;
        for (const auto& service : *services) {
            auto id = service.id();
            if (service.enabled() && id && !recorded.contains(*id) && service.copyProtocol("Proxies")) ++fresh;
        }
        benchmark::DoNotOptimize(fresh);
    }
    state.counters["services"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TickWithNothingNew)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_InstallAndRestore(benchmark::State& state) {
    velora::testing::TempRoot root;
    files::mkdir(root.resolve("/Library/PrivilegedHelperTools/com.tesmora.mac.vpnhelper"), 0755, true);
    addServices(root.path(), static_cast<int>(state.range(0)));
    SerialQueue queue("com.tesmora.helper.core");
    auto proxy = SystemProxy::create({root.path(), std::chrono::hours(1), syslog::systemLog()});
    for (auto _ : state) {
        queue.sync([&] {
            proxy->install(7890, queue, {});
            proxy->restore();
        });
    }
    state.counters["services"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_InstallAndRestore)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velora

BENCHMARK_MAIN();
