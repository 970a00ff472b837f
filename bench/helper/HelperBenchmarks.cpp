// The daemon as a client meets it: how long a start in proxy mode takes to be answered when the
// core listens at once, how long a stop takes, and how much memory the daemon holds, also after a
// thousand peers it refused.
#include "VeloraHelper/tests/HelperInstallation.h"

#include "platform/socket/FramedSocket.h"
#include "platform/socket/LocalAddress.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace velora::testing {
namespace {

// Resident memory of a process in KiB, from /proc/<pid>/status.
double residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    return 0;
}

struct ServingDaemon {
    HelperInstallation installation;
    std::unique_ptr<HelperClient> client;

    explicit ServingDaemon(Transport transport = Transport::xpc) : installation(transport) {
        installation.addServices();
        installation.scriptCore({});
        installation.startDaemon();
        if (!installation.waitUntilServing()) throw std::runtime_error("the daemon did not start");
        client = installation.client();
        client->status();  // the connection is made before anything is timed
    }
};

void StartReplyInProxyMode(benchmark::State& state) {
    ServingDaemon daemon;
    for (auto _ : state) {
        state.PauseTiming();
        auto configuration = proxyConfiguration(freeLoopbackPort());
        state.ResumeTiming();
        if (!daemon.client->start(configuration).value) state.SkipWithError("start failed");
        state.PauseTiming();
        daemon.client->stop();
        state.ResumeTiming();
    }
}
BENCHMARK(StartReplyInProxyMode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(5);

void StopReplyInProxyMode(benchmark::State& state) {
    ServingDaemon daemon;
    for (auto _ : state) {
        state.PauseTiming();
        if (!daemon.client->start(proxyConfiguration(freeLoopbackPort())).value) state.SkipWithError("start failed");
        state.ResumeTiming();
        if (!daemon.client->stop().value) state.SkipWithError("stop failed");
    }
}
BENCHMARK(StopReplyInProxyMode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(5);

void ResidentMemory(benchmark::State& state) {
    ServingDaemon daemon;
    double idle = residentKiB(daemon.installation.daemonPid());
    daemon.client->start(proxyConfiguration(freeLoopbackPort()));
    double running = residentKiB(daemon.installation.daemonPid());
    for (auto _ : state) benchmark::DoNotOptimize(running);
    daemon.client->stop();
    state.counters["idle_rss_KiB"] = idle;
    state.counters["core_running_rss_KiB"] = running;
}
BENCHMARK(ResidentMemory)->Iterations(1);

// A connection of this process (root, not the allowed user) announcing the largest frame, closed
// once the daemon has closed it.
void refusedPeer(const std::string& endpoint) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = socket::localAddress(endpoint);
    if (!address || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return;
    const auto header = socket::FramedSocket::header(socket::FramedSocket::maxPayloadBytes);
    ::send(fd.get(), header.data(), header.size(), MSG_NOSIGNAL);
    pollfd entry{fd.get(), POLLIN, 0};
    ::poll(&entry, 1, 10'000);
}

// Argument 0: the service endpoint; 1: the socket transport.
void ResidentMemoryAfterAThousandRefusedPeers(benchmark::State& state) {
    ServingDaemon daemon(state.range(0) == 0 ? Transport::xpc : Transport::legacy);
    const pid_t pid = daemon.installation.daemonPid();
    const double idle = residentKiB(pid);
    for (auto _ : state)
        for (int i = 0; i < 1000; ++i) refusedPeer(daemon.installation.endpoint().string());
    const double after = residentKiB(pid);
    state.counters["idle_rss_KiB"] = idle;
    state.counters["after_refused_rss_KiB"] = after;
    state.counters["growth_KiB"] = after - idle;
}
BENCHMARK(ResidentMemoryAfterAThousandRefusedPeers)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace velora::testing

BENCHMARK_MAIN();
