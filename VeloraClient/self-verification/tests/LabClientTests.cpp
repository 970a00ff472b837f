// The client under test run as a person at a terminal would run it, in the client namespace of the
// network lab, against the real helper daemon installed by the real installation script and the
// stand-in core, which forwards from the node's address and sets up the tunnel in TUN mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "VeloraClient/self-verification/tests/LabClient.h"
#include "platform/files/Files.h"
#include "platform/netconfig/RouteTable.h"
#include "testsupport/Eventually.h"
#include "testsupport/bus/FakeResolved.h"

namespace velora::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::string domainLine = "DOMAIN_CONFIG_REFRESH=true; LOGIN_DOMAIN_COUNT=1";
const std::string unavailable =
    "SERVICE_VERIFICATION_FAILED: Unable to reach the VPN service. Install or repair it in Settings.";

class LabClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lab.usable()) GTEST_SKIP() << "network lab unavailable: " << lab.whyNot();
        machine.emplace(lab);
    }
    // A core that ended before it was ready says why only here: in TUN mode the helper reads its
    // standard error.
    void TearDown() override {
        if (!HasFailure() || !machine) return;
        std::ifstream reasons(machine->installation().root() / "core.stderr");
        if (reasons) std::cerr << "The stand-in core's own errors:\n" << reasons.rdbuf();
    }

    std::unique_ptr<PtyProcess> start(const std::vector<std::string>& switches) { return machine->start(switches); }
    // A live run that signs in and holds its first TUN connection while it samples.
    std::unique_ptr<PtyProcess> sampling() {
        auto run = start({"--verify-live-vpn", "--verify-stability"});
        EXPECT_TRUE(run->waitFor("Test email: ", std::chrono::seconds(30)));
        run->type("Tester@Velora.TEST\n");
        EXPECT_TRUE(run->waitFor("Test password: "));
        run->type("s3cret pass\n");
        EXPECT_TRUE(run->waitFor("SAMPLE_1_1=", std::chrono::seconds(60))) << run->output();
        return run;
    }
    static std::optional<int> signIn(PtyProcess& run) { return LabClient::signIn(run); }
    static std::vector<std::string> resultLines(const PtyProcess& run) { return LabClient::resultLines(run); }

    NetworkLab lab;
    std::optional<LabClient> machine;
};

TEST_F(LabClientTest, ServiceStartsAndStopsTheRealHelpersCoreTwice) {
    auto run = start({"--verify-service"});
    EXPECT_EQ(run->wait(std::chrono::seconds(60)), 0) << run->output() << run->errorOutput();
    EXPECT_THAT(run->lines(), ElementsAre(domainLine, "SERVICE_START_STOP_1=true", "SERVICE_START_STOP_2=true",
                                          "SERVICE_VERIFICATION_PASSED"));
    EXPECT_FALSE(machine->coreRunning());
}

TEST_F(LabClientTest, ABusyHelperIsRefusedBeforeAnyPromptOrSignIn) {
    // Another run of the client holds a connection open while it samples.
    auto holder = start({"--verify-stability"});
    ASSERT_TRUE(holder->waitFor("Test email: ", std::chrono::seconds(30)));
    holder->type("Tester@Velora.TEST\n");
    ASSERT_TRUE(holder->waitFor("Test password: "));
    holder->type("s3cret pass\n");
    ASSERT_TRUE(holder->waitFor("SAMPLE_1_1=", std::chrono::seconds(60))) << holder->output();
    const auto logins = machine->api().loginRequests();

    auto service = start({"--verify-service"});
    EXPECT_EQ(service->wait(), 1) << service->output();
    EXPECT_THAT(service->lines(), ElementsAre(domainLine, "SERVICE_VERIFICATION_FAILED: SERVICE_BUSY"));
    auto modes = start({"--verify-modes"});
    EXPECT_EQ(modes->wait(), 1) << modes->output();
    EXPECT_THAT(modes->lines(), ElementsAre(domainLine, "SERVICE_VERIFICATION_FAILED: SERVICE_BUSY"));
    auto live = start({"--verify-live-vpn"});
    EXPECT_EQ(live->wait(), 1) << live->output();
    EXPECT_THAT(live->lines(), ElementsAre(domainLine,
                                           "SERVICE_VERIFICATION_FAILED: SERVICE_BUSY: Disconnect the "
                                           "current VPN connection from the menu first."));
    EXPECT_EQ(machine->api().loginRequests(), logins);

    // The holder goes away abruptly: the helper ends its core and takes the tunnel down.
    holder.reset();
    EXPECT_TRUE(
        eventually([&] { return !machine->coreRunning() && !machine->tunnelPresent(); }, std::chrono::seconds(15)));
}

