// Figures of the connection engine's probes and checks: latency probes of many loopback nodes
// (wall time, peak descriptors and threads), probes behind a slow name server (peak resolutions
// and threads), one route lookup through the route tool, one
// system-proxy check.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "VeloraClient/account/SubscriptionParser.h"
#include "VeloraClient/connection/CoreConfiguration.h"
#include "VeloraClient/connection/CoreError.h"
#include "VeloraClient/connection/NodeLatencyProbe.h"
#include "VeloraClient/connection/SystemProxyCheck.h"
#include "VeloraClient/connection/TunnelRouteCheck.h"
#include "VeloraShared/ConfigurationPolicy/ConfigurationPolicy.h"
#include "bench/support/AllocationCounter.h"
#include "platform/crypto/Base64.h"
#include "platform/plist/PlistValue.h"
#include "platform/process/RunProcess.h"
#include "runtime/ManualExecutor.h"
#include "runtime/TaskGroup.h"
#include "runtime/UniqueFd.h"
#include "testsupport/AwaitTask.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {
using namespace std::chrono_literals;

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// backlog decides how the two listeners below behave: a large one lets many probes queue, zero
// leaves room for almost none.
UniqueFd listenOnLoopback(int backlog, int& port) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socket.get(), backlog);
    socklen_t length = sizeof address;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return socket;
}

// A listener that accepts and closes every connection.
class AnsweringListener {
public:
    AnsweringListener() {
        // The long queue lets 1,000 probes arrive together while a single thread accepts them, as
        // far as the system's own cap on the backlog allows.
        socket_ = listenOnLoopback(4096, port_);
        // Started last, because the thread uses the socket set on the line above.
        thread_ = std::thread([this] {
            for (;;) {
                int client = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
                // This is the way out of the loop: the destructor's shutdown makes the blocked
                // accept fail.
                if (client < 0) return;
                ::close(client);
            }
        });
    }
    // The order matters. Shutdown wakes the thread out of accept, and without it join would wait
    // forever. The descriptor itself is closed only after the join, when the members are
    // destroyed, so the thread never uses a closed or reused number.
    ~AnsweringListener() {
        ::shutdown(socket_.get(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return port_; }

private:
    UniqueFd socket_;
    int port_ = 0;
    std::thread thread_;
};

// A listener whose full accept queue drops further connection attempts.
class SilentListener {
public:
    SilentListener() {
        // With a backlog of 0 Linux queues a single finished connection. Nothing here accepts it,
        // so the queue stays full.
        socket_ = listenOnLoopback(0, port_);
        // Four attempts are more than the queue holds. The sockets are non-blocking, so connect
        // returns at once even for those that find it full, and the constructor cannot hang.
        for (int index = 0; index < 4; ++index) {
            UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(port_));
            ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(std::move(client));
        }
        // Gives the loopback handshakes time to finish, so the queue is full before the first
        // probe arrives.
        std::this_thread::sleep_for(50ms);
    }
    int port() const { return port_; }

private:
    UniqueFd socket_;
    int port_ = 0;
    // Keeps the filling connections open for as long as the listener lives.
    std::vector<UniqueFd> fillers_;
};

// The iterator's own descriptor on the directory is counted too. It is in the baseline as well as
// in every sample, so it cancels out in the difference.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

std::size_t threadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // "Threads:" is eight characters long; the rest is white space and the number, and stoul
        // skips the white space.
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    }
    return 0;
}

