#include "VeloraHelper/TunnelDNS.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/netconfig/RouteTable.h"
#include "platform/netconfig/SystemBus.h"
#include "platform/syslog/CapturingLogSink.h"
#include "runtime/SerialQueue.h"
#include "runtime/UniqueFd.h"
#include "testsupport/AddressSanitizer.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Eventually.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/NamespaceEntry.h"
#include "testsupport/NetworkLab.h"
#include "testsupport/ProcessFootprint.h"
#include "testsupport/TempRoot.h"
#include "testsupport/bus/FakeResolved.h"
#include "testsupport/bus/SilentBus.h"

namespace velora {
namespace {

using netconfig::IPAddress;
using ::testing::ElementsAre;
namespace RouteTable = netconfig::RouteTable;
using namespace std::chrono_literals;

// Long enough for a loaded machine, short enough that a failing wait fails in seconds.
constexpr auto patience = 10s;

// Bounds short enough for a test to wait them out.
constexpr TunnelDNS::Timing quick{
    .installBound = 1500ms, .exchangeBound = 500ms, .firstRetry = 50ms, .longestRetry = 400ms};
// The same, with a start's bound that leaves a loaded machine time to bring a bus up during the start.
constexpr TunnelDNS::Timing patientStart{
    .installBound = 10s, .exchangeBound = 500ms, .firstRetry = 50ms, .longestRetry = 400ms};

bool soon(const std::function<bool()>& condition) {
    return testing::eventually(condition, patience);
}

// The tunnel's settings are made in the lab's client namespace, which this thread enters, with the
// device a TUN-mode core brings up; the system root holds resolv.conf and the system bus.
class TunnelDNSTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lab.usable()) GTEST_SKIP() << lab.whyNot();
        inside.emplace(lab.client());
        ASSERT_TRUE(lab.tunnelUp());
        tunnel = static_cast<int>(::if_nametoindex(testing::NetworkLab::tunnel));
        ASSERT_NE(tunnel, 0);
    }

    void writeResolvConf(const std::string& text) {
        std::filesystem::create_directories(root.path() / "etc");
        std::ofstream(root.path() / "etc/resolv.conf") << text;
    }

    // The name of the link a packet to `address` leaves through, "none" without a route.
    static std::string linkFor(const std::string& address) {
        auto link = RouteTable::outputLink(*IPAddress::parse(address));
        char name[IF_NAMESIZE] = "none";
        if (link) ::if_indextoname(static_cast<unsigned>(*link), name);
        return name;
    }

    // The calls that give the tunnel's link its server and every name.
    std::vector<std::string> linkSetCalls() const {
        const std::string link = std::to_string(tunnel);
        return {"SetLinkDNS " + link + " 2:172.29.239.2", "SetLinkDomains " + link + " .:routing",
                "SetLinkDefaultRoute " + link + " true"};
    }

    // A start, timed, with the tunnel's link set at resolved and 10.77.0.1 routed through the tunnel,
    // then a stop that takes both back.
    template <class Kept>
    void startAndStop(Kept& dns, const testing::FakeResolved& resolved, const syslog::CapturingLogSink& log,
                      const std::string& what) {
        const auto begun = std::chrono::steady_clock::now();
        const bool started = dns.start();
        std::cout
            << what << (started ? " succeeded" : " failed") << " in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count()
            << " ms\n";
        EXPECT_TRUE(started) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(resolved.linkDNS(tunnel), std::vector<std::string>{"2:172.29.239.2"});
        EXPECT_EQ(linkFor("10.77.0.1"), testing::NetworkLab::tunnel);
        dns.stop();
        EXPECT_TRUE(resolved.linkDNS(tunnel).empty()) << "the stop reverted the link";
        EXPECT_EQ(linkFor("10.77.0.1"), lab.clientInterface());
    }

    // How many lines of the log hold `text`.
    static long linesSaying(const syslog::CapturingLogSink& log, const std::string& text) {
        return std::ranges::count_if(log.lines(),
                                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    static bool logSays(const syslog::CapturingLogSink& log, const std::string& text) {
        return soon([&] {
            return std::ranges::any_of(log.lines(),
                                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
        });
    }

    testing::TempRoot root;
    testing::NetworkLab lab;
    std::optional<testing::NamespaceEntry> inside;
    int tunnel = 0;
};

TEST_F(TunnelDNSTest, WithoutResolvedTheNameServersOutsideTheTunnelAreRoutedThroughIt) {
    const std::string veth = lab.clientInterface();
    const std::string tun = testing::NetworkLab::tunnel;
    // The link-local network on the local link, as a machine's network configuration routes it.
    ASSERT_TRUE(lab.ip({"-n", lab.client(), "route", "add", "169.254.0.0/16", "dev", veth}));
    struct Case {
        const char* name;
        std::optional<std::string> resolvConf;  // none: no file
        // Each name server's link while installed (the link after removal is the one before).
        std::map<std::string, std::string> linkWhileInstalled;
        bool linked = false;  // resolv.conf is a link to the file, as resolvconf makes it
    };
    const std::vector<Case> cases = {
        {"a resolver on the local network", "nameserver 10.77.0.1\n", {{"10.77.0.1", tun}}},
        {"an IPv6 resolver on the local network", "search lan\nnameserver  fd77::1\t\n", {{"fd77::1", tun}}},
        {"a resolver behind the gateway, already in the tunnel", "nameserver 10.77.9.9\n", {{"10.77.9.9", tun}}},
        {"the local host's resolver and link-local ones stay",
         "nameserver 127.0.0.53\nnameserver fe80::1%" + veth +
             "\nnameserver 169.254.1.1\n# nameserver 10.77.0.1\n; nameserver 10.77.0.1\n",
         {{"127.0.0.53", "lo"}, {"169.254.1.1", veth}, {"10.77.0.1", veth}}},
        {"several",
         "nameserver 10.77.0.1\nnameserver 10.77.9.9\nnameserver fd77::1\n",
         {{"10.77.0.1", tun}, {"10.77.9.9", tun}, {"fd77::1", tun}}},
        {"a linked resolv.conf", "nameserver 10.77.0.1\n", {{"10.77.0.1", tun}}, true},
        {"no resolv.conf", std::nullopt, {{"10.77.0.1", veth}}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(root.path() / "etc/resolv.conf");
        if (c.resolvConf && c.linked) {
            std::filesystem::create_directories(root.path() / "run/resolvconf");
            std::ofstream(root.path() / "run/resolvconf/resolv.conf") << *c.resolvConf;
            std::filesystem::create_directories(root.path() / "etc");
            std::filesystem::create_symlink("/run/resolvconf/resolv.conf", root.path() / "etc/resolv.conf");
        } else if (c.resolvConf) {
            writeResolvConf(*c.resolvConf);
        }
        std::map<std::string, std::string> before;
        for (const auto& [server, link] : c.linkWhileInstalled) before[server] = linkFor(server);

        TunnelDNS dns(root.path());
        ASSERT_NO_THROW(dns.install()) << c.name;
        EXPECT_TRUE(dns.published()) << c.name;
        for (const auto& [server, link] : c.linkWhileInstalled) EXPECT_EQ(linkFor(server), link) << c.name << server;
        dns.remove();
        EXPECT_FALSE(dns.published()) << c.name;
        for (const auto& [server, link] : c.linkWhileInstalled)
            EXPECT_EQ(linkFor(server), before[server]) << c.name << server;
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() / "run/dbus")) << "nothing of resolved was asked for";
}

TEST_F(TunnelDNSTest, InstallingTwiceReplacesTheFirstAndTheRoutesEndWithTheDevice) {
    writeResolvConf("nameserver 10.77.0.1\n");
    TunnelDNS dns(root.path());
    dns.install();
    dns.install();  // a route left from the first would refuse the second
    EXPECT_EQ(linkFor("10.77.0.1"), testing::NetworkLab::tunnel);

    // The core ends and takes its device along, before the helper's clean-up runs.
    ASSERT_TRUE(lab.tunnelDown());
    EXPECT_EQ(linkFor("10.77.0.1"), lab.clientInterface());
    dns.remove();
    EXPECT_FALSE(dns.published());

    TunnelDNS none(root.path());
    none.remove();  // without an install: nothing to do
    EXPECT_FALSE(none.published());
}

TEST_F(TunnelDNSTest, WithResolvedTheTunnelLinkGetsTheServerForEveryNameAndResolvConfsServersAreRouted) {
    testing::FakeResolved resolved(root.path());
    // resolv.conf not on resolved's stub: programs ask the local network's resolver directly.
    writeResolvConf("nameserver 127.0.0.53\nnameserver 10.77.0.1\n");
    const std::string link = std::to_string(tunnel);
    TunnelDNS dns(root.path());
    dns.install();
    EXPECT_THAT(resolved.calls(),
                ElementsAre("SetLinkDNS " + link + " 2:172.29.239.2", "SetLinkDomains " + link + " .:routing",
                            "SetLinkDefaultRoute " + link + " true"));
    EXPECT_EQ(linkFor("10.77.0.1"), testing::NetworkLab::tunnel);
    EXPECT_EQ(linkFor("127.0.0.53"), "lo");

    dns.install();
    dns.remove();
    const auto calls = resolved.calls();
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[3], "RevertLink " + link);  // the first install undone before the second
    EXPECT_EQ(calls[7], "RevertLink " + link);
    EXPECT_TRUE(resolved.linkDNS(tunnel).empty());
    EXPECT_EQ(linkFor("10.77.0.1"), lab.clientInterface());
}

// The stub layout of desktops: programs ask resolved, and resolved asks the servers the network
// configuration gave each link, its own global ones and its fallbacks; a program may also ask any
// of those servers itself.
TEST_F(TunnelDNSTest, WhereResolvedRunsTheServersItHoldsForEveryLinkGloballyAndAsFallbackAreRouted) {
    testing::FakeResolved resolved(root.path());
    std::filesystem::create_directories(root.path() / "run/systemd/resolve");
    std::ofstream(root.path() / "run/systemd/resolve/stub-resolv.conf")
        << "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch lan\n";
    std::filesystem::create_directories(root.path() / "etc");
    std::filesystem::create_symlink("/run/systemd/resolve/stub-resolv.conf", root.path() / "etc/resolv.conf");
    const std::string veth = lab.clientInterface();
    const int lan = static_cast<int>(::if_nametoindex(veth.c_str()));
    resolved.setLinkDNS(lan, {"2:10.77.0.1", "10:fd77::1", "10:fe80::1"});
    resolved.setLinkDNS(0, {"2:10.77.0.5", "2:127.0.0.1"});
    resolved.setFallbackDNS({"2:10.77.0.6"});
    // An older NetworkManager puts "~." on the default route's link: resolved asks it every name too.
    resolved.setLinkDomains(lan, {{"lan", false}, {".", true}});
    const auto before = resolved.calls().size();

    auto log = std::make_shared<syslog::CapturingLogSink>();
    TunnelDNS dns(root.path(), nullptr, log);
    dns.install();
    EXPECT_THAT(log->lines(), ElementsAre(::testing::AllOf(::testing::HasSubstr("com.tesmora.mac/DNS"),
                                                           ::testing::HasSubstr("link " + veth + " "),
                                                           ::testing::HasSubstr("(~.)"))));
    for (const auto* server : {"10.77.0.1", "fd77::1", "10.77.0.5", "10.77.0.6"})
        EXPECT_EQ(linkFor(server), testing::NetworkLab::tunnel) << server;
    EXPECT_EQ(linkFor("fe80::1"), veth);
    // The split DNS of the local network stays its own: only the tunnel's link was set.
    const std::string link = std::to_string(tunnel);
    const auto calls = resolved.calls();
    EXPECT_THAT(std::vector(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
                ElementsAre("SetLinkDNS " + link + " 2:172.29.239.2", "SetLinkDomains " + link + " .:routing",
                            "SetLinkDefaultRoute " + link + " true"));
    EXPECT_THAT(resolved.linkDNS(lan), ElementsAre("2:10.77.0.1", "10:fd77::1", "10:fe80::1"));

    dns.remove();
    for (const auto* server : {"10.77.0.1", "fd77::1", "10.77.0.5", "10.77.0.6"}) EXPECT_EQ(linkFor(server), veth);
}

// Roaming or a renewed lease while connected: new servers appear in resolv.conf, at the end of new
// links, or at resolved, and each is routed through the tunnel once it appears.
TEST_F(TunnelDNSTest, ServersThatANetworkChangeBringsAreRoutedThroughTheTunnelUntilTheRemoval) {
    testing::FakeResolved resolved(root.path());
    const auto run = root.path() / "run";
    std::filesystem::create_directories(run / "NetworkManager");
    std::ofstream(run / "NetworkManager/resolv.conf") << "nameserver 10.77.0.1\n";
    std::filesystem::create_directories(root.path() / "etc");
    std::filesystem::create_symlink("/run/NetworkManager/resolv.conf", root.path() / "etc/resolv.conf");
    const std::string veth = lab.clientInterface();
    const std::string tun = testing::NetworkLab::tunnel;
    const auto routed = [&](const char* server) { return soon([&] { return linkFor(server) == tun; }); };

    SerialQueue queue("test.dns");
    TunnelDNS dns(root.path(), &queue);
    queue.sync([&] { dns.install(); });
    EXPECT_EQ(linkFor("10.77.0.1"), tun);

    // The network's own file, rewritten whole as NetworkManager does.
    std::ofstream(run / "NetworkManager/resolv.conf.tmp") << "nameserver 10.77.0.5\n";
    std::filesystem::rename(run / "NetworkManager/resolv.conf.tmp", run / "NetworkManager/resolv.conf");
    // Each wait stops the test when it fails: what follows builds on it.
    ASSERT_TRUE(routed("10.77.0.5"));
    // resolved announces a server for the local link.
    resolved.setLinkDNS(static_cast<int>(::if_nametoindex(veth.c_str())), {"2:10.77.0.6"});
    ASSERT_TRUE(routed("10.77.0.6"));
    // resolv.conf now leads to a folder that did not exist when the install began; then that file
    // is written in place.
    std::filesystem::create_directories(run / "resolvconf");
    std::ofstream(run / "resolvconf/resolv.conf") << "nameserver 10.77.0.7\n";
    std::filesystem::create_symlink("/run/resolvconf/resolv.conf", root.path() / "etc/resolv.conf.new");
    std::filesystem::rename(root.path() / "etc/resolv.conf.new", root.path() / "etc/resolv.conf");
    ASSERT_TRUE(routed("10.77.0.7"));
    std::ofstream(run / "resolvconf/resolv.conf", std::ios::trunc) << "# changed\nnameserver 10.77.0.8\n";
    ASSERT_TRUE(routed("10.77.0.8"));

    queue.sync([&] { dns.remove(); });
    for (const auto* server : {"10.77.0.1", "10.77.0.5", "10.77.0.6", "10.77.0.7", "10.77.0.8"})
        EXPECT_EQ(linkFor(server), veth) << server;
}

// Another local user floods the helper's connection with forged announcements of resolved's: the
// watch rests between batches of them, and still takes in resolved's next change.
TEST_F(TunnelDNSTest, AFloodOfOthersSignalsKeepsNoLaterChangeFromBeingRouted) {
    testing::FakeResolved resolved(root.path());
    writeResolvConf("nameserver 127.0.0.53\n");
    const std::string veth = lab.clientInterface();
    SerialQueue queue("test.dns");
    TunnelDNS dns(root.path(), &queue);
    queue.sync([&] { dns.install(); });

    const auto sent = testing::runProcess(
        {BUS_SIGNAL_SENDER_PATH, "unix:path=" + (root.path() / "run/dbus/system_bus_socket").string(), "65534", "*",
         "flood", "1"},
        {.timeout = 30s});
    ASSERT_TRUE(sent.succeeded()) << sent.err;
    resolved.setLinkDNS(static_cast<int>(::if_nametoindex(veth.c_str())), {"2:10.77.0.6"});
    EXPECT_TRUE(soon([&] { return linkFor("10.77.0.6") == testing::NetworkLab::tunnel; }));
    queue.sync([&] { dns.remove(); });
}

// How many times a thread of this process has waited for something and woken.
long wakesOf(pid_t thread) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return 0;
}

// Another local user sends the helper's connection a small forged signal every millisecond: the
// helper rests between looks, its watch left alone meanwhile, so it wakes for a batch of them, not
// for each; and none of them makes it read resolved again.
TEST_F(TunnelDNSTest, ASmallFloodOfOthersSignalsCostsAWakePerBatchAndNoReading) {
    auto bus = testing::systemBusBelow(root.path());
    std::optional<testing::FakeResolved> resolved(std::in_place, *bus);
    writeResolvConf("nameserver 127.0.0.53\n");
    SerialQueue queue("test.dns");
    TunnelDNS dns(root.path(), &queue);
    queue.sync([&] { dns.install(); });
    // resolved started again: the notice that it came is used up once the link is set there.
    resolved.reset();
    resolved.emplace(*bus);
    ASSERT_TRUE(soon([&] { return resolved->calls() == linkSetCalls(); }));
    const pid_t thread = queue.sync([] { return ::gettid(); });
    const int reads = resolved->serverReads();
    const long wakes = wakesOf(thread);

    constexpr int signals = 1000;
    const auto sent = testing::runProcess(
        {BUS_SIGNAL_SENDER_PATH, "unix:path=" + (root.path() / "run/dbus/system_bus_socket").string(), "65534", "*",
         "trickle", std::to_string(signals), "1000"},
        {.timeout = 60s});
    ASSERT_TRUE(sent.succeeded()) << sent.err;
    // Whatever is left of them is read by now.
    queue.sync([] {});
    const long woken = wakesOf(thread) - wakes;
    std::cout << "the helper's queue woke " << woken << " times for " << signals << " signals\n";
    // A 10 ms rest makes at most a hundred looks a second, each a wake for the descriptor and one for
    // the rest's end; a wake a signal is a thousand.
    EXPECT_LT(woken, signals / 3);
    EXPECT_LE(resolved->serverReads() - reads, 1) << "others' signals made the helper read resolved again";
    queue.sync([&] { dns.remove(); });
}

// Holds a queue busy with a job of its own until released, or until it goes.
class BusyQueue {
public:
    explicit BusyQueue(SerialQueue& queue) {
        queue.async([released = released_.get_future().share()] { released.wait(); });
    }
    ~BusyQueue() { release(); }
    BusyQueue(const BusyQueue&) = delete;
    BusyQueue& operator=(const BusyQueue&) = delete;

    void release() {
        if (!done_) released_.set_value();
        done_ = true;
    }

private:
    std::promise<void> released_;
    bool done_ = false;
};

// Another local user stuffs the helper's connection with big signals as fast as the bus takes them,
// from several connections. While the helper is busy elsewhere (or its CPU is), the bus's queue for
// it fills, and the bus drops what comes for it then: resolved's announcement of a change among
// them, and resolved's answers to the helper's calls too. The helper learns of the change all the
// same within seconds while the stuffing goes on, and says it cannot be sure meanwhile; a stop is
// answered at once and leaves no link.
TEST_F(TunnelDNSTest, AChangeWhileAnotherUserStuffsTheHelpersConnectionIsRoutedWithinSecondsAndAStopAnswered) {
    // A system bus's limits scaled down eightfold (it holds 127 MiB for a connection, 32 MiB a
    // message), so the queue fills eight times sooner.
    constexpr testing::BusLimits limits{
        .incomingBytes = 16l << 20, .outgoingBytes = 16l << 20, .messageBytes = 4l << 20};
    testing::FakeResolved resolved(root.path(), limits);
    writeResolvConf("nameserver 127.0.0.53\n");
    const int lan = static_cast<int>(::if_nametoindex(lab.clientInterface().c_str()));
    const std::string tun = testing::NetworkLab::tunnel;
    auto log = std::make_shared<syslog::CapturingLogSink>();
    SerialQueue queue("test.dns");
    TunnelDNS dns(root.path(), &queue, log);
    queue.sync([&] { dns.install(); });
    const std::string address = "unix:path=" + (root.path() / "run/dbus/system_bus_socket").string();

    struct Flood {
        const char* name;
        long bytes;  // of each signal
        int senders;
        bool answered;  // false: the bus drops resolved's answers to the helper too, as it does then
    };
#ifdef VELORA_ADDRESS_SANITIZER
    // A sanitized helper reads the stuffing at a fraction of the speed: resolved's answers wait
    // behind it, and a stop may come after a reading of resolved's that waits its bound. Big
    // messages it reads slower than two senders send them, so that no answer of resolved's gets
    // through: the figures for those are the unsanitized helper's.
    constexpr auto routedWithin = 15s;
    constexpr auto stoppedWithin = 5s;
    constexpr bool bigMessages = false;
#else
    constexpr auto routedWithin = 5s;
    constexpr auto stoppedWithin = 1s;
    constexpr bool bigMessages = true;
#endif
    // More than the bus keeps for a connection, and than the sockets on the way hold (sd-bus makes
    // its own 8 MiB each way).
    constexpr long beforeTheChange = 48l << 20;
    int round = 0;
    const Flood floods[] = {{"128 KiB signals", 128l << 10, 3, true},
                            {"3 MiB signals", 3l << 20, 2, true},
                            {"128 KiB signals, no answer of resolved's", 128l << 10, 3, false}};
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        if (flood.bytes > (1l << 20) && !bigMessages) continue;
        BusyQueue busy(queue);
        std::vector<std::unique_ptr<testing::ForkedChild>> senders;
        std::vector<UniqueFd> told;
        for (int i = 0; i < flood.senders; ++i) {
            int ends[2];
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
            told.emplace_back(ends[0]);
            const UniqueFd tell(ends[1]);
            // Root starts it; it drops to another user before it connects.
            senders.push_back(std::make_unique<testing::ForkedChild>(
                0, 0,
                testing::ChildProgram{{BUS_SIGNAL_SENDER_PATH, address, "65534", "*", "stuff",
                                       std::to_string(flood.bytes), "60", std::to_string(beforeTheChange)},
                                      {},
                                      {{3, tell.get()}}}));
        }
        // One sender has sent more than the bus keeps for the helper since the helper stopped reading:
        // the bus has dropped some. The bus counts what it holds for the helper against the share of
        // the sender it came from, and reads nothing more of a sender whose share is used up; the
        // queue holds at most one sender's share and a message, so every other sender's signals are
        // dropped as they come and it goes on. A sender that ended has sent nothing more.
        const auto queueFull = [&] {
            std::vector<pollfd> sent;
            for (const auto& end : told) {
                char bytes[64];
                while (::read(end.get(), bytes, sizeof bytes) > 0) {
                }
                sent.push_back({end.get(), POLLIN, 0});
            }
            const auto until = std::chrono::steady_clock::now() + 60s;
            for (auto left = 60s; left > 0s && !sent.empty();
                 left = std::chrono::ceil<std::chrono::seconds>(until - std::chrono::steady_clock::now())) {
                if (::poll(sent.data(), sent.size(), static_cast<int>(std::chrono::milliseconds(left).count())) <= 0)
                    return false;
                for (auto one = sent.begin(); one != sent.end();) {
                    char byte = 0;
                    if (one->revents != 0 && ::read(one->fd, &byte, 1) == 1) return true;
                    one = one->revents != 0 ? sent.erase(one) : one + 1;
                }
            }
            return false;
        };
        ASSERT_TRUE(queueFull()) << "no sender sent its share";
        const std::string server = "10.77.0." + std::to_string(50 + round++);
        if (!flood.answered) resolved.stall({"*"});
        resolved.setLinkDNS(lan, {"2:" + server});
        busy.release();
        const auto released = std::chrono::steady_clock::now();
        EXPECT_TRUE(testing::eventually([&] { return linkFor(server) == tun; }, routedWithin))
            << "not routed in time" << ::testing::PrintToString(log->lines());
        std::cout << flood.name << ": routed "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released)
                         .count()
                  << " ms after the helper read again\n";
        EXPECT_TRUE(logSays(*log, "may drop resolved's announcements")) << ::testing::PrintToString(log->lines());
        if (round == (bigMessages ? 3 : 2)) {
            // The stop comes while the queue is full again: resolved's answer to it is dropped.
            BusyQueue again(queue);
            ASSERT_TRUE(queueFull()) << "no sender sent its share";
            std::promise<void> removed;
            queue.async([&] {
                dns.remove();
                removed.set_value();
            });
            const auto stopped = std::chrono::steady_clock::now();
            again.release();
            removed.get_future().wait();
            const auto took = std::chrono::steady_clock::now() - stopped;
            std::cout << "the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms\n";
            EXPECT_LT(took, stoppedWithin) << "the stop waited for an answer the bus dropped";
            resolved.answer();
            EXPECT_TRUE(soon([&] { return resolved.linkDNS(tunnel).empty(); })) << "the tunnel's link was left set";
        }
        // While crowded, nothing waited on the queue for answers the bus may drop.
        if (!flood.answered)
            EXPECT_EQ(resolved.held("GetAll") + resolved.held("Get"), 0)
                << "resolved was asked over a crowded connection";
        resolved.answer();
    }
    queue.sync([&] { dns.remove(); });
}