TEST_F(LabClientTest, InstallationRunsTheRealScriptWithConsentAndTheHelperThenServes) {
    machine->useRealInstallationScript();
    // A connection of another run is still open: the installation asks nothing first.
    auto holder = sampling();
    if (::testing::Test::HasFailure()) return;

    auto run = machine->startWithConsent({"--install-service"});
    EXPECT_EQ(run->wait(std::chrono::seconds(90)), 0) << run->output() << run->errorOutput();
    EXPECT_THAT(run->lines(), ElementsAre(domainLine, "SERVICE_INSTALLED", "SERVICE_VERIFICATION_PASSED"));
    EXPECT_TRUE(fs::exists(machine->scriptRan()));

    holder.reset();
    ASSERT_TRUE(eventually([&] { return !machine->coreRunning(); }, std::chrono::seconds(15)));
    auto service = start({"--verify-service"});
    EXPECT_EQ(service->wait(std::chrono::seconds(60)), 0) << service->output();
}

TEST_F(LabClientTest, InstallingAsRootIsRefusedByTheRealScriptAndLeavesTheHelperAsItWas) {
    // The helper serves a desktop user; a run as root asks the script to serve user 0.
    machine->useRealInstallationScript();
    const auto policy = files::readAll(machine->installation().helperFolder() / "policy.plist", 1 << 20);
    auto run = machine->start({"--install-service"}, true);
    EXPECT_EQ(run->wait(std::chrono::seconds(60)), 1) << run->output();
    EXPECT_THAT(run->lines(), ElementsAre(domainLine,
                                          "SERVICE_VERIFICATION_FAILED: Service installation or removal "
                                          "did not finish. Check system authorization."));
    EXPECT_TRUE(fs::exists(machine->scriptRan()));
    EXPECT_EQ(files::readAll(machine->installation().helperFolder() / "policy.plist", 1 << 20), policy);
}

TEST_F(LabClientTest, AMissingOrRefusingHelperEndsTheRunWithoutAHang) {
    // Missing: the helper is installed but no daemon serves its endpoint.
    machine->stopHelper();
    auto missing = start({"--verify-modes"});
    EXPECT_EQ(missing->wait(std::chrono::seconds(60)), 1) << missing->output();
    EXPECT_THAT(missing->lines(), ElementsAre(domainLine, unavailable));

    // Refusing: the daemon serves another user only.
    auto policy = machine->installation().defaultPolicy();
    policy["ClientRequirement"] = HelperInstallation::requirementOf(machine->executable());
    policy["AllowedUID"] = std::int64_t{strangerUID};
    machine->installation().writePolicy(policy);
    machine->startHelper();
    auto refused = start({"--verify-service"});
    EXPECT_EQ(refused->wait(std::chrono::seconds(60)), 1) << refused->output();
    EXPECT_THAT(refused->lines(), ElementsAre(domainLine, unavailable));
    EXPECT_FALSE(machine->coreRunning());
}

// Both ways to the helper: dropping either link must make the helper restore the proxies.
class LabTransportTest : public LabClientTest, public ::testing::WithParamInterface<Transport> {
protected:
    void SetUp() override {
        if (!lab.usable()) GTEST_SKIP() << "network lab unavailable: " << lab.whyNot();
        machine.emplace(lab, GetParam());
    }
};

TEST_P(LabTransportTest, ModesConnectEveryModeThroughTheNodeAndRestoreTheMachine) {
    const auto before = machine->systemProxies();
    ASSERT_EQ(before, plist::PlistValue(HelperInstallation::userProxies()));
    auto run = start({"--verify-modes"});
    EXPECT_EQ(signIn(*run), 0) << run->output() << run->errorOutput();
    EXPECT_THAT(
        resultLines(*run),
        ElementsAre(domainLine, "MODE_automatic=true; EXIT_IP=10.77.0.3", "RESTORE_automatic=true",
                    "MODE_global=true; EXIT_IP=10.77.0.3", "RESTORE_global=true", "MODE_tun=true; EXIT_IP=10.77.0.3",
                    "RESTORE_tun=true", "XPC_DISCONNECT_RESTORES_PROXY=true", "SERVICE_VERIFICATION_PASSED"));
    // The baseline went out directly, every mode through the core.
    EXPECT_THAT(machine->pages().traceCallers(), ElementsAre("10.77.0.2", "10.77.0.3", "10.77.0.3", "10.77.0.3"));
    EXPECT_EQ(machine->systemProxies(), before);
    // The run's last step drops its link: the helper puts the proxies back first, and ends the core
    // and takes the tunnel down as the run ends, later on a loaded machine.
    EXPECT_TRUE(eventually([&] { return !machine->coreRunning() && !machine->tunnelPresent(); }));
}

