#include "VeloraHelper/TunnelDNS.h"

#include <net/if.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/netconfig/RouteTable.h"
#include "platform/syslog/CapturingLogSink.h"
#include "runtime/SerialQueue.h"
#include "testsupport/Eventually.h"
#include "testsupport/NamespaceEntry.h"
#include "testsupport/NetworkLab.h"
#include "testsupport/ProcessFootprint.h"
#include "testsupport/TempRoot.h"
#include "testsupport/bus/FakeResolved.h"

namespace velora {
namespace {

using netconfig::IPAddress;
using ::testing::ElementsAre;
namespace RouteTable = netconfig::RouteTable;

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
    const auto routed = [&](const char* server) { return testing::eventually([&] { return linkFor(server) == tun; }); };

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
    const auto descriptors = testing::openDescriptors();
    const auto threads = testing::runningThreads();
    for (int i = 0; i < 100; ++i) connection();
    // A little room for GLib's pool threads, which come and go with its work.
    EXPECT_LE(testing::openDescriptors(), descriptors + 2) << "after 100 connections";
    EXPECT_LE(testing::runningThreads(), threads + 2) << "after 100 connections";

    queue.sync([&] { dns.install(); });
    const auto connected = testing::openDescriptors();
    // Servers of the local network's own subnet, which only a host route sends through the tunnel.
    for (int i = 10; i < 210; ++i) {
        const std::string server = "10.77.0." + std::to_string(i);
        resolved.setLinkDNS(lan, {"2:" + server});
        ASSERT_TRUE(testing::eventually([&] { return linkFor(server) == testing::NetworkLab::tunnel; })) << server;
    }
    EXPECT_LE(testing::openDescriptors(), connected + 2) << "after 200 changes";
    EXPECT_LE(testing::runningThreads(), threads + 2) << "after 200 changes";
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
        ASSERT_TRUE(testing::eventually([&] { return resolved->calls().size() >= 3; })) << start.what;
        EXPECT_THAT(resolved->calls(),
                    ElementsAre("SetLinkDNS " + link + " 2:172.29.239.2", "SetLinkDomains " + link + " .:routing",
                                "SetLinkDefaultRoute " + link + " true"))
            << start.what;
        ASSERT_TRUE(testing::eventually([&] { return linkFor(start.server) == tun; })) << start.what;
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
    ASSERT_TRUE(testing::eventually([&] { return resolved.serverReads() > reads; })) << "the change was read";
    resolved.answerAgain("GetAll");
    ASSERT_TRUE(testing::eventually([&] { return linkFor("10.77.0.200") == tun; }));

    for (int i = 10; i < 160; ++i) resolved.setLinkDNS(lan, {"2:10.77.0." + std::to_string(i)});
    EXPECT_TRUE(testing::eventually([&] { return linkFor("10.77.0.159") == tun; }));
    queue.sync([&] { dns.remove(); });
}

TEST_F(TunnelDNSTest, AnInstallThatFailsLeavesNothingSet) {
    const std::string link = std::to_string(tunnel);
    struct Case {
        const char* name;
        std::function<void(testing::FakeResolved*, const std::filesystem::path& root)> fault;
        bool withResolved;
        std::vector<std::string> calls;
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
         {}},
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

        TunnelDNS dns(caseRoot.path());
        EXPECT_THROW(dns.install(), TunnelDNS::Failure) << c.name;
        EXPECT_FALSE(dns.published()) << c.name;
        if (resolved) {
            EXPECT_EQ(resolved->calls(), c.calls) << c.name;
        }
        EXPECT_EQ(linkFor("fd77::1"), lab.clientInterface()) << c.name;  // the first route was taken back
        if (!c.withResolved) {
            EXPECT_EQ(linkFor("10.77.0.1"), lab.clientInterface()) << "someone else's route stays";
        }
    }
}

}  // namespace
}  // namespace velora