// The bus drops every answer of resolved's to the helper, as it does while others' messages fill its
// queue for the helper: a change resolved makes is routed all the same, from the resolv.conf resolved
// writes at each change, and a stop that comes while a reading waits for its answer is answered
// within a second. The link is reverted once resolved's answers come again.
TEST_F(TunnelDNSTest, WhileResolvedsAnswersAreLostAChangeIsRoutedFromItsOwnFileAndAStopAnswersWithinASecond) {
    auto bus = testing::systemBusBelow(root.path());
    testing::FakeResolved resolved(*bus);
    writeResolvConf("nameserver 127.0.0.53\n");
    const int lan = static_cast<int>(::if_nametoindex(lab.clientInterface().c_str()));
    auto log = std::make_shared<syslog::CapturingLogSink>();
    SerialQueue queue("test.dns");
    TunnelDNS dns(root.path(), &queue, log);
    queue.sync([&] { dns.install(); });
    ASSERT_EQ(resolved.linkDNS(tunnel), std::vector<std::string>{"2:172.29.239.2"});

    resolved.stall({"*"});
    resolved.setLinkDNS(lan, {"2:10.77.0.61"});
    EXPECT_TRUE(soon([&] { return linkFor("10.77.0.61") == testing::NetworkLab::tunnel; }))
        << "a change was not routed without resolved's answer" << ::testing::PrintToString(log->lines());
    // A reading of resolved's servers waits for its answer now; the stop comes behind it.
    ASSERT_TRUE(soon([&] { return resolved.held("GetAll") > 0; }));
    std::promise<void> removed;
    const auto stopped = std::chrono::steady_clock::now();
    queue.async([&] {
        dns.remove();
        removed.set_value();
    });
    removed.get_future().wait();
    const auto took = std::chrono::steady_clock::now() - stopped;
    std::cout << "the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_LT(took, 1s) << "the stop waited behind a reading, or for the revert's answer, too long";
    EXPECT_EQ(linkFor("10.77.0.61"), lab.clientInterface());
    resolved.answer();
    EXPECT_TRUE(soon([&] { return resolved.linkDNS(tunnel).empty(); })) << "the tunnel's link was left set";
}

