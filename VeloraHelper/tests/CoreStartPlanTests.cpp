/*
 * Feeds small JSON configurations to CoreStartPlan::of and compares the tunnel flag, proxy port,
 * listeners and DNS servers it reads from them. Values of the wrong JSON type are part of the
 * input: they leave a field empty or an entry out, and the call still returns a plan. The first
 * two tests build their mixed inbounds with one shared helper.
 */
#include "VeloraHelper/CoreStartPlan.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

using Listener = LocalListenerReadiness::Listener;
using nlohmann::json;

// The port is json so that a case can pass 2080.5. Null users leave the key out, which is not the
// same as an empty array.
json mixed(json port, json users) {
    json inbound = {{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", port}};
    if (!users.is_null()) inbound["users"] = users;
    return inbound;
}

TEST(CoreStartPlan, ProxyPortComesFromTheFirstMixedInboundWithoutUsersAndNeverInTunnelMode) {
    struct Case {
        const char* name;
        json document;
        bool tunnel;
        std::optional<std::int64_t> proxyPort;
    };
    const json tun = {{"type", "tun"}};
    const json user = json::array({{{"username", "u"}, {"password", "p"}}});
    // With the same port 2080, an empty users array gives the port and a missing key gives none.
    // Where two mixed inbounds stand, 3080 would qualify alone, but the first one has a user and
    // ends the search.
    const Case cases[] = {
        {"empty users", {{"inbounds", {mixed(2080, json::array())}}}, false, 2080},
        {"tunnel beside empty users", {{"inbounds", {mixed(2080, json::array()), tun}}}, true, std::nullopt},
        {"no users key", {{"inbounds", {mixed(2080, nullptr)}}}, false, std::nullopt},
        {"one user", {{"inbounds", {mixed(2080, user)}}}, false, std::nullopt},
        {"users not objects", {{"inbounds", {mixed(2080, json::array({1}))}}}, false, std::nullopt},
        {"port not an integer", {{"inbounds", {mixed(2080.5, json::array())}}}, false, std::nullopt},
        {"only the first mixed counts",
         {{"inbounds", {mixed(2080, user), mixed(3080, json::array())}}},
         false,
         std::nullopt},
        {"top level an array", json::array({mixed(2080, json::array())}), false, std::nullopt},
        {"no inbounds", json::object(), false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto plan = CoreStartPlan::of(c.document);
        EXPECT_EQ(plan.tunnel, c.tunnel) << c.name;
        EXPECT_EQ(plan.proxyPort, c.proxyPort) << c.name;
    }
}

TEST(CoreStartPlan, ListenersFollowTheInboundsWithIntegerPortsInOrder) {
    json document = {{"inbounds",
                      {{{"type", "direct"}, {"tag", "site-dns"}, {"listen_port", 5301}},
                       mixed(2080, json::array()),
                       {{"type", "tun"}, {"tag", "tun"}},
                       {{"type", "direct"}, {"tag", "node-dns"}, {"listen_port", 5300}},
                       {{"type", "direct"}, {"tag", "other"}, {"listen_port", "5302"}}}}};
    auto plan = CoreStartPlan::of(document);
    // The mixed inbound is listed as "proxy" although its tag is "in"; direct ones keep their
    // tags. The tun has no port and "5302" is a string, so five inbounds give three listeners.
    EXPECT_EQ(plan.listeners, (std::vector<Listener>{{"site-dns", 5301}, {"proxy", 2080}, {"node-dns", 5300}}));
    EXPECT_TRUE(CoreStartPlan::of(json{{"inbounds", {{{"type", "tun"}}}}}).listeners.empty());
}

TEST(CoreStartPlan, TheDNSFailureReaderIsOnOnlyWithANodeBootstrapServer) {
    json servers = json::array({{{"tag", "remote"}}, {{"tag", "node-bootstrap"}, {"type", "udp"}}});
    auto plan = CoreStartPlan::of(json{{"dns", {{"servers", servers}}}});
    ASSERT_TRUE(plan.dnsServers);
    // The whole list is handed on, "remote" included.
    EXPECT_EQ(*plan.dnsServers, servers);

    // A partly matching tag, a list with a non-object entry, and servers given as a bare object
    // each leave the list unset.
    EXPECT_FALSE(CoreStartPlan::of(json{{"dns", {{"servers", {{{"tag", "bootstrap"}}}}}}}).dnsServers);
    EXPECT_FALSE(CoreStartPlan::of(json{{"dns", {{"servers", {{{"tag", "node-bootstrap"}}, 5}}}}}).dnsServers);
    EXPECT_FALSE(CoreStartPlan::of(json{{"dns", {{"servers", {{"tag", "node-bootstrap"}}}}}}).dnsServers);
}

}  // namespace
}  // namespace velora
