// The client's side of a session with the real helper: the consistency check that precedes every
// socket call, the strict hash of the helper copy with a warm and a cold cache, and click to
// connected and stop to idle in proxy mode with the stand-in core listening at once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "VeloraClient/connection/ClientResources.h"
#include "VeloraClient/connection/PrivilegedService.h"
#include "VeloraClient/connection/SystemProxyCheck.h"
#include "VeloraClient/connection/VPNController.h"
#include "VeloraClient/connection/tests/TestApplication.h"
#include "VeloraHelper/tests/HelperInstallation.h"
#include "VeloraShared/HelperConstants/SigningIdentity.h"
#include "platform/crypto/Uuid.h"
#include "runtime/ManualExecutor.h"
#include "runtime/TaskHandle.h"
#include "testsupport/LoopbackPort.h"

namespace velora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A daemon serving a client whose code is this program, acting as the allowed desktop user.
struct Session {
    // The order matters: the application is built from the installation's root, and the service
    // and controller use the executor, so each is destroyed before what it depends on.
    HelperInstallation installation{Transport::xpc};
    TestApplication application{installation.root()};
    ManualExecutor executor;
    std::shared_ptr<PrivilegedService> service;
    std::shared_ptr<VPNController> controller;

    Session() {
        installation.addServices();
        // The running program becomes the application's main executable, and the policy's client
        // requirement is computed from that copy. The copy must therefore come before the policy,
        // and the policy before the daemon starts.
        fs::copy_file("/proc/self/exe", application.mainExecutable(), fs::copy_options::overwrite_existing);
        fs::copy_file(installation.helperFolder() / "VeloraHelper", application.helperCopy(),
                      fs::copy_options::overwrite_existing);
        fs::copy_file(installation.core(), application.core(), fs::copy_options::overwrite_existing);
        auto policy = installation.defaultPolicy();
        policy["ClientRequirement"] = HelperInstallation::requirementOf(application.mainExecutable());
        installation.writePolicy(policy);
        installation.scriptCore(nlohmann::json::object());
        installation.startDaemon();
        if (!installation.waitUntilServing()) throw std::runtime_error("the daemon did not start");
        // Only the effective user changes; the saved one stays 0, which lets the destructor return
        // to root. What needs root, such as starting the daemon, has to come before this line.
        if (::setresuid(-1, allowedUID, 0) != 0) throw std::runtime_error("cannot act as the desktop user");
        service =
            std::make_shared<PrivilegedService>(executor, PrivilegedService::Settings{installation.root(), allowedUID});
        VPNController::Dependencies dependencies;
        // Only the port reaches the document; the node and the other arguments are ignored.
        dependencies.buildDocument = [](const VeloraNode&, bool, std::int64_t port, const std::string&, bool, bool) {
            return proxyConfiguration(static_cast<int>(port));
        };
        dependencies.coreURL = [] { return ClientResources::coreURL(); };
        // The range asked for is ignored and a free loopback port is given, so a port already in
        // use does not spoil a run.
        dependencies.uniform = [](std::int64_t, std::int64_t) { return freeLoopbackPort(); };
        dependencies.makeToken = [] { return crypto::Uuid::random().text(); };
        // Routes count as active at once, so connecting spends no time on them, while the proxy
        // checks below really read the desktop user's settings under the installation's root.
        dependencies.waitUntilRoutesActive = []() -> Task<bool> { co_return true; };
        // The root is copied into the reader and the reader into both checks, so they hold no
        // reference to this constructor's locals.
        const fs::path root = installation.root();
        SystemProxyCheck::ProxiesReader read = [root] { return desktopUserProxies(root); };
        dependencies.waitUntilProxyActive = [read](std::int64_t port) {
            return SystemProxyCheck::waitUntilActive(port, read);
        };
        dependencies.isProxyActive = [read](std::int64_t port) { return SystemProxyCheck::isActive(port, read); };
        dependencies.areRoutesActive = []() -> Task<bool> { co_return true; };
        dependencies.record = [](std::string_view, DiagnosticLog::Fields) {};
        controller = std::make_shared<VPNController>(executor, service, std::move(dependencies));
    }
    // Runs before the members are destroyed, so the installation is torn down as root again.
    ~Session() { ::setresuid(-1, 0, -1); }

    // Drives the executor until `body` has finished. The task refers to the local `done`, which
    // stays valid because the loop does not leave before it is set. There is no overall time
    // limit: a body that never completes keeps this waiting.
    template <class F>
    void run(F body) {
        bool done = false;
        spawn(executor, [&done, body]() -> Task<void> {
            co_await body();
            done = true;
        });
        while (!done) executor.runUntil([&] { return done; }, 10ms);
    }
};

// The session, with its daemon, is set up before the loop and is not part of the time.
void ConsistencyCheck(benchmark::State& state) {
    Session session;
    for (auto _ : state) session.service->validateClientContext();
}
BENCHMARK(ConsistencyCheck)->Unit(benchmark::kMicrosecond);

void HelperCopyStrictHash(benchmark::State& state) {
    const bool cold = state.range(0) != 0;
    TempRoot root;
    TestApplication application(root.path());
    // Starts from the file's real time and grows by a second per cold pass, giving T+1s, T+2s and
    // so on. No time repeats, however quickly the passes follow each other.
    auto when = fs::last_write_time(application.helperCopy());
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            when += 1s;  // a new modification time misses the cache
            fs::last_write_time(application.helperCopy(), when);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(SigningIdentity::requirement(application.helperCopy(), true));
    }
    state.SetLabel(cold ? "cold cache" : "warm cache");
}
BENCHMARK(HelperCopyStrictHash)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Its address is not put into the core's configuration, since buildDocument above drops the node.
const VeloraNode node{.id = 0, .name = "Tokyo 1", .protocolName = "vless", .uri = "vless://a@example.com:443"};

void ClickToConnectedInProxyMode(benchmark::State& state) {
    Session session;
    for (auto _ : state) {
        session.run([&] { return session.controller->connect(node, ConnectionMode::global); });
        // The return of connect alone does not count as success; the state decides. The break is
        // needed because SkipWithError does not leave the loop by itself.
        if (session.controller->state.get() != VPNController::State::connected) {
            state.SkipWithError("not connected");
            break;
        }
        // Stopping is left out of the time but must finish, so that the next pass connects from
        // idle again.
        state.PauseTiming();
        session.run([&] { return session.controller->stop(); });
        state.ResumeTiming();
    }
}
BENCHMARK(ClickToConnectedInProxyMode)->Unit(benchmark::kMillisecond)->Iterations(15)->Repetitions(1);

// The mirror of the benchmark above: connecting is the untimed preparation and only the stop is
// measured, on the same session throughout.
void StopToIdle(benchmark::State& state) {
    Session session;
    for (auto _ : state) {
        state.PauseTiming();
        session.run([&] { return session.controller->connect(node, ConnectionMode::global); });
        state.ResumeTiming();
        session.run([&] { return session.controller->stop(); });
    }
}
BENCHMARK(StopToIdle)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
}  // namespace velora::testing
BENCHMARK_MAIN();