// resolved's own files, its resolv.conf and the state it keeps of each link, are taken only as
// resolved leaves them: servers someone else could have put there are never routed, and the log says
// why. Without a bus, resolved's files alone tell.
TEST_F(TunnelDNSTest, TheServersOfResolvedsOwnFilesAreRoutedOnlyWhenNobodyElseCouldHaveWrittenThem) {
    writeResolvConf("nameserver 127.0.0.53\n");
    std::ofstream(root.path() / "etc/passwd") << "root:x:0:0:root:/root:/bin/bash\n"
                                                 "systemd-resolve:x:991:991:systemd Resolver:/:/usr/sbin/nologin\n";
    const auto folder = root.path() / "run/systemd/resolve";
    std::filesystem::create_directories(folder / "netif");
    struct File {
        const char* name;
        const char* text;
        const char* refusal;  // what the log says of it
    };
    const File resolvConf{"resolv.conf", "nameserver 10.77.0.62\n", "resolved's own resolv.conf"};
    const File linkState{"netif/2", "# This is private data. Do not parse.\nLLMNR=yes\nMDNS=no\nSERVERS=10.77.0.62\n",
                         "a link's state that resolved keeps"};
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool link;  // a link to such a file in its place
        bool routed;
    };
    const Case cases[] = {
        {"root's, as resolved writes it", 0644, 0, false, true},
        {"its own user's, as resolved writes it where it runs as that user", 0644, 991, false, true},
        {"writable by others", 0646, 0, false, false},
        {"writable by its group", 0664, 0, false, false},
        {"another user's", 0644, 65534, false, false},
        {"a link to a file of root's", 0644, 0, true, false},
    };
    const auto install = [&](const std::shared_ptr<syslog::CapturingLogSink>& log) {
        TunnelDNS dns(root.path(), nullptr, log);
        dns.install();
        std::map<std::string, std::string> links;
        for (const auto* server : {"10.77.0.62", "fd77::62", "fd77::63"}) links[server] = linkFor(server);
        dns.remove();
        return links;
    };
    const auto said = [](const syslog::CapturingLogSink& log, const char* text) {
        return std::ranges::count_if(log.lines(),
                                     [&](const std::string& line) { return line.find(text) != line.npos; });
    };
    for (const auto& file : {resolvConf, linkState}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(file.name) + ", " + c.name);
            const auto path = c.link ? root.path() / "resolved.conf" : folder / file.name;
            std::filesystem::remove(folder / file.name);
            std::ofstream(path) << file.text;
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
            ASSERT_EQ(::chown(path.c_str(), c.owner, 0), 0);
            if (c.link) std::filesystem::create_symlink("/resolved.conf", folder / file.name);
            auto log = std::make_shared<syslog::CapturingLogSink>();
            EXPECT_EQ(install(log)["10.77.0.62"], c.routed ? testing::NetworkLab::tunnel : lab.clientInterface());
            EXPECT_EQ(said(*log, file.refusal), c.routed ? 0 : 1) << ::testing::PrintToString(log->lines());
            std::filesystem::remove(folder / file.name);
        }
    }
    // Their folder, when others may write it: none of them is taken.
    std::ofstream(folder / linkState.name) << linkState.text;
    ASSERT_EQ(::chmod((folder / "netif").c_str(), 0777), 0);
    auto log = std::make_shared<syslog::CapturingLogSink>();
    EXPECT_EQ(install(log)["10.77.0.62"], lab.clientInterface());
    EXPECT_EQ(said(*log, linkState.refusal), 1) << ::testing::PrintToString(log->lines());
    ASSERT_EQ(::chmod((folder / "netif").c_str(), 0755), 0);
    // resolved's own folder, when others may write it: nothing below it is taken, and that is said once.
    std::ofstream(folder / resolvConf.name) << resolvConf.text;
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    log = std::make_shared<syslog::CapturingLogSink>();
    EXPECT_EQ(install(log)["10.77.0.62"], lab.clientInterface());
    EXPECT_EQ(said(*log, resolvConf.refusal) + said(*log, linkState.refusal), 1)
        << ::testing::PrintToString(log->lines());
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    std::filesystem::remove(folder / resolvConf.name);

    // Each server of a link's state as resolved writes it, with a port, a name, or a link.
    std::ofstream(folder / linkState.name, std::ios::trunc)
        << "SERVERS=10.77.0.62:5353#dns.example [fd77::62]:853#dns.example fe80::1%2 fd77::63\nDOMAINS=~corp\n";
    log = std::make_shared<syslog::CapturingLogSink>();
    const auto links = install(log);
    for (const auto* server : {"10.77.0.62", "fd77::62", "fd77::63"})
        EXPECT_EQ(links.at(server), testing::NetworkLab::tunnel) << server;

    // Refused files, read again at each change: each refusal is said once.
    for (const auto& file : {resolvConf, linkState}) {
        std::ofstream(folder / file.name, std::ios::trunc) << file.text;
        ASSERT_EQ(::chown((folder / file.name).c_str(), 65534, 0), 0);
    }
    log = std::make_shared<syslog::CapturingLogSink>();
    SerialQueue queue("test.dns");
    TunnelDNS dns(root.path(), &queue, log);
    queue.sync([&] { dns.install(); });
    for (int change = 1; change <= 3; ++change) {
        const std::string server = "10.77.0." + std::to_string(80 + change);
        writeResolvConf("nameserver " + server + "\n");
        ASSERT_TRUE(soon([&] { return linkFor(server) == testing::NetworkLab::tunnel; })) << server;
    }
    for (const auto& file : {resolvConf, linkState})
        EXPECT_EQ(said(*log, file.refusal), 1) << ::testing::PrintToString(log->lines());
    queue.sync([&] { dns.remove(); });
}