INSTANTIATE_TEST_SUITE_P(BothTransports, LabTransportTest, ::testing::Values(Transport::xpc, Transport::legacy),
                         [](const auto& info) { return info.param == Transport::xpc ? "Xpc" : "Socket"; });

TEST_F(LabClientTest, ModesSeeACoreThatLeavesFromTheClientsOwnAddress) {
    machine->scriptCore({{"forward", {{"source", "10.77.0.2"}}}});
    const auto before = machine->systemProxies();
    auto run = start({"--verify-modes"});
    EXPECT_EQ(signIn(*run), 1) << run->output();
    EXPECT_THAT(resultLines(*run),
                ElementsAre(domainLine, "SERVICE_VERIFICATION_FAILED: SYSTEM_TRAFFIC_BYPASSED_PROXY"));
    EXPECT_EQ(machine->systemProxies(), before);
    EXPECT_FALSE(machine->coreRunning());
}

TEST_F(LabClientTest, ATracePageOfMegabytesEndsTheModesBeforeAnyPrompt) {
    machine->pages().padTrace(4 << 20);
    auto run = start({"--verify-modes"});
    EXPECT_EQ(run->wait(std::chrono::seconds(60)), 1) << run->output();
    EXPECT_THAT(run->lines(),
                ElementsAre(domainLine, "SERVICE_VERIFICATION_FAILED: The response exceeds the maximum size."));
    EXPECT_EQ(machine->api().loginRequests(), 0u);
}

TEST_F(LabClientTest, LiveTunnelConnectsTwiceThroughTheRealTunnel) {
    auto run = start({"--verify-live-vpn"});
    EXPECT_EQ(signIn(*run), 0) << run->output() << run->errorOutput();
    EXPECT_THAT(resultLines(*run),
                ElementsAre(domainLine, "LIVE_CONNECT_1=true", "TUNNEL_DNS_1=true",
                            "LIVE_DISCONNECT_1=true; ROUTE_RESTORED=true", "LIVE_CONNECT_2=true", "TUNNEL_DNS_2=true",
                            "LIVE_DISCONNECT_2=true; ROUTE_RESTORED=true", "SERVICE_VERIFICATION_PASSED"));
    EXPECT_TRUE(!machine->tunnelPresent());
}

