#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <system_error>

#include "VeloraClient/connection/ServiceError.h"
#include "VeloraClient/self-verification/ServiceVerification.h"
#include "platform/desktopproxy/GnomeProxyStore.h"
#include "platform/http/TransportError.h"
#include "platform/netconfig/RouteTable.h"
#include "runtime/ManualExecutor.h"
#include "testsupport/AwaitTask.h"
#include "testsupport/NamespaceEntry.h"
#include "testsupport/NetworkLab.h"
#include "testsupport/ProcessFootprint.h"
#include "testsupport/TempRoot.h"
#include "testsupport/bus/FakeResolved.h"
#include "testsupport/https/HttpsTestServer.h"

namespace velora::testing {
namespace {

using namespace std::chrono_literals;
namespace SV = ServiceVerification;

class ProbeTest : public ::testing::Test {
protected:
    std::filesystem::path tool(const std::string& name, const std::string& script) {
        const auto path = root.path() / name;
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    SV::Probes probes() { return SV::liveProbes(settings); }

    TempRoot root;
    ManualExecutor executor;
    VerificationSettings settings = [this] {
        VerificationSettings s;
        s.systemRoot = root.path();
        return s;
    }();
};

TEST_F(ProbeTest, RouteLookupReadsTheToolWhileItRunsAndGivesUpOnFloodsAndHangs) {
    struct Case {
        const char* what;
        std::string script;
        std::string interface;
    };
    const std::vector<Case> cases = {
        {"an interface line", "echo '   route to: 1.1.1.1'; echo '  interface: utun7'", "utun7"},
        {"a failing tool's line", "echo '  interface: eth0'; exit 1", "eth0"},
        {"nothing", "echo 'route: not in table' >&2; exit 1", "unknown"},
        {"a flood before the line", "yes xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx | head -c 1048576; echo 'interface: eth0'",
         "unknown"},
        {"a hang after the line", "echo 'interface: eth0'; exec sleep 60", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings.routeTool = tool("route", c.script);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(awaitTask(executor, probes().routeInterface()), c.interface);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
    settings.routeTool = root.path() / "missing";
    EXPECT_THROW(awaitTask(executor, probes().routeInterface()), std::system_error);
}

TEST_F(ProbeTest, RouteLookupAsksForTheResolverAddress) {
    settings.routeTarget = "10.77.9.9";
    settings.routeTool =
        tool("route", "echo \"$1 $2 $3\" > " + (root.path() / "asked").string() + "; echo 'interface: x'");
    EXPECT_EQ(awaitTask(executor, probes().routeInterface()), "x");
    std::ifstream asked(root.path() / "asked");
    std::string line;
    std::getline(asked, line);
    EXPECT_EQ(line, "-n get 10.77.9.9");
}

TEST_F(ProbeTest, ExitAddressComesFromAStatus200BodyOfAtMost64KiB) {
    HttpsTestServer page;
    settings.testCertificateAuthorityFile = page.authorityFile();
    settings.tracePage = page.url("/cdn-cgi/trace");
    settings.exitAddressIdle = 2s;

    page.enqueue(HttpsReply::withStatus(200, "fl=1\nip=203.0.113.7\nts=1\n"));
    EXPECT_EQ(awaitTask(executor, probes().publicIP()), "203.0.113.7");

    page.enqueue(HttpsReply::redirect(302, page.url("/moved")));
    page.enqueue(HttpsReply::withStatus(200, "ip=198.51.100.4\n"));
    EXPECT_EQ(awaitTask(executor, probes().publicIP()), "198.51.100.4");

    std::string exact = "ip=192.0.2.1\n";
    exact += std::string(65'536 - exact.size(), 'x');
    page.enqueue(HttpsReply::withStatus(200, exact));
    EXPECT_EQ(awaitTask(executor, probes().publicIP()), "192.0.2.1");

    page.enqueue(HttpsReply::withStatus(200, exact + "x"));
    try {
        awaitTask(executor, probes().publicIP());
        ADD_FAILURE() << "a body past the cap was read";
    } catch (const http::TransportError& error) {
        EXPECT_EQ(error.code(), http::URLErrorCode::dataLengthExceedsMaximum);
    }

    for (auto reply : {HttpsReply::withStatus(204), HttpsReply::withStatus(200, " ip=1.2.3.4\n"),
                       HttpsReply::withStatus(500, "ip=1.2.3.4\n")}) {
        page.enqueue(reply);
        try {
            awaitTask(executor, probes().publicIP());
            ADD_FAILURE() << "status " << reply.status << " gave an address";
        } catch (const ServiceError& error) {
            EXPECT_EQ(error.text(), "IP_CHECK_FAILED");
        }
    }
}

TEST_F(ProbeTest, ExitAddressFollowsTheUsersDesktopProxy) {
    HttpsTestServer page;
    settings.testCertificateAuthorityFile = page.authorityFile();
    settings.tracePage = page.url("/cdn-cgi/trace");
    // A proxy that is not there, in the user's desktop settings (scripts/desktop-run): the request
    // must fail trying it instead of going direct.
    desktopproxy::DesktopProxySettings proxy{.mode = "manual", .https = {"127.0.0.1", 1}};
    ASSERT_TRUE(desktopproxy::GnomeProxyStore::write(proxy));
    page.setDefaultReply(HttpsReply::withStatus(200, "ip=203.0.113.7\n"));
    EXPECT_THROW(awaitTask(executor, probes().publicIP()), http::TransportError);
    EXPECT_EQ(page.requestCount(), 0u);
    proxy.mode = "none";
    ASSERT_TRUE(desktopproxy::GnomeProxyStore::write(proxy));
    EXPECT_EQ(awaitTask(executor, probes().publicIP()), "203.0.113.7");
}

// Read from the lab's client namespace, with the device a TUN-mode core brings up.
TEST_F(ProbeTest, TunnelDNSIsReadFromResolvedAndFromTheRoutesOfTheNameServers) {
    NetworkLab lab;
    if (!lab.usable()) GTEST_SKIP() << lab.whyNot();
    NamespaceEntry inside(lab.client());
    // The link-local network on the local link, as a machine's network configuration routes it.
    ASSERT_TRUE(lab.ip({"-n", lab.client(), "route", "add", "169.254.0.0/16", "dev", lab.clientInterface()}));
    // resolv.conf is a link, as resolvconf and NetworkManager make it; a link-local server stays on
    // its link.
    std::filesystem::create_directories(root.path() / "run/resolvconf");
    std::ofstream(root.path() / "run/resolvconf/resolv.conf")
        << "nameserver 127.0.0.53\nnameserver 169.254.1.1\nnameserver 10.77.9.9\nnameserver 10.77.0.1\n";
    std::filesystem::create_directories(root.path() / "etc");
    std::filesystem::create_symlink("/run/resolvconf/resolv.conf", root.path() / "etc/resolv.conf");
    const auto resolver = *netconfig::IPAddress::parse("10.77.0.1");

    EXPECT_FALSE(probes().tunnelDNSPresent());  // no tunnel
    ASSERT_TRUE(lab.tunnelUp());
    const auto tunnel = static_cast<int>(::if_nametoindex(NetworkLab::tunnel));
    EXPECT_FALSE(probes().tunnelDNSPresent());  // the local resolver is still reached outside it
    ASSERT_TRUE(netconfig::RouteTable::addHostRoute(resolver, tunnel));
    EXPECT_TRUE(probes().tunnelDNSPresent());

    {
        // With resolved, what it says for the tunnel's link counts, and so do the routes.
        FakeResolved resolved(root.path());
        EXPECT_FALSE(probes().tunnelDNSPresent());
        resolved.setLinkDNS(tunnel, {"2:172.29.239.2"});
        EXPECT_TRUE(probes().tunnelDNSPresent());
        ASSERT_TRUE(netconfig::RouteTable::removeHostRoute(resolver, tunnel));
        EXPECT_FALSE(probes().tunnelDNSPresent());  // resolv.conf's server is asked outside it
        ASSERT_TRUE(netconfig::RouteTable::addHostRoute(resolver, tunnel));
        resolved.setLinkDNS(tunnel, {"2:172.29.239.2", "2:10.77.0.1"});
        EXPECT_FALSE(probes().tunnelDNSPresent());
        resolved.setLinkDNS(tunnel + 1, {"2:172.29.239.2"});  // another link's
        resolved.setLinkDNS(tunnel, {});
        EXPECT_FALSE(probes().tunnelDNSPresent());
        resolved.setLinkDNS(tunnel, {"2:172.29.239.2"});
        EXPECT_TRUE(probes().tunnelDNSPresent());
        // A server resolved holds for the local link, globally or as a fallback, is one a program may
        // ask too: each must be routed through the tunnel.
        for (int link : {static_cast<int>(::if_nametoindex(lab.clientInterface().c_str())), 0}) {
            resolved.setLinkDNS(link, {"2:10.77.0.5"});
            EXPECT_FALSE(probes().tunnelDNSPresent()) << link;
            resolved.setLinkDNS(link, {});
        }
        resolved.setFallbackDNS({"2:10.77.0.5", "10:fe80::5"});
        EXPECT_FALSE(probes().tunnelDNSPresent());
        ASSERT_TRUE(netconfig::RouteTable::addHostRoute(*netconfig::IPAddress::parse("10.77.0.5"), tunnel));
        EXPECT_TRUE(probes().tunnelDNSPresent());  // the link-local one stays on its link
        // Each verification reads it again: what a reading took ends with it.
        const auto descriptors = settledCount(openDescriptors);
        const auto threads = settledCount(runningThreads);
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(probes().tunnelDNSPresent()) << i;
        EXPECT_TRUE(settlesAtMost(openDescriptors, descriptors + 2));
        EXPECT_TRUE(settlesAtMost(runningThreads, threads + 2));
        resolved.refuse("GetAll");
        EXPECT_FALSE(probes().tunnelDNSPresent());  // servers resolved does not tell are unknown
    }

    // A resolv.conf that cannot be read leaves the servers programs ask unknown.
    std::filesystem::remove(root.path() / "run/resolvconf/resolv.conf");
    std::filesystem::create_directory(root.path() / "run/resolvconf/resolv.conf");
    EXPECT_FALSE(probes().tunnelDNSPresent());
    std::filesystem::remove(root.path() / "run/resolvconf/resolv.conf");
    EXPECT_TRUE(probes().tunnelDNSPresent());  // a dangling link: the resolver asks the local host

    ASSERT_TRUE(lab.tunnelDown());
    EXPECT_FALSE(probes().tunnelDNSPresent());  // the device is gone
}

}  // namespace
}  // namespace velora::testing