// A laptop's months: a connection after another and a busy network. What each connection and each
// change took (bus connections and what GLib made for them) ends with it.
TEST_F(TunnelDNSTest, NothingItHoldsGrowsOverManyConnectionsAndNetworkChanges) {
    testing::FakeResolved resolved(root.path());
    writeResolvConf("nameserver 127.0.0.53\n");
    const int lan = static_cast<int>(::if_nametoindex(lab.clientInterface().c_str()));
    SerialQueue queue("test.dns");
    TunnelDNS dns(root.path(), &queue);
    const auto connection = [&] {
        queue.sync([&] { dns.install(); });
        queue.sync([&] { dns.remove(); });
    };
    for (int i = 0; i < 3; ++i) connection();  // what GLib makes once for a process
    const auto descriptors = testing::settledCount(testing::openDescriptors);
    const auto threads = testing::settledCount(testing::runningThreads);
    for (int i = 0; i < 100; ++i) connection();
    // A little room for GLib's pool threads, which come and go with its work.
    EXPECT_TRUE(testing::settlesAtMost(testing::openDescriptors, descriptors + 2)) << "after 100 connections";
    EXPECT_TRUE(testing::settlesAtMost(testing::runningThreads, threads + 2)) << "after 100 connections";

    queue.sync([&] { dns.install(); });
    const auto connected = testing::settledCount(testing::openDescriptors);
    // Servers of the local network's own subnet, which only a host route sends through the tunnel.
    for (int i = 10; i < 210; ++i) {
        const std::string server = "10.77.0." + std::to_string(i);
        resolved.setLinkDNS(lan, {"2:" + server});
        ASSERT_TRUE(soon([&] { return linkFor(server) == testing::NetworkLab::tunnel; })) << server;
    }
    EXPECT_TRUE(testing::settlesAtMost(testing::openDescriptors, connected + 2)) << "after 200 changes";
    EXPECT_TRUE(testing::settlesAtMost(testing::runningThreads, threads + 2)) << "after 200 changes";
    queue.sync([&] { dns.remove(); });
}

// A slow boot or an upgrade of resolved: it takes its name after the connection, or again, with or
// without its saved state, and announces nothing of what it holds.
TEST_F(TunnelDNSTest, AResolvedThatStartsAfterTheConnectionOrAgainGetsTheTunnelsLinkAndItsServersAreRouted) {
    auto bus = testing::systemBusBelow(root.path());
    writeResolvConf("nameserver 127.0.0.53\n");
    const int lan = static_cast<int>(::if_nametoindex(lab.clientInterface().c_str()));
    const std::string link = std::to_string(tunnel);
    const std::string tun = testing::NetworkLab::tunnel;
    SerialQueue queue("test.dns");
    TunnelDNS dns(root.path(), &queue);
    queue.sync([&] { dns.install(); });

    struct Start {
        const char* what;
        std::map<int, std::vector<std::string>> saved;
        const char* server;  // the local network's, which resolved holds from its start
    };
    const std::vector<Start> starts = {
        {"resolved starts after the connection", {{lan, {"2:10.77.0.5"}}}, "10.77.0.5"},
        {"it starts again without its saved state", {{lan, {"2:10.77.0.6"}}}, "10.77.0.6"},
        {"it starts again with its saved state", {{tunnel, {"2:172.29.239.2"}}, {lan, {"2:10.77.0.7"}}}, "10.77.0.7"},
    };
    std::optional<testing::FakeResolved> resolved;
    for (const auto& start : starts) {
        resolved.reset();
        resolved.emplace(*bus, start.saved);
        ASSERT_TRUE(soon([&] { return resolved->calls().size() >= 3; })) << start.what;
        EXPECT_THAT(resolved->calls(),
                    ElementsAre("SetLinkDNS " + link + " 2:172.29.239.2", "SetLinkDomains " + link + " .:routing",
                                "SetLinkDefaultRoute " + link + " true"))
            << start.what;
        ASSERT_TRUE(soon([&] { return linkFor(start.server) == tun; })) << start.what;
    }
    queue.sync([&] { dns.remove(); });
    EXPECT_EQ(resolved->calls().back(), "RevertLink " + link);
    for (const auto& start : starts) EXPECT_EQ(linkFor(start.server), lab.clientInterface()) << start.server;
}

// A reading can fail (resolved busy), and changes come faster than they are read: the servers
// resolved holds last are routed all the same, with no later change to tell of them.
TEST_F(TunnelDNSTest, AReadingThatFailedIsMadeAgainAndTheLastOfManyRapidChangesIsRouted) {
    testing::FakeResolved resolved(root.path());
    writeResolvConf("nameserver 127.0.0.53\n");
    const int lan = static_cast<int>(::if_nametoindex(lab.clientInterface().c_str()));
    const std::string tun = testing::NetworkLab::tunnel;
    SerialQueue queue("test.dns");
    TunnelDNS dns(root.path(), &queue);
    // Only the test's own change is announced, so nothing but the failed reading tells of it.
    resolved.announceCalls(false);
    queue.sync([&] { dns.install(); });

    // Servers of the local network's own subnet, which only a host route sends through the tunnel.
    resolved.refuse("GetAll");
    const int reads = resolved.serverReads();
    resolved.setLinkDNS(lan, {"2:10.77.0.200"});
    ASSERT_TRUE(soon([&] { return resolved.serverReads() > reads; })) << "the change was read";
    resolved.answerAgain("GetAll");
    ASSERT_TRUE(soon([&] { return linkFor("10.77.0.200") == tun; }));

    for (int i = 10; i < 160; ++i) resolved.setLinkDNS(lan, {"2:10.77.0." + std::to_string(i)});
    EXPECT_TRUE(soon([&] { return linkFor("10.77.0.159") == tun; }));
    queue.sync([&] { dns.remove(); });
}

// Readings of resolved that fail now and then during a session, as answers the bus drops while
// another user fills its queue for the helper: the log says the first failure and its end, and how
// many more came once, when the session ends.
TEST_F(TunnelDNSTest, ReadingsThatFailTimeAfterTimeAreSaidOnceASessionAndCounted) {
    testing::FakeResolved resolved(root.path());
    writeResolvConf("nameserver 127.0.0.53\n");
    const int lan = static_cast<int>(::if_nametoindex(lab.clientInterface().c_str()));
    auto log = std::make_shared<syslog::CapturingLogSink>();
    SerialQueue queue("test.dns");
    TunnelDNS dns(root.path(), &queue, log, quick);
    resolved.announceCalls(false);
    queue.sync([&] { dns.install(); });
    constexpr int failures = 3;
    for (int failure = 1; failure <= failures; ++failure) {
        SCOPED_TRACE("failure " + std::to_string(failure));
        resolved.refuse("GetAll");
        const int reads = resolved.serverReads();
        const std::string server = "10.77.0." + std::to_string(20 + failure);
        resolved.setLinkDNS(lan, {"2:" + server});
        ASSERT_TRUE(soon([&] { return resolved.serverReads() > reads; })) << "the change was read";
        resolved.answerAgain("GetAll");
        // A reading from now on is answered; the queue's work that read is done after it.
        const int answered = resolved.serverReads();
        ASSERT_TRUE(soon([&] { return resolved.serverReads() > answered; })) << "the reading was made again";
        queue.sync([] {});
        EXPECT_EQ(linkFor(server), testing::NetworkLab::tunnel);
    }
    queue.sync([&] { dns.remove(); });
    EXPECT_THAT(
        log->lines(),
        ElementsAre(::testing::HasSubstr("the tunnel's DNS is not complete"),
                    ::testing::HasSubstr("the tunnel's DNS is complete again"),
                    ::testing::HasSubstr("the tunnel's DNS was not complete 2 more times during this TUN session")));
}

TEST_F(TunnelDNSTest, AnInstallThatFailsLeavesNothingSet) {
    const std::string link = std::to_string(tunnel);
    struct Case {
        const char* name;
        std::function<void(testing::FakeResolved*, const std::filesystem::path& root)> fault;
        bool withResolved;
        std::vector<std::string> calls;
        // What the log says of the failure below the system root, if a test of it.
        std::function<std::string(const std::filesystem::path& root)> logged = {};
    };
    const std::vector<Case> cases = {
        {"resolved refuses the server",
         [](testing::FakeResolved* r, auto&) { r->refuse("SetLinkDNS"); },
         true,
         {"SetLinkDNS " + link + " 2:172.29.239.2", "RevertLink " + link}},
        {"resolved refuses the routing domain",
         [](testing::FakeResolved* r, auto&) { r->refuse("SetLinkDomains"); },
         true,
         {"SetLinkDNS " + link + " 2:172.29.239.2", "SetLinkDomains " + link + " .:routing", "RevertLink " + link}},
        {"a route for the second name server exists already",
         [&](testing::FakeResolved*, auto&) {
             ASSERT_TRUE(lab.ip({"-n", lab.client(), "route", "add", "10.77.0.1/32", "dev", lab.clientInterface(),
                                 "proto", "static"}));
         },
         false,
         {}},
        // Nothing is set at resolved: the name servers programs ask are unknown.
        {"resolved does not tell its servers", [](testing::FakeResolved* r, auto&) { r->refuse("GetAll"); }, true, {}},
        {"resolv.conf cannot be read",
         [](testing::FakeResolved*, const std::filesystem::path& r) {
             std::filesystem::remove(r / "etc/resolv.conf");
             std::filesystem::create_directory(r / "etc/resolv.conf");
         },
         true,
         {},
         [](const std::filesystem::path& r) {
             return "read (not a regular file) " + (r / "etc/resolv.conf").string() + ": Invalid argument";
         }},
        {"resolv.conf a loop of links",
         [](testing::FakeResolved*, const std::filesystem::path& r) {
             std::filesystem::remove(r / "etc/resolv.conf");
             std::filesystem::create_symlink("/etc/resolv.conf", r / "etc/resolv.conf");
         },
         false,
         {},
         [](const std::filesystem::path& r) {
             return "open " + (r / "etc/resolv.conf").string() + ": Too many levels of symbolic links";
         }},
        // Last: the device does not come back.
        {"no tunnel device", [&](testing::FakeResolved*, auto&) { ASSERT_TRUE(lab.tunnelDown()); }, true, {}},
    };
    for (const auto& c : cases) {
        testing::TempRoot caseRoot;
        std::filesystem::create_directories(caseRoot.path() / "etc");
        std::ofstream(caseRoot.path() / "etc/resolv.conf") << "nameserver fd77::1\nnameserver 10.77.0.1\n";
        std::optional<testing::FakeResolved> resolved;
        if (c.withResolved) resolved.emplace(caseRoot.path());
        c.fault(resolved ? &*resolved : nullptr, caseRoot.path());

        auto log = std::make_shared<syslog::CapturingLogSink>();
        TunnelDNS dns(caseRoot.path(), nullptr, log);
        EXPECT_THROW(dns.install(), TunnelDNS::Failure) << c.name;
        EXPECT_FALSE(dns.published()) << c.name;
        // The log names the cause: the call, the path and the errno's text.
        if (c.logged)
            EXPECT_THAT(log->lines(), ::testing::Contains(::testing::EndsWith(
                                          "the tunnel's DNS cannot be set: the name servers cannot be read: " +
                                          c.logged(caseRoot.path()))))
                << c.name;
        if (resolved) {
            EXPECT_EQ(resolved->calls(), c.calls) << c.name;
        }
        EXPECT_EQ(linkFor("fd77::1"), lab.clientInterface()) << c.name;  // the first route was taken back
        if (!c.withResolved) {
            EXPECT_EQ(linkFor("10.77.0.1"), lab.clientInterface()) << "someone else's route stays";
        }
    }
}