// Samples descriptors and threads while a run goes on.
class PeakSampler {
public:
    // The baseline is taken before the sampling thread starts. What runs already, such as a
    // listener's thread, is left out of the extra figures, while the sampler's own thread counts
    // as one extra.
    PeakSampler() : baseDescriptors_(openDescriptors()), baseThreads_(threadCount()) {
        thread_ = std::thread([this] {
            while (!stop_) {
                // Only this thread writes the maxima, so reading and then storing needs no
                // compare-and-swap. A peak that comes and goes between two samples can be missed.
                descriptors_ = std::max(descriptors_.load(), openDescriptors());
                threads_ = std::max(threads_.load(), threadCount());
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~PeakSampler() { finish(); }
    // Can be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call does nothing. Call it before reading the figures, so that they no longer
    // change.
    void finish() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
    }
    double extraDescriptors() const {
        // Taking the minimum first keeps the unsigned subtraction from wrapping: a peak of 12 over
        // a baseline of 15 gives 0.
        return static_cast<double>(descriptors_ - std::min(descriptors_.load(), baseDescriptors_));
    }
    double extraThreads() const { return static_cast<double>(threads_ - std::min(threads_.load(), baseThreads_)); }

private:
    std::size_t baseDescriptors_;
    std::size_t baseThreads_;
    std::atomic<std::size_t> descriptors_ = 0;
    std::atomic<std::size_t> threads_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// Adds one probe task per port to a group, then collects the results as they finish. The return
// value is the number of probes that measured a latency; the whole run is given 120 seconds.
int probeAll(const std::vector<int>& ports) {
    ManualExecutor executor;
    return testing::awaitTask(executor, withTaskGroup<bool>([&](auto& group) -> Task<int> {
                                  for (int port : ports) {
                                      group.add([port]() -> Task<bool> {
                                          auto latency = co_await NodeLatencyProbe::measure("127.0.0.1", port);
                                          co_return latency.has_value();
                                      });
                                  }
                                  // next() yields one finished probe at a time and an empty value
                                  // once none are left, which ends the loop.
                                  int answered = 0;
                                  while (auto next = co_await group.next()) answered += *next ? 1 : 0;
                                  co_return answered;
                              }),
                              120s);
}

void BM_LatencyProbeOfLoopbackNodes(benchmark::State& state) {
    AnsweringListener answering;
    SilentListener silent;
    // With 10, the indexes 0, 10 up to 990 go to the silent listener, 100 of the 1,000 nodes. With
    // 0 the first half of the condition also prevents a division by zero.
    const int silentEvery = static_cast<int>(state.range(0));  // 0: all answer
    std::vector<int> ports;
    for (int index = 0; index < 1000; ++index)
        ports.push_back(silentEvery > 0 && index % silentEvery == 0 ? silent.port() : answering.port());
    double descriptors = 0, threads = 0;
    int answered = 0;
    for (auto _ : state) {
        // Created after both listeners, so their descriptors and the accepting thread belong to
        // the baseline.
        PeakSampler sampler;
        answered = probeAll(ports);
        sampler.finish();
        descriptors = std::max(descriptors, sampler.extraDescriptors());
        threads = std::max(threads, sampler.extraThreads());
    }
    state.counters["answered"] = answered;
    state.counters["peak_extra_fds"] = descriptors;
    state.counters["peak_extra_threads"] = threads;
}
BENCHMARK(BM_LatencyProbeOfLoopbackNodes)
    ->ArgName("silent_every")
    ->Arg(0)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// 1,000 probes of named nodes whose name server answers only after the probes' limit (a name
// server taking seconds is common): the probes give up at their limit, while the resolutions they
// abandon keep their slots. Shows the peak of resolutions and threads that run at once.
void BM_LatencyProbeWithASlowNameServer(benchmark::State& state) {
    const auto answerAfter = std::chrono::milliseconds(state.range(0));
    // Both counters stand outside the loop because the resolve callback refers to them, and the
    // peak covers all iterations.
    std::atomic<int> resolving = 0;
    std::atomic<int> peakResolving = 0;
    int answered = 0;
    double threads = 0;
    for (auto _ : state) {
        auto resolvers = std::make_shared<ResolverSlots>(NodeLatencyProbe::maximumResolutions);
        NodeLatencyProbe::Settings settings;
        // The probes give up after 100 ms while the callback takes 1,000 ms to answer, so
        // resolutions outlast the probes that asked for them.
        settings.limit = 100ms;
        settings.resolvers = resolvers;
        settings.resolve = [&, answerAfter](const std::string&, std::uint16_t) {
            const int now = ++resolving;
            // Raises the peak without a lock. A failed exchange reloads seen, so the loop goes on
            // only while this count is still larger: with now 5 and seen 3, another thread storing
            // 7 first ends it.
            for (int seen = peakResolving; now > seen && !peakResolving.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(answerAfter);
            --resolving;
            // An empty result gives the probes no address to connect to, so the answered counter
            // should stay at 0.
            return std::optional<std::vector<NodeLatencyProbe::Address>>();
        };
        PeakSampler sampler;
        ManualExecutor executor;
        answered = testing::awaitTask(executor, withTaskGroup<bool>([&](auto& group) -> Task<int> {
                                          for (int index = 0; index < 1000; ++index) {
                                              group.add([&settings, index]() -> Task<bool> {
                                                  auto latency = co_await NodeLatencyProbe::measure(
                                                      "node" + std::to_string(index) + ".invalid", 443, settings);
                                                  co_return latency.has_value();
                                              });
                                          }
                                          int count = 0;
                                          while (auto next = co_await group.next()) count += *next ? 1 : 0;
                                          co_return count;
                                      }),
                                      120s);
        // The abandoned resolutions end with the name server's answers.
        while (resolvers->running() > 0) std::this_thread::sleep_for(10ms);
        // Sampling ends only after the wait above, so threads still busy with abandoned
        // resolutions count towards the peak. That wait also keeps those callbacks from outliving
        // the counters they refer to.
        sampler.finish();
        threads = std::max(threads, sampler.extraThreads());
    }
    state.counters["answered"] = answered;
    state.counters["peak_resolutions"] = peakResolving.load();
    state.counters["peak_extra_threads"] = threads;
}
BENCHMARK(BM_LatencyProbeWithASlowNameServer)
    ->ArgName("answer_ms")
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// A subscription of 10,000 lines of the five kinds.
std::string subscription() {
    const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    auto base64 = [](const std::string& text) { return crypto::base64Encode(Bytes(text.begin(), text.end())); };
    std::string text;
    for (int index = 0; index < 10'000; ++index) {
        // Every line gets its own host, so the vmess payload has to be encoded anew for each one.
        const std::string host = "node" + std::to_string(index) + ".example";
        switch (index % 5) {
            case 0:
                text += "ss://" + base64("aes-256-gcm:pw" + std::to_string(index)) + "@" + host + ":8388#SS%20" +
                        std::to_string(index);
                break;
            case 1:
                text += "vless://" + uuid + "@" + host +
                        ":443?security=reality&pbk=key&sid=ab&type=grpc&serviceName=g#V" + std::to_string(index);
                break;
            case 2:
                text += "vmess://" + base64("{\"add\":\"" + host + "\",\"port\":\"443\",\"id\":\"" + uuid +
                                            "\",\"net\":\"ws\",\"path\":\"/w\",\"tls\":\"tls\",\"ps\":\"M" +
                                            std::to_string(index) + "\"}");
                break;
            case 3:
                // Unlike the other kinds, this link names no single port, only the range in mport.
                text += "hysteria2://pw@" + host + "?obfs=salamander&obfs-password=o&mport=1000-2000#H" +
                        std::to_string(index);
                break;
            case 4:
                text += "anytls://pw@" + host + ":8443?sni=s.example#A" + std::to_string(index);
                break;
        }
        text += "\n";
    }
    return text;
}

// Times the whole path from subscription text to a validated configuration: parsing, one outbound
// per node, then a document for one chosen node with 1,000 proxy and 1,000 direct suffixes.
void BM_SubscriptionToValidatedDocument(benchmark::State& state) {
    const std::string text = subscription();
    std::size_t outbounds = 0, peak = 0;
    for (auto _ : state) {
        bench::resetPeak();
        const std::size_t before = bench::liveBytes();
        auto nodes = SubscriptionParser::parse(text);
        // Reset on each pass, so the counter shows one pass and not the sum of them.
        outbounds = 0;
        for (const auto& node : nodes) {
            // A node the configuration refuses is skipped and not counted, so the outbounds
            // counter shows how many were accepted. Exceptions of other types still end the run.
            try {
                benchmark::DoNotOptimize(CoreConfiguration::outbound(node));
                ++outbounds;
            } catch (const CoreError&) {
            }
        }
        CoreConfiguration::RoutingRuleLists rules;
        for (int index = 0; index < 1000; ++index) {
            rules.proxyDomainSuffix.push_back("proxy" + std::to_string(index) + ".example");
            rules.directDomainSuffix.push_back("direct" + std::to_string(index) + ".example");
        }
        // Index 1 is the vless line as long as the line before it became a node; at() throws if
        // fewer than two nodes came out.
        Bytes document = CoreConfiguration::make(nodes.at(1), true, 20000, "token", rules);
        benchmark::DoNotOptimize(ConfigurationPolicy::validate(document));
        // The minimum keeps the unsigned difference from wrapping below zero. The figure kept is
        // that of the last pass.
        peak = bench::peakBytes() - std::min(bench::peakBytes(), before);
    }
    state.counters["outbounds"] = static_cast<double>(outbounds);
    state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SubscriptionToValidatedDocument)->Unit(benchmark::kMillisecond);

void BM_RouteLookup(benchmark::State& state) {
    for (auto _ : state) {
        // A new executor for each pass, so creating it is part of the measured time.
        ManualExecutor executor;
        auto run = testing::awaitTask(executor,
                                      process::runCapture(VELORA_ROUTE_TOOL, {"-n", "get", "1.1.1.1"}, 2000ms, 65536));
        benchmark::DoNotOptimize(run);
    }
}
// The work happens in a child process while this one waits, so wall time is the figure that tells
// something.
BENCHMARK(BM_RouteLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TunnelCheckOutsideATunnel(benchmark::State& state) {
    TunnelRouteCheck::Settings settings;
    settings.tool = VELORA_ROUTE_TOOL;
    for (auto _ : state) {
        ManualExecutor executor;
        benchmark::DoNotOptimize(testing::awaitTask(executor, TunnelRouteCheck::isActive(settings)));
    }
}
BENCHMARK(BM_TunnelCheckOutsideATunnel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SystemProxyCheck(benchmark::State& state) {
    plist::PlistDict proxies;
    // Fills the nine keys of the three proxy kinds, all pointing at port 20000, the same port the
    // check is asked about below.
    for (std::string kind : {"HTTP", "HTTPS", "SOCKS"}) {
        proxies[kind + "Enable"] = plist::PlistValue(std::int64_t{1});
        proxies[kind + "Proxy"] = plist::PlistValue("127.0.0.1");
        proxies[kind + "Port"] = plist::PlistValue(std::int64_t{20000});
    }
    // Returns a copy of the dictionary on each call, so that copy is part of the measured time.
    SystemProxyCheck::ProxiesReader read = [&proxies] { return std::optional<plist::PlistDict>(proxies); };
    for (auto _ : state) benchmark::DoNotOptimize(SystemProxyCheck::isActive(20000, read));
}
BENCHMARK(BM_SystemProxyCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velora

BENCHMARK_MAIN();
