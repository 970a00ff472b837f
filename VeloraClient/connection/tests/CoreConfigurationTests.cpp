/*
 * Checks the JSON document that CoreConfiguration::make produces for a proxy node. Sample nodes,
 * modes and rule lists go through build(), which fills the Options, calls make and parses the
 * bytes back so that tests can compare single sections. Expected DNS sections and relay inbounds
 * come from DNSFallback, and ConfigurationPolicy::validate must accept the documents given to it.
 * Other tests cover the choice of relay ports, the order in which errors are raised and the exact
 * text form.
 */
#include "VeloraClient/connection/CoreConfiguration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeloraClient/configuration-documents/CustomProxyDomains.h"
#include "VeloraClient/connection/CoreError.h"
#include "VeloraShared/ConfigurationPolicy/ConfigurationPolicy.h"
#include "VeloraShared/DNS/DNSFallback.h"
#include "platform/crypto/Base64.h"

namespace velora {
namespace {

using json = nlohmann::json;
using CoreConfiguration::Options;
using CoreConfiguration::RoutingRuleLists;

const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string base64(const std::string& text) {
    return crypto::base64Encode(Bytes(text.begin(), text.end()));
}

// The tests pick nodes by position, so the order matters: nodes()[0] is the Shadowsocks link, [1]
// the VLESS link with reality and [3] the VMess link. Each id equals its position and also shifts
// the port in the policy test.
std::vector<VeloraNode> nodes() {
    return {
        {0, "ss", "SS", "ss://" + base64("aes-256-gcm:secret") + "@203.0.113.7:8388?plugin=obfs-local%3Bobfs%3Dhttp"},
        {1, "vless", "VLESS",
         "vless://" + uuid + "@h.example:443?security=reality&pbk=key&sid=ab&type=grpc&serviceName=g"},
        {2, "vless-ws", "VLESS", "vless://" + uuid + "@[2001:db8::1]:80?type=ws&path=%2Fw&host=c.example"},
        {3, "vmess", "VMess",
         "vmess://" +
             base64(json{{"add", "v.example"}, {"port", "443"}, {"id", uuid}, {"tls", "tls"}, {"net", "h2"}}.dump())},
        {4, "hy2", "Hy2", "hysteria2://pw@h.example?obfs=salamander&obfs-password=o&mport=1000-2000&down_mbps=50"},
        {5, "anytls", "AnyTLS", "anytls://pw@h.example:8443?sni=s.example&alpn=h2&fp=chrome"},
    };
}

struct Mode {
    const char* name;
    // bypassPrivate is passed to make as its own argument and switches on the routing lists; the
    // other two are copied into Options.
    bool bypassPrivate, tun, systemProxy;
};
const Mode modes[] = {{"automatic", true, false, true}, {"global", false, false, true}, {"tun", false, true, false}};

// In order: domains sent to the proxy, domains sent direct, and address ranges sent direct, as the
// rules expected in TheThreeModes show.
RoutingRuleLists rules() {
    return {{"google.com", "github.com"}, {"qq.com", "baidu.com"}, {"10.0.0.0/8", "223.5.5.0/24"}};
}

// The default domain has a capital letter on purpose: the documents must contain it as
// example.com.
json build(const VeloraNode& node, const Mode& mode, std::int64_t port = 20000,
           std::optional<RoutingRuleLists> routing = rules(), std::vector<std::string> domains = {"Example.com"}) {
    Options options;
    options.tun = mode.tun;
    options.systemProxy = mode.systemProxy;
    options.proxyDomains = std::move(domains);
    // A fixed base makes the fallback predictable: when the relays cannot follow the local port,
    // they get 30001 and 30002.
    options.relayBasePort = [] { return std::int64_t{30000}; };
    Bytes bytes = CoreConfiguration::make(node, mode.bypassPrivate, port, "TOKEN-1", routing, options);
    return json::parse(toString(bytes));
}

// Runs 6 nodes in 3 modes, with and without rule lists, which makes 36 documents. A difference
// after validation would mean that the policy had to rewrite something make produced.
TEST(CoreConfiguration, EveryDocumentPassesThePolicyUnchanged) {
    for (const VeloraNode& node : nodes()) {
        for (const Mode& mode : modes) {
            for (bool withRules : {true, false}) {
                Options options;
                options.tun = mode.tun;
                options.systemProxy = mode.systemProxy;
                // Two spellings of one domain and one with spaces around it, so the policy sees
                // the list after make has tidied it.
                options.proxyDomains = {"example.com", "Example.COM", "  openai.com "};
                Bytes document = CoreConfiguration::make(node, mode.bypassPrivate, 20000 + node.id, "9F1C-TOKEN",
                                                         withRules ? std::optional(rules()) : std::nullopt, options);
                Bytes rewritten;
                // Catching inside the loop names the failing combination and lets the others still
                // run.
                try {
                    rewritten = ConfigurationPolicy::validate(document);
                } catch (const std::exception& error) {
                    ADD_FAILURE() << node.name << " " << mode.name << ": " << error.what();
                    continue;
                }
                json before = json::parse(toString(document));
                json after = json::parse(toString(rewritten));
                // The log section is the one part that validation may change, so it is left out of
                // the comparison on both sides.
                before.erase("log");
                after.erase("log");
                EXPECT_EQ(before, after) << node.name << " " << mode.name;
            }
        }
    }
}

// Plugin options the helper refuses would fail every connect of the node: they are left out, and
// only they are.
TEST(CoreConfiguration, ShadowsocksPluginOptionsPassThePolicy) {
    struct Case {
        const char* plugin;  // the "plugin" query item, percent-encoded
        // No value means that the plugin_opts key must be absent, not present with empty text.
        std::optional<std::string> options;
        std::vector<std::string> dropped;
    };
    // %3B decodes to a semicolon and %3D to an equals sign, so the sixth case reads
    // obfs-local;==;;obfs=http. The empty piece between the two semicolons vanishes without a
    // report, "==" is reported as dropped, and obfs=http stays. Names are case-sensitive, which is
    // why OBFS-HOST is dropped although obfs-host is kept.
    const Case cases[] = {
        {"obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn.example", "obfs=http;obfs-host=cdn.example", {}},
        {"v2ray-plugin%3Bmode%3Dwebsocket%3Btls%3Bhost%3Dcdn.example%3Bpath%3D%2Fws%3Bmux%3D4",
         "mode=websocket;tls;host=cdn.example;path=/ws;mux=4",
         {}},
        {"v2ray-plugin%3Bfast-open%3Bmode%3Dwebsocket%3Bloglevel%3Dnone", "mode=websocket", {"fast-open", "loglevel"}},
        {"simple-obfs%3Bobfs%3Dtls%3BOBFS-HOST%3Dx", "obfs=tls", {"OBFS-HOST"}},
        {"obfs-local%3Bfast-open", std::nullopt, {"fast-open"}},
        {"obfs-local%3B%3D%3D%3B%3Bobfs%3Dhttp", "obfs=http", {"=="}},
        {"obfs-local", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plugin);
        const VeloraNode node{0, "ss", "SS", std::string("ss://aes-256-gcm:pw@203.0.113.7:8388?plugin=") + c.plugin};
        std::vector<std::string> dropped;
        // The optional second argument collects the refused options in the order they appear in
        // the link.
        const json outbound = CoreConfiguration::outbound(node, &dropped);
        EXPECT_EQ(dropped, c.dropped);
        if (c.options) {
            EXPECT_EQ(outbound.value("plugin_opts", ""), *c.options);
        } else {
            EXPECT_FALSE(outbound.contains("plugin_opts"));
        }
        const Bytes document = CoreConfiguration::make(node, true, 20000, "t", rules());
        EXPECT_NO_THROW(ConfigurationPolicy::validate(document));
    }
}

TEST(CoreConfiguration, TheThreeModes) {
    const VeloraNode node = nodes()[1];
    json automatic = build(node, modes[0]);
    json global = build(node, modes[1]);
    json tun = build(node, modes[2]);

    EXPECT_EQ(automatic["log"], (json{{"level", "debug"}, {"timestamp", false}}));
    for (json* document : {&automatic, &global}) {
        // The local listener comes first, followed by the two DNS relays. A TUN inbound is
        // inserted at index 1 and moves the relays to 2 and 3.
        ASSERT_EQ((*document)["inbounds"].size(), 3u);
        EXPECT_EQ((*document)["inbounds"][0]["users"], json::array());
    }
    ASSERT_EQ(tun["inbounds"].size(), 4u);
    // With TUN on and the system proxy off, the local listener asks for a login whose password is
    // the token given to make. With the system proxy on, the users list is empty.
    EXPECT_EQ(tun["inbounds"][0]["users"], (json::array({{{"username", "tesmora"}, {"password", "TOKEN-1"}}})));
    EXPECT_EQ(tun["inbounds"][1], (json{{"type", "tun"},
                                        {"tag", "vpn"},
                                        {"address", {"172.29.239.1/30", "fdfe:dcba:9876::1/126"}},
                                        {"mtu", 1500},
                                        {"auto_route", true},
                                        {"dns_mode", "hijack"}}));
    EXPECT_EQ(automatic["inbounds"][0], (json{{"type", "mixed"},
                                              {"tag", "local"},
                                              {"listen", "127.0.0.1"},
                                              {"listen_port", 20000},
                                              {"users", json::array()}}));
    // The final outbound takes whatever no rule matched: automatic proxies only what is listed,
    // while the other two modes proxy by default.
    EXPECT_EQ(automatic["route"]["final"], "direct");
    EXPECT_EQ(global["route"]["final"], "proxy");
    EXPECT_EQ(tun["route"]["final"], "proxy");
    EXPECT_EQ(automatic["route"]["auto_detect_interface"], true);
    EXPECT_EQ(automatic["route"]["default_domain_resolver"], "bootstrap");

    json hijack = {{"inbound", {"node-dns", "site-dns"}}, {"action", "hijack-dns"}};
    json sniff = {{"action", "sniff"}, {"timeout", "300ms"}};
    // This rule has to follow the sniff rule, since the protocol of a connection is known only
    // after sniffing.
    json dnsHijack = {{"protocol", "dns"}, {"action", "hijack-dns"}};
    // The custom domains come ahead of the direct list, so a domain named in both goes to the
    // proxy.
    json custom = {{"domain_suffix", {"example.com"}}, {"action", "route"}, {"outbound", "proxy"}};
    EXPECT_EQ(
        automatic["route"]["rules"],
        (json::array({hijack,
                      sniff,
                      dnsHijack,
                      custom,
                      {{"domain_suffix", {"qq.com", "baidu.com"}}, {"action", "route"}, {"outbound", "direct"}},
                      {{"action", "resolve"}},
                      {{"ip_is_private", true}, {"action", "route"}, {"outbound", "direct"}},
                      {{"ip_cidr", {"10.0.0.0/8", "223.5.5.0/24"}}, {"action", "route"}, {"outbound", "direct"}},
                      {{"domain_suffix", {"google.com", "github.com"}}, {"action", "route"}, {"outbound", "proxy"}}})));
    // build() passes the rule lists here too, yet without bypassPrivate they leave no trace: just
    // the three fixed rules and the custom domains remain.
    EXPECT_EQ(global["route"]["rules"], (json::array({hijack, sniff, dnsHijack, custom})));
    EXPECT_EQ(tun["route"]["rules"], global["route"]["rules"]);

    // Name lookups mirror the routes in the same order: proxied names ask the remote server,
    // direct names the bootstrap one. Outside automatic mode only the first entry is used.
    std::vector<json> website{
        {{"domain_suffix", {"example.com"}}, {"action", "route"}, {"server", "remote"}},
        {{"domain_suffix", {"qq.com", "baidu.com"}}, {"action", "route"}, {"server", "bootstrap"}},
        {{"domain_suffix", {"google.com", "github.com"}}, {"action", "route"}, {"server", "remote"}}};
    EXPECT_EQ(automatic["dns"], DNSFallback::configuration(20001, 20002, DNSBackupEndpoint::defaults(), website, true));
    EXPECT_EQ(global["dns"],
              DNSFallback::configuration(20001, 20002, DNSBackupEndpoint::defaults(), {website[0]}, false));

    // The proxy entry in a document equals what outbound() returns with this resolver key set, so
    // the key is put in before comparing.
    json proxy = CoreConfiguration::outbound(node);
    proxy["domain_resolver"] = "node-bootstrap";
    EXPECT_EQ(tun["outbounds"], (json::array({proxy, {{"type", "direct"}, {"tag", "direct"}}})));
}

// The relays take the two ports after the local one if it is at least 1024 and both fit below
// 65536. From 65533 they get 65534 and 65535; from 65534 the second would be 65536, so both move
// to the base plus 1 and plus 2. A local port of 1023 also moves them, although its successors
// would fit.
TEST(CoreConfiguration, RelayPorts) {
    struct Row {
        std::int64_t port, node, site;
    };
    for (Row row : {Row{1024, 1025, 1026}, Row{65533, 65534, 65535}, Row{1023, 30001, 30002}, Row{65534, 30001, 30002},
                    Row{0, 30001, 30002}}) {
        json document = build(nodes()[0], modes[1], row.port);
        // The local port itself is written as given, even when it is 0 or forces the relays
        // elsewhere.
        EXPECT_EQ(document["inbounds"][0]["listen_port"], row.port);
        EXPECT_EQ(document["inbounds"][1], DNSFallback::relay("node-dns", row.node)) << row.port;
        EXPECT_EQ(document["inbounds"][2], DNSFallback::relay("site-dns", row.site)) << row.port;
    }
    Options options;  // the secure generator's draw
    // Port 80 is below 1024, so each round needs a drawn base. Fifty draws sample the range but do
    // not prove its ends.
    for (int draw = 0; draw < 50; ++draw) {
        json document =
            json::parse(toString(CoreConfiguration::make(nodes()[0], false, 80, "t", std::nullopt, options)));
        // Index 3 instead of 2, because default Options include a TUN inbound at index 1.
        std::int64_t site = document["inbounds"][3]["listen_port"];
        // The site relay is the base plus 2, so these bounds stand for bases from 20000 to 55000.
        EXPECT_GE(site, 20002);
        EXPECT_LE(site, 55002);
    }
}

TEST(CoreConfiguration, RoutingRulesOnlyInAutomaticModeAndOnlyWhatIsThere) {
    json without = build(nodes()[0], modes[0], 20000, std::nullopt, {});
    EXPECT_EQ(without["route"]["rules"].size(), 5u) << "relay hijack, sniff, DNS hijack, resolve, private";
    EXPECT_EQ(without["route"]["final"], "direct");

    // Lists that are present but empty must act like no lists at all: their rules are left out
    // instead of being written with nothing to match.
    json empty = build(nodes()[0], modes[0], 20000, RoutingRuleLists{}, {});
    EXPECT_EQ(empty["route"]["rules"], without["route"]["rules"]);
    EXPECT_EQ(empty["dns"], without["dns"]);

    // TUN and system proxy together: the TUN inbound is added, but the listener stays without
    // users, so the system proxy setting decides about the login.
    json combined = build(nodes()[0], Mode{"both", false, true, true});
    EXPECT_EQ(combined["inbounds"][1]["type"], "tun");
    EXPECT_EQ(combined["inbounds"][0]["users"], json::array());
}

TEST(CoreConfiguration, CustomDomainsAreParsedAgainAndTheirErrorComesFirst) {
    struct Case {
        std::vector<std::string> domains;
        std::optional<std::vector<std::string>> rule;  // none: the domain list's error
        // Counted from 1: in the third case the second entry is the bad one, giving 2.
        std::int64_t badLine = 0;
    };
    // The first case shows trimming, lower-casing and removal of duplicates at once, and the
    // second that a blank entry is skipped. A scheme, a wildcard, a path or a name without a dot
    // is refused, not repaired.
    const Case cases[] = {
        {{"example.com", " EXAMPLE.com\t"}, std::vector<std::string>{"example.com"}},
        {{"a.example", "", "b.example"}, std::vector<std::string>{"a.example", "b.example"}},
        {{"good.example", "bad domain"}, std::nullopt, 2},
        {{"https://example.com"}, std::nullopt, 1},
        {{"*.example.com"}, std::nullopt, 1},
        {{"example.com/path"}, std::nullopt, 1},
        {{"localhost"}, std::nullopt, 1},
    };
    // If make looked at the node first, it would throw something other than
    // CustomProxyDomains::Invalid, and the catch below would not take it.
    const VeloraNode unusable{0, "x", "Trojan", "not a link"};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.domains));
        if (c.rule) {
            json document = build(nodes()[0], modes[1], 20000, std::nullopt, c.domains);
            // Index 3 is the place of the custom rule, after the relay hijack, sniff and DNS
            // hijack rules.
            EXPECT_EQ(document["route"]["rules"][3]["domain_suffix"], json(*c.rule));
            continue;
        }
        // The domains are checked before the node, which here could not be built either.
        Options options;
        options.proxyDomains = c.domains;
        try {
            CoreConfiguration::make(unusable, false, 20000, "t", std::nullopt, options);
            ADD_FAILURE() << "no error";
        } catch (const CustomProxyDomains::Invalid& error) {
            EXPECT_EQ(error.line(), c.badLine);
        }
    }
    // With no custom domains in the way, the node's own error appears. The link is well formed, so
    // the refusal comes from the protocol, whose name the error carries.
    try {
        CoreConfiguration::make({0, "x", "Trojan", "trojan://pw@h.example:443"}, false, 20000, "t", std::nullopt);
        FAIL() << "no error";
    } catch (const CoreError& error) {
        EXPECT_EQ(error, CoreError(CoreError::unsupported, "Trojan"));
    }
}