// Runs `install` on a thread of its own; `endedWithin` waits for its end a little past `bound`. An
// install that outlives that has no deadline at all: the test program ends then and there, since
// waiting would hang it.
std::future<bool> installAside(TunnelDNS& dns) {
    auto outcome = std::make_shared<std::promise<bool>>();
    auto ended = outcome->get_future();
    std::thread([&dns, outcome] {
        try {
            dns.install();
            outcome->set_value(true);
        } catch (const TunnelDNS::Failure&) {
            outcome->set_value(false);
        }
    }).detach();
    return ended;
}

bool endedWithin(std::future<bool>& ended, std::chrono::milliseconds bound) {
    if (ended.wait_for(bound + 5s) != std::future_status::ready) {
        std::cerr << "the install did not end within its bound\n";
        std::_Exit(1);
    }
    return ended.get();
}

// A start while another user holds every slot the bus keeps for connections that still
// authenticate, or while resolved is stuck: the tunnel's link cannot be set, so the start fails
// within its bound and leaves nothing; one whose bus answers within the bound succeeds.
TEST_F(TunnelDNSTest, AStartWhoseBusOrResolvedDoesNotAnswerFailsWithinItsBoundAndLeavesNothing) {
    const auto linkSet = linkSetCalls();
    struct Case {
        const char* name;
        bool silentBus;          // a socket that takes connections and never answers
        bool resolvedStalled;    // resolved holds its name and answers nothing
        bool busComesBack;       // the silent socket makes way for a bus and resolved during the start
        bool busPaused = false;  // the bus and resolved are there, and the bus has stopped
    };
    const std::vector<Case> cases = {
        {"a bus that accepts and never authenticates", true, false, false},
        {"resolved whose calls time out", false, true, false},
        {"a bus that has stopped answering", false, false, false, true},
        // resolved is not on the new bus yet: the start succeeds, and resolved gets the link on coming.
        {"a bus that does not answer, then answers within the bound", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot caseRoot;
        std::filesystem::create_directories(caseRoot.path() / "etc");
        std::ofstream(caseRoot.path() / "etc/resolv.conf") << "nameserver 127.0.0.53\nnameserver 10.77.0.1\n";
        std::optional<testing::SilentBus> silent;
        std::unique_ptr<testing::PrivateBus> bus;
        std::optional<testing::FakeResolved> resolved;
        if (c.silentBus) silent.emplace(caseRoot.path());
        if (c.resolvedStalled || c.busPaused) {
            bus = testing::systemBusBelow(caseRoot.path());
            resolved.emplace(*bus, std::map<int, std::vector<std::string>>{},
                             c.resolvedStalled ? std::set<std::string>{"*"} : std::set<std::string>{});
            if (c.busPaused) bus->pause();
        }
        auto log = std::make_shared<syslog::CapturingLogSink>();
        SerialQueue queue("test.dns");
        const TunnelDNS::Timing timing = c.busComesBack ? patientStart : quick;
        TunnelDNS dns(caseRoot.path(), &queue, log, timing);
        const auto begun = std::chrono::steady_clock::now();
        auto ended = installAside(dns);
        if (c.busComesBack) {
            // From this thread: the bus ends with the thread that started it.
            ASSERT_TRUE(silent->called(patience)) << "the start asked the bus";
            silent.reset();
            bus = testing::systemBusBelow(caseRoot.path());
            resolved.emplace(*bus);
        }
        const bool installed = endedWithin(ended, timing.installBound);
        EXPECT_EQ(installed, c.busComesBack);
        EXPECT_EQ(dns.published(), c.busComesBack);
        if (c.busComesBack) {
            EXPECT_TRUE(soon([&] { return resolved->calls() == linkSet; }))
                << ::testing::PrintToString(resolved->calls()) << ::testing::PrintToString(log->lines());
            EXPECT_EQ(linkFor("10.77.0.1"), testing::NetworkLab::tunnel);
            queue.sync([&] { dns.remove(); });
        } else {
            EXPECT_LT(std::chrono::steady_clock::now() - begun, quick.installBound + 2s);
            EXPECT_THAT(log->lines(), ElementsAre(::testing::HasSubstr("the tunnel's DNS cannot be set")));
            if (resolved) resolved->answer();
            if (bus) bus->resume();
        }
        EXPECT_EQ(linkFor("10.77.0.1"), lab.clientInterface()) << "the route was taken back";
        if (resolved) {
            // Whatever reached resolved was taken back.
            EXPECT_TRUE(soon([&] { return resolved->linkDNS(tunnel).empty(); }));
        }
    }
}

// The CPU time a thread of this process has used.
std::chrono::milliseconds cpuOf(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    // After the name: the state, then ten more before the user and the system time.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stol(field);
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Bytes of file notices this process has not read yet, over all its inotify descriptors.
std::size_t unreadNotices() {
    std::size_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) != "anon_inode:inotify") continue;
        int queued = 0;
        if (::ioctl(std::stoi(entry.path().filename().string()), FIONREAD, &queued) == 0)
            bytes += static_cast<std::size_t>(queued);
    }
    return bytes;
}

// A split-DNS link (routing domains only, no default route), as a second VPN or a connection with a
// routing domain makes it: resolved's resolv.conf leaves its servers out. While another local user
// crowds the helper's connection with small forged signals, each of that link's server changes is
// routed through the tunnel from resolved's state of the link, within seconds, for a small share of
// a core.
TEST_F(TunnelDNSTest, ASplitDNSLinksServerChangedWhileOthersCrowdTheConnectionIsRoutedFromResolvedsState) {
    auto bus = testing::systemBusBelow(root.path());
    std::optional<testing::FakeResolved> first(std::in_place, *bus);
    auto& resolved = *first;
    writeResolvConf("nameserver 127.0.0.53\n");
    const int lan = static_cast<int>(::if_nametoindex(lab.clientInterface().c_str()));
    const std::string tun = testing::NetworkLab::tunnel;
    resolved.setLinkDomains(lan, {{"corp", true}});
    resolved.setLinkDefaultRoute(lan, false);
    resolved.setLinkDNS(lan, {"2:10.77.0.70"});
    // Another user's state of a link, which is never read, and said so once however often the
    // files are read.
    std::ofstream(root.path() / "run/systemd/resolve/netif/99") << "SERVERS=10.77.0.79\n";
    ASSERT_EQ(::chown((root.path() / "run/systemd/resolve/netif/99").c_str(), 65534, 65534), 0);
    auto log = std::make_shared<syslog::CapturingLogSink>();
    SerialQueue queue("test.dns");
    TunnelDNS dns(root.path(), &queue, log);
    queue.sync([&] { dns.install(); });
    ASSERT_EQ(linkFor("10.77.0.70"), tun);
    const pid_t thread = queue.sync([] { return ::gettid(); });

    // Eight every millisecond for ten seconds: far more in a second than the connection otherwise
    // gets. A loaded machine only makes the flood last longer.
    testing::ForkedChild flood(
        0, 0,
        testing::ChildProgram{{BUS_SIGNAL_SENDER_PATH,
                               "unix:path=" + (root.path() / "run/dbus/system_bus_socket").string(), "65534", "*",
                               "trickle", "10000", "1000", "8"}});
    ASSERT_TRUE(logSays(*log, "others' messages crowd")) << ::testing::PrintToString(log->lines());
    const auto cpu = cpuOf(thread);
    const auto begun = std::chrono::steady_clock::now();
    const auto settled = [&] {
        return std::ranges::any_of(log->lines(),
                                   [](const std::string& line) { return line.find("no longer crowded") != line.npos; });
    };
    // The links' folder is replaced by one made aside, holding a new server, whose announcement the
    // bus drops: the watch on resolved's folder sees the new one come in its place.
    {
        // Every notice of the link's setting taken in, with the reading it brought, on the queue.
        ASSERT_TRUE(testing::eventually([&] { return queue.sync([] { return unreadNotices() == 0; }); }, 5s));
        const auto folder = root.path() / "run/systemd/resolve";
        std::filesystem::create_directories(folder / "netif.new");
        std::ofstream(folder / "netif.new" / std::to_string(lan)) << "SERVERS=10.77.0.74\n";
        ASSERT_EQ(::chmod((folder / "netif.new").c_str(), 0755), 0);
        std::filesystem::rename(folder / "netif", folder / "netif.old");
        std::filesystem::rename(folder / "netif.new", folder / "netif");
        const auto changed = std::chrono::steady_clock::now();
        EXPECT_TRUE(testing::eventually([&] { return linkFor("10.77.0.74") == tun; }, 5s))
            << "a server in a replaced links' folder not routed in time" << ::testing::PrintToString(log->lines());
        std::cout
            << "10.77.0.74, in a replaced links' folder, routed in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed).count()
            << " ms\n";
        EXPECT_FALSE(settled()) << "routed only after the crowding: " << ::testing::PrintToString(log->lines());
    }
    for (int change = 1; change <= 3; ++change) {
        const std::string server = "10.77.0." + std::to_string(70 + change);
        resolved.setLinkDNS(lan, {"2:" + server});
        const auto changed = std::chrono::steady_clock::now();
        EXPECT_TRUE(testing::eventually([&] { return linkFor(server) == tun; }, 5s))
            << server << " not routed in time" << ::testing::PrintToString(log->lines());
        std::cout
            << server << " routed in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed).count()
            << " ms\n";
        EXPECT_FALSE(settled()) << "routed only after the crowding: " << ::testing::PrintToString(log->lines());
    }
    // resolved starts again meanwhile: the new one gets the tunnel's link while the crowding lasts.
    first.reset();
    testing::FakeResolved again(*bus);
    const auto restarted = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::eventually([&] { return again.calls() == linkSetCalls(); }, 5s))
        << ::testing::PrintToString(again.calls()) << ::testing::PrintToString(log->lines());
    std::cout
        << "the restarted resolved had the link in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted).count()
        << " ms\n";
    EXPECT_FALSE(settled()) << "linked only after the crowding: " << ::testing::PrintToString(log->lines());
    EXPECT_TRUE(flood.wait(60s).succeeded()) << "the flood ended";
    // One crowding, said once; one file refused, said once.
    const auto count = [&](const char* text) {
        return std::ranges::count_if(log->lines(),
                                     [&](const std::string& line) { return line.find(text) != line.npos; });
    };
    EXPECT_EQ(count("others' messages crowd"), 1) << ::testing::PrintToString(log->lines());
    EXPECT_EQ(count("a link's state that resolved keeps"), 1) << ::testing::PrintToString(log->lines());
    EXPECT_NE(linkFor("10.77.0.79"), tun);
    const auto used = cpuOf(thread) - cpu;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    std::cout << "the helper's queue used " << used.count() << " ms of CPU in the " << took.count()
              << " ms of the flood\n";