// A UDP port 53 in the lab's internet namespace that only counts the datagrams reaching it.
class CountingResolver {
public:
    CountingResolver(const NetworkLab& lab, const char* address) : address_(address) {
        NamespaceEntry there(lab.internet());
        socket_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const sockaddr_in local = at(address);
        if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("cannot listen on " + std::string(address));
    }
    // Sends a query for an A record from the calling thread's namespace, as a program would.
    void query() const {
        static const unsigned char question[] = {0x12, 0x34, 1,   0,   0,   1, 0,   0,   0,   0,   0, 0, 7, 'e', 'x',
                                                 'a',  'm',  'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0,   1};
        UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const sockaddr_in target = at(address_);
        ::sendto(sender.get(), question, sizeof question, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    }
    // Takes what arrived so far.
    int received() {
        char datagram[512];
        while (::recv(socket_.get(), datagram, sizeof datagram, 0) > 0) ++count_;
        return count_;
    }

private:
    static sockaddr_in at(const char* address) {
        sockaddr_in result{};
        result.sin_family = AF_INET;
        result.sin_port = htons(53);
        ::inet_pton(AF_INET, address, &result.sin_addr);
        return result;
    }

    const char* address_;
    UniqueFd socket_;
    int count_ = 0;
};

TEST_F(LabClientTest, InTunModeNoQueryLeavesForTheLocalResolverOutsideTheTunnelAndNothingRemainsAfter) {
    // The machine asks the resolver of its local network, as a home router's is (no resolved),
    // through the link that resolvconf and NetworkManager make of resolv.conf.
    const fs::path root = machine->installation().root();
    fs::create_directories(root / "run/NetworkManager");
    std::ofstream(root / "run/NetworkManager/resolv.conf") << "nameserver 10.77.0.1\n";
    fs::create_directories(root / "etc");
    fs::create_symlink("/run/NetworkManager/resolv.conf", root / "etc/resolv.conf");
    // Beside it on the same network, a second listener: what is sent to it after the query shows
    // that the query, had it left outside the tunnel, would have arrived first.
    ASSERT_TRUE(lab.ip({"-n", lab.internet(), "addr", "add", "10.77.0.4/32", "dev", "lo"}));
    CountingResolver resolver(lab, "10.77.0.1");
    CountingResolver neighbour(lab, "10.77.0.4");
    const auto server = *netconfig::IPAddress::parse("10.77.0.1");
    const auto ownLink = netconfig::RouteTable::outputLink(server);
    resolver.query();
    ASSERT_TRUE(eventually([&] { return resolver.received() == 1; }));

    auto holder = sampling();
    if (::testing::Test::HasFailure()) return;
    EXPECT_NE(holder->output().find("TUNNEL_DNS_1=true"), std::string::npos) << holder->output();
    EXPECT_EQ(netconfig::RouteTable::outputLink(server), static_cast<int>(::if_nametoindex(NetworkLab::tunnel)));
    for (int i = 0; i < 3; ++i) {
        resolver.query();
        neighbour.query();
    }
    ASSERT_TRUE(eventually([&] { return neighbour.received() == 3; }));
    EXPECT_EQ(resolver.received(), 1);

    // The run goes away abruptly: the helper ends its core, and the tunnel and its route go.
    holder.reset();
    ASSERT_TRUE(
        eventually([&] { return !machine->coreRunning() && !machine->tunnelPresent(); }, std::chrono::seconds(15)));
    EXPECT_EQ(netconfig::RouteTable::outputLink(server), ownLink);
    resolver.query();
    EXPECT_TRUE(eventually([&] { return resolver.received() == 2; }));
}

// Whether the stand-in core's log of what arrived through the tunnel has `line`.
bool arrivedThroughTunnel(const fs::path& log, const std::string& line) {
    std::ifstream input(log);
    for (std::string logged; std::getline(input, logged);)
        if (logged == line) return true;
    return false;
}

TEST_F(LabClientTest, InTheStubLayoutAQueryStraightToTheLocalNetworksServerGoesThroughTheTunnelAlsoAfterAChange) {
    // The desktop's layout: resolv.conf on resolved's stub, and resolved holding the local network's
    // server and search domain for the local link, as NetworkManager sets them.
    const fs::path root = machine->installation().root();
    fs::create_directories(root / "run/systemd/resolve");
    std::ofstream(root / "run/systemd/resolve/stub-resolv.conf")
        << "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch lan\n";
    fs::create_directories(root / "etc");
    fs::create_symlink("/run/systemd/resolve/stub-resolv.conf", root / "etc/resolv.conf");
    FakeResolved resolved(root);
    const int lan = static_cast<int>(::if_nametoindex(lab.clientInterface().c_str()));
    resolved.setLinkDNS(lan, {"2:10.77.0.1"});
    const fs::path tunnelLog = root / "tunnel.log";
    machine->scriptCore({{"tunnelLog", tunnelLog.string()}});
    // A second server of the same network, which a later change brings.
    ASSERT_TRUE(lab.ip({"-n", lab.internet(), "addr", "add", "10.77.0.5/32", "dev", "lo"}));
    CountingResolver resolver(lab, "10.77.0.1");
    CountingResolver later(lab, "10.77.0.5");
    // Before connecting, both are asked on the local network.
    resolver.query();
    later.query();
    ASSERT_TRUE(eventually([&] { return resolver.received() == 1 && later.received() == 1; }));

    auto holder = sampling();
    if (::testing::Test::HasFailure()) return;
    EXPECT_NE(holder->output().find("TUNNEL_DNS_1=true"), std::string::npos) << holder->output();
    resolver.query();
    EXPECT_TRUE(eventually([&] { return arrivedThroughTunnel(tunnelLog, "udp 10.77.0.1:53"); }));

    // The network changes while connected: resolved gets a further server for the local link.
    resolved.setLinkDNS(lan, {"2:10.77.0.1", "2:10.77.0.5"});
    const auto tunnel = static_cast<int>(::if_nametoindex(NetworkLab::tunnel));
    EXPECT_TRUE(eventually(
        [&] { return netconfig::RouteTable::outputLink(*netconfig::IPAddress::parse("10.77.0.5")) == tunnel; }));
    later.query();
    EXPECT_TRUE(eventually([&] { return arrivedThroughTunnel(tunnelLog, "udp 10.77.0.5:53"); }));
    EXPECT_EQ(resolver.received(), 1);
    EXPECT_EQ(later.received(), 1);
    // Nothing of the local link's own settings was changed.
    EXPECT_THAT(resolved.linkDNS(lan), ElementsAre("2:10.77.0.1", "2:10.77.0.5"));
    for (const auto& call : resolved.calls()) EXPECT_EQ(std::stoi(call.substr(call.find(' ') + 1)), tunnel) << call;

    holder.reset();
    ASSERT_TRUE(
        eventually([&] { return !machine->coreRunning() && !machine->tunnelPresent(); }, std::chrono::seconds(15)));
    resolver.query();
    later.query();
    EXPECT_TRUE(eventually([&] { return resolver.received() == 2 && later.received() == 2; }));
}

TEST_F(LabClientTest, StabilitySamplesCountFailuresWithoutFailingTheRun) {
    machine->pages().answer(LabPages::successPath, 500);
    auto run = start({"--verify-stability"});
    EXPECT_EQ(signIn(*run), 0) << run->output() << run->errorOutput();
    std::vector<std::string> expected{domainLine};
    for (int k = 1; k <= 2; ++k) {
        expected.push_back("LIVE_CONNECT_" + std::to_string(k) + "=true");
        expected.push_back("TUNNEL_DNS_" + std::to_string(k) + "=true");
        for (int i = 1; i <= 12; ++i)
            expected.push_back("SAMPLE_" + std::to_string(k) + "_" + std::to_string(i) +
                               (i % 3 == 0 ? "=false; CURL_CODE=22" : "=true; CURL_CODE=0"));
        expected.push_back("SYSTEM_REQUESTS_" + std::to_string(k) + "=8/12");
        expected.push_back("LIVE_DISCONNECT_" + std::to_string(k) + "=true; ROUTE_RESTORED=true");
    }
    expected.push_back("SERVICE_VERIFICATION_PASSED");
    EXPECT_THAT(resultLines(*run), ElementsAreArray(expected));
}

// Faults of the outside world, each ending in its token and status 1 with the session stopped.
struct LiveFault {
    std::string name;
    nlohmann::json core;    // added to the stand-in's script
    std::string routeTool;  // the run's own route tool, a shell script (the connection engine's stays real)
    std::string page;       // a page that answers 500
    std::vector<std::string> lines;
};

void PrintTo(const LiveFault& fault, std::ostream* out) {
    *out << fault.name;
}

class LabLiveFaultTest : public LabClientTest, public ::testing::WithParamInterface<LiveFault> {};

TEST_P(LabLiveFaultTest, EndsInItsTokenWithTheSessionStopped) {
    if (!GetParam().core.empty()) machine->scriptCore(GetParam().core);
    if (!GetParam().routeTool.empty()) {
        const fs::path tool = machine->installation().root() / "route-tool";
        std::ofstream(tool) << "#!/bin/sh\n" << GetParam().routeTool;
        fs::permissions(tool, fs::perms(0755));
        machine->writeConfig({{"routeTool", tool.string()}, {"controllerRouteTool", machine->routeTool().string()}});
    }
    if (!GetParam().page.empty()) machine->pages().answer(GetParam().page, 500);
    auto run = start({"--verify-live-vpn"});
    EXPECT_EQ(signIn(*run), 1) << run->output() << run->errorOutput();
    std::vector<std::string> expected{domainLine};
    expected.insert(expected.end(), GetParam().lines.begin(), GetParam().lines.end());
    EXPECT_THAT(resultLines(*run), ElementsAreArray(expected));
    EXPECT_FALSE(machine->coreRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LabLiveFaultTest,
    ::testing::Values(
        LiveFault{"CoreLeavesRoutesBehind",
                  {{"leaveRoutes", true}},
                  "",
                  "",
                  {"LIVE_CONNECT_1=true", "TUNNEL_DNS_1=true", "SERVICE_VERIFICATION_FAILED: ROUTE_NOT_RESTORED"}},
        LiveFault{"RouteToolFloods",
                  {},
                  "yes '  destination: default' | head -c 1048576\necho '  interface: utun7'\n",
                  "",
                  {"LIVE_CONNECT_1=true", "SERVICE_VERIFICATION_FAILED: SYSTEM_ROUTES_NOT_INSTALLED"}},
        LiveFault{"RouteToolHangs",
                  {},
                  "exec sleep 60\n",
                  "",
                  {"LIVE_CONNECT_1=true", "SERVICE_VERIFICATION_FAILED: SYSTEM_ROUTES_NOT_INSTALLED"}},
        LiveFault{"NoContentPageFails",
                  {},
                  "",
                  LabPages::noContentPath,
                  {"LIVE_CONNECT_1=true", "TUNNEL_DNS_1=true", "SERVICE_VERIFICATION_FAILED: SYSTEM_HTTPS_FAILED"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velora::testing