TEST(CoreConfiguration, CompactWithKeysSortedAtEveryLevel) {
    Bytes bytes = CoreConfiguration::make(nodes()[3], true, 20000, "t", rules());
    std::string text = toString(bytes);
    EXPECT_EQ(text.rfind("{\"dns\":", 0), 0u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The opening brace is part of the search for log and route because "route" also occurs as the
    // value of an action, and that earlier hit would spoil the order check.
    std::size_t dns = text.find("\"dns\""), inbounds = text.find("\"inbounds\""), log = text.find("\"log\":{"),
                outbounds = text.find("\"outbounds\""), route = text.find("\"route\":{");
    EXPECT_LT(dns, inbounds);
    EXPECT_LT(inbounds, log);
    EXPECT_LT(log, outbounds);
    EXPECT_LT(outbounds, route);
    // nlohmann::json keeps object keys sorted and dumps without spaces by default. Equal text
    // after a round trip therefore proves the order at nested levels too, not just for the five
    // keys above.
    EXPECT_EQ(json::parse(text).dump(), text);
    // Only the required arguments: a TUN document with the default backups.
    json document = json::parse(text);
    EXPECT_EQ(document["inbounds"][1]["type"], "tun");
    EXPECT_EQ(document["inbounds"][0]["users"][0]["password"], "t");
}

}  // namespace
}  // namespace velora