#ifndef VELORA_ADDRESS_SANITIZER
    // A quarter of a core at most; CPU time, which a loaded machine does not stretch.
    EXPECT_LE(used * 4, took) << "the flood cost the helper too much";
#endif
    queue.sync([&] { dns.remove(); });
    EXPECT_EQ(linkFor("10.77.0.73"), lab.clientInterface());
}

// Another local user sends a burst of big forged signals now and then for as long as a TUN session
// lasts, each crowding the helper's connection for a moment: the log says the first crowding and its
// end, and how many more came once, when the session ends; two bursts, the fewest that leave one
// unsaid, as well as more.
TEST_F(TunnelDNSTest, WhatAnotherUserCrowdingTheConnectionTimeAfterTimeMakesTheHelperLogIsBoundedPerSession) {
    auto bus = testing::systemBusBelow(root.path());
    testing::FakeResolved resolved(*bus);
    writeResolvConf("nameserver 127.0.0.53\n");
    SerialQueue queue("test.dns");
    auto timing = quick;
    timing.watch.lookAgainAfterCrowding = 200ms;
    // Nothing but the end of a crowding makes the helper read resolved again.
    resolved.announceCalls(false);
    for (const int bursts : {2, 4}) {
        SCOPED_TRACE(std::to_string(bursts) + " bursts");
        auto log = std::make_shared<syslog::CapturingLogSink>();
        TunnelDNS dns(root.path(), &queue, log, timing);
        queue.sync([&] { dns.install(); });
        const auto said = [&](const char* text) { return linesSaying(*log, text); };
        for (int burst = 1; burst <= bursts; ++burst) {
            SCOPED_TRACE("burst " + std::to_string(burst));
            const int reads = resolved.serverReads();
            // Four signals of 256 KiB: more than a look finds waiting once the helper rested.
            const auto sent = testing::runProcess(
                {BUS_SIGNAL_SENDER_PATH, "unix:path=" + (root.path() / "run/dbus/system_bus_socket").string(), "65534",
                 "*", "big", "aay", std::to_string(256 << 10), "4"},
                {.timeout = 30s});
            ASSERT_TRUE(sent.succeeded()) << sent.err;
            // While crowded, nothing is asked of resolved: a reading of its servers over the bus tells
            // that the crowding ended.
            ASSERT_TRUE(soon([&] { return resolved.serverReads() > reads; })) << ::testing::PrintToString(log->lines());
        }
        EXPECT_EQ(said("others' messages crowd"), 1) << ::testing::PrintToString(log->lines());
        EXPECT_EQ(said("no longer crowded"), 1) << ::testing::PrintToString(log->lines());
        queue.sync([&] { dns.remove(); });
        const std::string count = "others' messages crowded the connection to the system bus ";
        const auto lines = log->lines();
        const auto summary =
            std::ranges::find_if(lines, [&](const auto& line) { return line.find(count) != line.npos; });
        ASSERT_NE(summary, lines.end()) << ::testing::PrintToString(lines);
        // A burst may be seen as more than one crowding on a loaded machine.
        EXPECT_GE(std::stoi(summary->substr(summary->find(count) + count.size())), bursts - 1) << *summary;
        EXPECT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    }
}

// A tunnel DNS that keeps its connection from its making, as the helper's does, and is ended on its
// queue, which its timers act on. Starts and stops run on that queue.
class KeptTunnelDNS {
public:
    KeptTunnelDNS(SerialQueue& queue, const std::filesystem::path& root, std::shared_ptr<syslog::LogSink> log,
                  TunnelDNS::Timing timing = {})
        : queue_(queue) {
        dns_.emplace(root, &queue, std::move(log), timing);
        queue_.sync([&] { dns_->keepConnected(); });
    }
    ~KeptTunnelDNS() {
        queue_.sync([&] {
            dns_->remove();
            dns_.reset();
        });
    }
    KeptTunnelDNS(const KeptTunnelDNS&) = delete;
    KeptTunnelDNS& operator=(const KeptTunnelDNS&) = delete;

    bool connected() {
        return queue_.sync([&] { return dns_->connected(); });
    }
    // Whether the install succeeded.
    bool start() {
        return queue_.sync([&] {
            try {
                dns_->install();
                return true;
            } catch (const TunnelDNS::Failure&) {
                return false;
            }
        });
    }
    // A start, and `then` on the queue right after it, before any other work of the queue's.
    template <class Then>
    auto startAndThen(Then then) {
        return queue_.sync([&] {
            dns_->install();
            return then();
        });
    }
    void stop() {
        queue_.sync([&] { dns_->remove(); });
    }

private:
    SerialQueue& queue_;
    std::optional<TunnelDNS> dns_;
};

// A TUN session starts while another local user floods the connection the helper keeps: the start
// says the connection is crowded, as a session that the crowding meets later does, under the same
// bound.
TEST_F(TunnelDNSTest, AStartWhileAnotherUserCrowdsTheKeptConnectionSaysSo) {
    testing::FakeResolved resolved(root.path());
    writeResolvConf("nameserver 127.0.0.53\n");
    auto log = std::make_shared<syslog::CapturingLogSink>();
    SerialQueue queue("test.dns");
    KeptTunnelDNS dns(queue, root.path(), log);
    // Sixteen at a time, a millisecond or more apart, 500 times: a crowding that lasts past the next start.
    testing::ForkedChild flood(
        0, 0,
        testing::ChildProgram{{BUS_SIGNAL_SENDER_PATH,
                               "unix:path=" + (root.path() / "run/dbus/system_bus_socket").string(), "65534", "*",
                               "trickle", "8000", "1000", "16"}});
    const auto said = [&](const char* text) { return linesSaying(*log, text); };
    // A first session, which the crowding meets, or which starts in it.
    ASSERT_TRUE(dns.start());
    ASSERT_TRUE(logSays(*log, "others' messages crowd")) << ::testing::PrintToString(log->lines());
    // The next starts while the connection is still crowded: nothing can tell it otherwise.
    const auto atItsStart = dns.startAndThen([&] { return said("others' messages crowd"); });
    ASSERT_EQ(said("no longer crowded"), 0) << "the flood ended too soon" << ::testing::PrintToString(log->lines());
    EXPECT_EQ(atItsStart, 2) << ::testing::PrintToString(log->lines());
    EXPECT_TRUE(flood.wait(60s).succeeded()) << "the flood ended";
    EXPECT_TRUE(logSays(*log, "no longer crowded")) << ::testing::PrintToString(log->lines());
    dns.stop();
    EXPECT_EQ(said("others' messages crowd"), 2) << ::testing::PrintToString(log->lines());
}

// Another local user holds every slot the bus keeps for connections that still authenticate, which
// keeps any new connection from being taken, after the helper connected: each TUN start is served on
// the connection the helper keeps from its own start, made again by itself when the bus started
// again, and succeeds with the tunnel's link set at resolved.
TEST_F(TunnelDNSTest, StartsWhileAnotherUserHoldsTheBussSlotsForNewConnectionsAreServedOnTheKeptOne) {
    constexpr testing::BusLimits limits{.incompleteConnections = 16};
    auto bus = testing::systemBusBelow(root.path(), limits);
    std::optional<testing::FakeResolved> started(std::in_place, *bus);
    writeResolvConf("nameserver 127.0.0.53\nnameserver 10.77.0.1\n");
    auto log = std::make_shared<syslog::CapturingLogSink>();
    SerialQueue queue("test.dns");
    KeptTunnelDNS dns(queue, root.path(), log);
    ASSERT_TRUE(dns.connected());
    // The bus starts again while nothing is installed.
    started.reset();
    bus.reset();
    ASSERT_TRUE(soon([&] { return !dns.connected(); })) << "the end was seen";
    bus = testing::systemBusBelow(root.path(), limits);
    testing::FakeResolved resolved(*bus);
    ASSERT_TRUE(soon([&] { return dns.connected(); })) << "connected again";

    // Twice the slots, so one the bus drops is taken by another of the flood's, not by the helper's.
    // Root starts it; it drops to another user before it connects.
    testing::ForkedChild flood(
        0, 0,
        testing::ChildProgram{{BUS_SIGNAL_SENDER_PATH,
                               "unix:path=" + (root.path() / "run/dbus/system_bus_socket").string(), "65534", "-",
                               "hold", std::to_string(2 * limits.incompleteConnections)}});
    ASSERT_TRUE(soon([&] {
        return !netconfig::SystemBus::connect(root.path(), std::chrono::steady_clock::now() + 300ms);
    })) << "the flood did not keep a new connection out";

    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        startAndStop(dns, resolved, *log, "start " + std::to_string(start));
    }
    EXPECT_TRUE(dns.connected()) << "the kept connection stays";
}

// Another local user stuffs the connection the helper keeps while no TUN session runs, with more
// than the bus holds for it: the helper reads and passes over what comes all along, holding nothing
// more for it, and a start made meanwhile is served on that connection with the tunnel's link set.
TEST_F(TunnelDNSTest, AStartWhileAnotherUserStuffsTheKeptConnectionIsServedOnIt) {
    // A system bus's limits scaled down eightfold (it holds 127 MiB for a connection).
    constexpr testing::BusLimits limits{
        .incomingBytes = 16l << 20, .outgoingBytes = 16l << 20, .messageBytes = 4l << 20};
    testing::FakeResolved resolved(root.path(), limits);
    writeResolvConf("nameserver 127.0.0.53\nnameserver 10.77.0.1\n");
    auto log = std::make_shared<syslog::CapturingLogSink>();
    SerialQueue queue("test.dns");
    KeptTunnelDNS dns(queue, root.path(), log);
    ASSERT_TRUE(dns.connected());
    const auto descriptors = testing::settledCount(testing::openDescriptors);
    const auto threads = testing::settledCount(testing::runningThreads);

    std::vector<std::unique_ptr<testing::ForkedChild>> senders;
    std::vector<pollfd> told;
    std::vector<UniqueFd> ends;
    for (int i = 0; i < 3; ++i) {
        int pipe[2];
        ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
        ends.emplace_back(pipe[0]);
        told.push_back({pipe[0], POLLIN, 0});
        const UniqueFd tell(pipe[1]);
        // Root starts it; it drops to another user before it connects. Each tells once it has sent
        // half as much again as the bus holds for the helper.
        senders.push_back(std::make_unique<testing::ForkedChild>(
            0, 0,
            testing::ChildProgram{
                {BUS_SIGNAL_SENDER_PATH, "unix:path=" + (root.path() / "run/dbus/system_bus_socket").string(), "65534",
                 "*", "stuff", std::to_string(128 << 10), "60", std::to_string(24 << 20)},
                {},
                {{3, tell.get()}}}));
    }
    for (auto& one : told) ASSERT_EQ(::poll(&one, 1, 60'000), 1) << "a sender did not send its share";

    startAndStop(dns, resolved, *log, "the start");
    senders.clear();
    ends.clear();
    EXPECT_TRUE(testing::settlesAtMost(testing::openDescriptors, descriptors + 2));
    EXPECT_TRUE(testing::settlesAtMost(testing::runningThreads, threads + 2));
    EXPECT_TRUE(dns.connected()) << "the kept connection stays";
}

// The bus hangs up on every connection the helper makes while no TUN session runs: the helper tries
// again by itself, backing off from its first retry, says once that the bus does not answer, and
// once that it answers again when a bus that answers comes.
TEST_F(TunnelDNSTest, AKeptConnectionTheBusRefusesIsTriedAgainBackingOffAndSaidOnce) {
    writeResolvConf("nameserver 127.0.0.53\n");
    std::optional<testing::SilentBus> silent(std::in_place, root.path());
    auto log = std::make_shared<syslog::CapturingLogSink>();
    SerialQueue queue("test.dns");
    constexpr TunnelDNS::Timing backingOff{
        .installBound = 1500ms, .exchangeBound = 500ms, .firstRetry = 50ms, .longestRetry = 800ms};
    // Its first attempt waits in the socket's backlog until its bound: this returns after it.
    KeptTunnelDNS dns(queue, root.path(), log, backingOff);
    const auto first = std::chrono::steady_clock::now();
    int attempts = 0;
    for (const auto until = first + patience; attempts < 6 && std::chrono::steady_clock::now() < until;)
        attempts += silent->hangUp(100ms);
    const auto took = std::chrono::steady_clock::now() - first;
    ASSERT_GE(attempts, 6) << "the helper did not try again" << ::testing::PrintToString(log->lines());
    // The waits before the next five: 50, 100, 200, 400 and 800 ms, 1.55 s; without the backoff 0.25.
    std::cout << "six attempts in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_GE(took, 1s) << "it tried again without backing off";
    const auto said = [&](const char* text) { return linesSaying(*log, text); };
    EXPECT_EQ(said("the system bus does not answer; trying again"), 1) << ::testing::PrintToString(log->lines());

    silent.reset();
    auto bus = testing::systemBusBelow(root.path());
    EXPECT_TRUE(soon([&] { return dns.connected(); })) << ::testing::PrintToString(log->lines());
    EXPECT_TRUE(logSays(*log, "the system bus answers again")) << ::testing::PrintToString(log->lines());
    EXPECT_EQ(said("does not answer"), 1) << ::testing::PrintToString(log->lines());
}

// The kept connection cannot be made: at the helper's start the bus has stopped, or the way to its
// socket is a loop of links (an attempt that fails outright rather than going unanswered, which must
// not end the helper), or the bus started again during a TUN session and stopped before it ended.
// The helper makes its connection by itself once the bus answers, with no file changing to tell it
// where the bus merely goes on.
TEST_F(TunnelDNSTest, AKeptConnectionThatCannotBeMadeIsMadeByItselfOnceTheBusAnswers) {
    struct Case {
        const char* name;
        bool stoppedAtStart = false;
        bool loopAtStart = false;
        bool lostInSession = false;
    };
    const Case cases[] = {
        {"a bus stopped at the helper's start", true},
        {"a loop of links on the way to the bus's socket", false, true},
        {"a bus that started again during a session and stopped", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot caseRoot;
        std::filesystem::create_directories(caseRoot.path() / "etc");
        std::ofstream(caseRoot.path() / "etc/resolv.conf") << "nameserver 127.0.0.53\n";
        const auto run = caseRoot.path() / "run";
        std::unique_ptr<testing::PrivateBus> bus;
        if (c.loopAtStart) {
            std::filesystem::create_directories(run);
            std::filesystem::create_symlink("dbus", run / "dbus");
        } else {
            bus = testing::systemBusBelow(caseRoot.path());
            if (c.stoppedAtStart) bus->pause();
        }
        auto log = std::make_shared<syslog::CapturingLogSink>();
        SerialQueue queue("test.dns");
        KeptTunnelDNS dns(queue, caseRoot.path(), log, quick);
        if (c.lostInSession) {
            ASSERT_TRUE(dns.connected());
            ASSERT_TRUE(dns.start()) << ::testing::PrintToString(log->lines());
            {
                // Stopped before the helper sees it come.
                BusyQueue busy(queue);
                bus.reset();
                bus = testing::systemBusBelow(caseRoot.path());
                bus->pause();
            }
            ASSERT_TRUE(logSays(*log, "the system bus does not answer")) << ::testing::PrintToString(log->lines());
            dns.stop();
        } else {
            ASSERT_TRUE(logSays(*log, "the system bus does not answer")) << ::testing::PrintToString(log->lines());
            EXPECT_FALSE(dns.connected());
        }
        if (c.loopAtStart) {
            std::filesystem::remove(run / "dbus");
            bus = testing::systemBusBelow(caseRoot.path());
        } else {
            bus->resume();
        }
        EXPECT_TRUE(soon([&] { return dns.connected(); })) << ::testing::PrintToString(log->lines());
    }
}

// Another user keeps the helper's queue at the bus full during a start, and the bus drops answers
// meant for it: a question whose answer was lost costs one attempt, not the start, which asks again
// and ends with the tunnel's link set and every server resolved holds routed. A resolved slower than
// one attempt's bound gets its time from a later one.
TEST_F(TunnelDNSTest, AStartWhoseAnswerIsLostAsksAgainAndSucceedsWithinItsBound) {
    const auto linkSet = linkSetCalls();
    const int lan = static_cast<int>(::if_nametoindex(lab.clientInterface().c_str()));
    struct Case {
        const char* name;
        const char* lost;                  // resolved's method held at first, answered once the start asks it again
        bool busPaused = false;            // instead answered once the start asked, the bus stopped for a while
        std::chrono::milliseconds late{};  // how late resolved answers every reading of its servers
    };
    const Case cases[] = {
        {"resolved's answer to the reading of its servers", "GetAll"},
        {"resolved's answer to setting the tunnel's link", "SetLinkDNS"},
        {"the bus's answer to whether resolved runs", "GetAll", true},
        // Later than the first attempt's bound: each attempt as long as the first would never get it.
        {"resolved answers every reading late", nullptr, false, patientStart.exchangeBound + 200ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot caseRoot;
        std::filesystem::create_directories(caseRoot.path() / "etc");
        std::ofstream(caseRoot.path() / "etc/resolv.conf") << "nameserver 127.0.0.53\nnameserver 10.77.0.1\n";
        auto bus = testing::systemBusBelow(caseRoot.path());
        testing::FakeResolved resolved(*bus, {{lan, {"2:10.77.0.5"}}},
                                       c.lost ? std::set<std::string>{c.lost} : std::set<std::string>{});
        // Told only by resolved's answer: its own resolv.conf leaves fallback servers out.
        resolved.setFallbackDNS({"2:10.77.0.6"});
        resolved.answerLate(c.late);
        auto log = std::make_shared<syslog::CapturingLogSink>();
        SerialQueue queue("test.dns");
        TunnelDNS dns(caseRoot.path(), &queue, log, patientStart);
        const auto begun = std::chrono::steady_clock::now();
        auto ended = installAside(dns);
        // No assertion returns before the start ends: it uses what this scope holds.
        if (c.lost) EXPECT_TRUE(soon([&] { return resolved.asked(c.lost) >= 1; })) << "the start asked resolved";
        if (c.busPaused) {
            // The start is connected and waits for resolved's answer, which waits in the stopped bus
            // with the start's next question, whether resolved runs. No event tells that question's
            // bound is over: the bus stays stopped longer than the bounds of the waiting attempt and
            // the next one together. A load that holds the start back until the bus goes on makes the
            // case weaker, never failing: any attempt that asks after then is answered.
            bus->pause();
            resolved.answer();
            std::this_thread::sleep_for(2s);
            bus->resume();
        } else if (c.lost) {
            // Within the start: an attempt that waited out the whole start would never ask again.
            EXPECT_TRUE(soon([&] { return resolved.asked(c.lost) >= 2; }))
                << "the start did not ask again" << ::testing::PrintToString(log->lines());
            resolved.answer();
        }
        EXPECT_TRUE(endedWithin(ended, patientStart.installBound)) << ::testing::PrintToString(log->lines());
        std::cout
            << c.name << ": the start took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count()
            << " ms\n";
        const auto calls = resolved.calls();
        EXPECT_TRUE(calls.size() >= linkSet.size() && std::equal(linkSet.rbegin(), linkSet.rend(), calls.rbegin()))
            << ::testing::PrintToString(calls);
        EXPECT_EQ(resolved.linkDNS(tunnel), std::vector<std::string>{"2:172.29.239.2"});
        for (const auto* server : {"10.77.0.1", "10.77.0.5", "10.77.0.6"})
            EXPECT_EQ(linkFor(server), testing::NetworkLab::tunnel) << server;
        queue.sync([&] { dns.remove(); });
        EXPECT_EQ(linkFor("10.77.0.6"), lab.clientInterface());
    }
}

// A bus that hangs up on every connection, while the watch has news at once (a file written in
// resolv.conf's folder): the start tries again, backing off from its first retry to its longest,
// until its bound, and no faster.
TEST_F(TunnelDNSTest, AStartWhoseBusHangsUpTriesAgainBackingOffUntilItsBound) {
    writeResolvConf("nameserver 10.77.0.1\n");
    const testing::SilentBus bus(root.path());
    auto log = std::make_shared<syslog::CapturingLogSink>();
    TunnelDNS dns(root.path(), nullptr, log, quick);
    auto ended = installAside(dns);
    int attempts = 0;
    bool news = false;
    while (ended.wait_for(0s) != std::future_status::ready) {
        attempts += bus.hangUp(10ms);
        if (attempts > 0 && !news) {
            std::ofstream(root.path() / "etc/hosts") << "127.0.0.1 localhost\n";
            news = true;
        }
    }
    EXPECT_FALSE(endedWithin(ended, quick.installBound));
    // 0, 50, 150, 350, 750 and 1150 ms: six; without the backoff thirty, and without a rest hundreds.
    std::cout << attempts << " attempts\n";
    EXPECT_GE(attempts, 3) << "it did not try again";
    EXPECT_LE(attempts, 12) << "it tried again too often";
    EXPECT_EQ(linkFor("10.77.0.1"), lab.clientInterface());

    // A wait before the next attempt longer than what is left of the start's bound: the start ends
    // at its bound all the same.
    constexpr TunnelDNS::Timing longWaits{
        .installBound = 1000ms, .exchangeBound = 400ms, .firstRetry = 5s, .longestRetry = 5s};
    TunnelDNS waiting(root.path(), nullptr, log, longWaits);
    const auto begun = std::chrono::steady_clock::now();
    auto failed = installAside(waiting);
    while (failed.wait_for(0s) != std::future_status::ready) (void)bus.hangUp(10ms);
    EXPECT_FALSE(endedWithin(failed, longWaits.installBound));
    // Two seconds' margin for a loaded machine; a wait past the bound takes four more.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, longWaits.installBound + 2s) << "the wait passed the bound";
}

// While connected, the bus ends and another user's silent socket takes its place, then a bus comes
// back, and resolved on it has not the tunnel's link: the helper keeps trying, says so while it
// cannot, and sets the link as soon as it can.
TEST_F(TunnelDNSTest, ABusThatEndsOrFallsSilentWhileConnectedIsMadeAgainAndTheLinkSetOnceItAnswers) {
    writeResolvConf("nameserver 127.0.0.53\n");
    const auto linkSet = linkSetCalls();
    auto bus = testing::systemBusBelow(root.path());
    std::optional<testing::FakeResolved> resolved(std::in_place, *bus);
    auto log = std::make_shared<syslog::CapturingLogSink>();
    SerialQueue queue("test.dns");
    TunnelDNS dns(root.path(), &queue, log, quick);
    queue.sync([&] { dns.install(); });
    ASSERT_EQ(resolved->calls(), linkSet);

    resolved.reset();
    bus.reset();
    std::optional<testing::SilentBus> silent(std::in_place, root.path());
    ASSERT_TRUE(silent->called(patience)) << "the helper asked the bus again";
    // The helper says once that it keeps trying, for the first thing that failed: a read of the servers
    // in the moment without a bus may come before the silent one.
    ASSERT_TRUE(logSays(*log, "; trying again")) << ::testing::PrintToString(log->lines());
    silent.reset();
    bus = testing::systemBusBelow(root.path());
    resolved.emplace(*bus);
    ASSERT_TRUE(soon([&] { return resolved->calls().size() >= 3; })) << ::testing::PrintToString(log->lines());
    EXPECT_EQ(resolved->calls(), linkSet);
    EXPECT_TRUE(logSays(*log, "the tunnel's DNS is complete again")) << ::testing::PrintToString(log->lines());
    queue.sync([&] { dns.remove(); });
    EXPECT_EQ(resolved->calls().back(), "RevertLink " + std::to_string(tunnel));
}

// resolved starts again while connected, and its first answers come late: a call that timed out is
// tried again, and the notice that it came holds until the link is set there.
TEST_F(TunnelDNSTest, ACallThatTimesOutAfterResolvedCameBackIsTriedAgainUntilTheLinkIsSet) {
    writeResolvConf("nameserver 127.0.0.53\n");
    auto bus = testing::systemBusBelow(root.path());
    std::optional<testing::FakeResolved> resolved(std::in_place, *bus);
    auto log = std::make_shared<syslog::CapturingLogSink>();
    SerialQueue queue("test.dns");
    TunnelDNS dns(root.path(), &queue, log, quick);
    queue.sync([&] { dns.install(); });

    resolved.reset();
    resolved.emplace(*bus, std::map<int, std::vector<std::string>>{}, std::set<std::string>{"SetLinkDNS"});
    // Only the helper's own attempts tell it to try again, no announcement of the late answer.
    resolved->announceCalls(false);
    // Setting its link waits out the deadline (held until the fake answers again): the helper sets it
    // again only once the first call timed out. The helper says once that it keeps trying.
    ASSERT_TRUE(soon([&] { return resolved->held("SetLinkDNS") >= 2; }))
        << "the link was not set again after a call that timed out" << ::testing::PrintToString(log->lines());
    EXPECT_TRUE(logSays(*log, "; trying again")) << ::testing::PrintToString(log->lines());
    resolved->answer();
    const auto linkSet = linkSetCalls();
    EXPECT_TRUE(soon([&] {
        const auto calls = resolved->calls();
        return calls.size() >= linkSet.size() && std::equal(linkSet.rbegin(), linkSet.rend(), calls.rbegin());
    })) << ::testing::PrintToString(resolved->calls());
    queue.sync([&] { dns.remove(); });
}

// The bus stops answering while connected, and the network changes meanwhile: the helper keeps
// asking, says so, and once the bus answers routes the new server; resolved never left, so its link
// is not set again.
TEST_F(TunnelDNSTest, ABusThatStopsAnsweringWhileConnectedIsAskedAgainAndNeverTakenForResolvedLeaving) {
    writeResolvConf("nameserver 127.0.0.53\n");
    auto bus = testing::systemBusBelow(root.path());
    testing::FakeResolved resolved(*bus);
    auto log = std::make_shared<syslog::CapturingLogSink>();
    SerialQueue queue("test.dns");
    TunnelDNS dns(root.path(), &queue, log, quick);
    queue.sync([&] { dns.install(); });
    const auto calls = resolved.calls();

    bus->pause();
    std::ofstream(root.path() / "etc/resolv.conf.new") << "nameserver 10.77.0.9\n";
    std::filesystem::rename(root.path() / "etc/resolv.conf.new", root.path() / "etc/resolv.conf");
    const bool said = logSays(*log, "does not answer");
    // Before anything can fail: a wait without a deadline would hold the queue until then.
    bus->resume();
    EXPECT_TRUE(said);
    EXPECT_TRUE(soon([&] { return linkFor("10.77.0.9") == testing::NetworkLab::tunnel; }));
    EXPECT_TRUE(logSays(*log, "the tunnel's DNS is complete again"));
    EXPECT_EQ(resolved.calls(), calls) << "resolved never left: its link was not set again";
    queue.sync([&] { dns.remove(); });
}

// resolved stops for good while connected; the network changes later: its servers are routed all
// the same, from resolv.conf alone.
TEST_F(TunnelDNSTest, AfterResolvedStopsWhileConnectedAServerLaterWrittenIntoResolvConfIsRouted) {
    writeResolvConf("nameserver 127.0.0.53\n");
    auto bus = testing::systemBusBelow(root.path());
    std::optional<testing::FakeResolved> resolved(std::in_place, *bus);
    SerialQueue queue("test.dns");
    TunnelDNS dns(root.path(), &queue, syslog::systemLog(), quick);
    queue.sync([&] { dns.install(); });
    resolved.reset();
    std::ofstream(root.path() / "etc/resolv.conf.new") << "nameserver 10.77.0.9\n";
    std::filesystem::rename(root.path() / "etc/resolv.conf.new", root.path() / "etc/resolv.conf");
    EXPECT_TRUE(soon([&] { return linkFor("10.77.0.9") == testing::NetworkLab::tunnel; }));
    queue.sync([&] { dns.remove(); });
}

// Fast TUN sessions, each start right after the last stop, as a core brings its device up and takes
// it down before it ends: resolved forgets the last session's link, and its server, only after the
// next start has set its own. Every start succeeds at once, and the tunnel going away is no failure
// of its DNS: nothing is tried through a device that is gone.
TEST_F(TunnelDNSTest, AStartRightAfterAStopSucceedsWhileResolvedStillHoldsTheLastTunnelsLink) {
    testing::FakeResolved resolved(root.path());
    writeResolvConf("nameserver 127.0.0.53\nnameserver 10.77.0.1\n");
    const int lan = static_cast<int>(::if_nametoindex(lab.clientInterface().c_str()));
    resolved.setLinkDNS(lan, {"2:10.77.0.5", "10:fd77::5"});
    auto log = std::make_shared<syslog::CapturingLogSink>();
    SerialQueue queue("test.dns");
    KeptTunnelDNS dns(queue, root.path(), log);
    constexpr int sessions = 60;
    int failed = 0;
    std::optional<int> last;  // the link resolved has not forgotten yet
    for (int session = 0; session < sessions; ++session) {
        if (session > 0) ASSERT_TRUE(lab.tunnelUp());
        const int link = static_cast<int>(::if_nametoindex(testing::NetworkLab::tunnel));
        const bool started = dns.start();
        if (!started) ++failed;
        EXPECT_TRUE(started) << "session " << session << ::testing::PrintToString(log->lines());
        if (last) resolved.setLinkDNS(*last, {});
        EXPECT_EQ(linkFor("10.77.0.5"), testing::NetworkLab::tunnel) << "session " << session;
        // The core takes its device down and ends; resolved announces what it still holds of it.
        ASSERT_TRUE(lab.tunnelDown());
        resolved.setLinkDNS(lan, {"2:10.77.0.5", "10:fd77::5"});
        dns.stop();
        last = link;
    }
    std::cout << failed << " of " << sessions << " starts failed\n";
    EXPECT_FALSE(std::ranges::any_of(log->lines(), [](const std::string& line) {
        return line.find("not complete") != line.npos || line.find("cannot be set") != line.npos;
    })) << ::testing::PrintToString(log->lines());
    ASSERT_TRUE(lab.tunnelUp());
}

}  // namespace
}  // namespace velora
