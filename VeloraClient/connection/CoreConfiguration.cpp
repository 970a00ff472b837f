/*
 * Assembles the core's JSON document from a node, a local port and the mode's flags. make collects
 * inbounds and route rules in matching order and records each domain list twice, for routing and
 * for DNS, so that a site's lookups and its traffic follow one plan. The node's part comes from
 * outbound, and the DNS section with its two relay inbounds from DNSFallback.
 */
#include "VeloraClient/connection/CoreConfiguration.h"

#include <string_view>

#include "VeloraClient/configuration-documents/CustomProxyDomains.h"
#include "VeloraShared/DNS/DNSFallback.h"
#include "platform/crypto/Random.h"

namespace velora::CoreConfiguration {
namespace {

using json = nlohmann::json;

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (index > 0) text += '\n';
        text += lines[index];
    }
    return text;
}

}  // namespace

Bytes make(const VeloraNode& node, bool bypassPrivate, std::int64_t port, const std::string& token,
           const std::optional<RoutingRuleLists>& routingRules, const Options& options) {
    json inbounds = json::array();
    // Listens on loopback only. With systemProxy the user list is empty and no login is asked;
    // otherwise `token` is the password.
    inbounds.push_back(
        {{"type", "mixed"},
         {"tag", "local"},
         {"listen", "127.0.0.1"},
         {"listen_port", port},
         {"users",
          options.systemProxy ? json::array() : json::array({{{"username", "tesmora"}, {"password", token}}})}});
    if (options.tun) {
        inbounds.push_back({{"type", "tun"},
                            {"tag", "vpn"},
                            {"address", {"172.29.239.1/30", "fdfe:dcba:9876::1/126"}},
                            {"mtu", 1500},
                            {"auto_route", true},
                            {"dns_mode", "hijack"}});
    }

    // The core tries rules in order. Sniffing stands before the rules that match a protocol or
    // domain because it finds those out.
    json rules =
        json::array({{{"action", "sniff"}, {"timeout", "300ms"}}, {{"protocol", "dns"}, {"action", "hijack-dns"}}});
    std::vector<json> websiteRules;
    // Keeps the route rule and the DNS rule of one list together; an empty list adds neither.
    auto domainRule = [&](const std::vector<std::string>& list, const char* outbound, const char* server) {
        if (list.empty()) return;
        rules.push_back({{"domain_suffix", list}, {"action", "route"}, {"outbound", outbound}});
        websiteRules.push_back({{"domain_suffix", list}, {"action", "route"}, {"server", server}});
    };

    // The stored list is parsed again: an entry that no longer passes fails the document.
    domainRule(CustomProxyDomains::parse(joined(options.proxyDomains)), "proxy", "remote");
    // Order decides overlaps. A domain in both the user's list and the direct list goes to the
    // proxy, as the user's rule was added first. A host in the proxy list whose address lies in
    // directIpCidr goes direct, as the address rule stands earlier.
    if (bypassPrivate) {
        if (routingRules) domainRule(routingRules->directDomainSuffix, "direct", "bootstrap");
        // Turns a name into addresses; without this step the address rules below could not match a
        // connection known only by its name.
        rules.push_back({{"action", "resolve"}});
        rules.push_back({{"ip_is_private", true}, {"action", "route"}, {"outbound", "direct"}});
        if (routingRules && !routingRules->directIpCidr.empty())
            rules.push_back({{"ip_cidr", routingRules->directIpCidr}, {"action", "route"}, {"outbound", "direct"}});
        if (routingRules) domainRule(routingRules->proxyDomainSuffix, "proxy", "remote");
    }

    // The relays take base + 1 and base + 2, so base may be at most 65533: port 2080 gives 2081
    // and 2082, while 65534 would need 65536 and is replaced by a drawn base.
    const std::int64_t base = port >= 1024 && port <= 65533 ? port
                              : options.relayBasePort       ? options.relayBasePort()
                                                            : crypto::uniformInt(20000, 55000);
    const std::int64_t nodePort = base + 1;
    const std::int64_t sitePort = base + 2;
    inbounds.push_back(DNSFallback::relay(DNSFallback::nodeInbound, nodePort));
    inbounds.push_back(DNSFallback::relay(DNSFallback::siteInbound, sitePort));
    // Placed before sniffing, so a query entering by a relay goes to the DNS part by its inbound
    // alone and no later rule can route it elsewhere.
    rules.insert(rules.begin(),
                 json{{"inbound", {DNSFallback::nodeInbound, DNSFallback::siteInbound}}, {"action", "hijack-dns"}});

    json proxy = outbound(node);
    proxy["domain_resolver"] = DNSFallback::nodeResolver;

    json document = {
        {"log", {{"level", "debug"}, {"timestamp", false}}},
        {"dns", DNSFallback::configuration(nodePort, sitePort, options.dnsBackup, websiteRules, bypassPrivate)},
        {"inbounds", std::move(inbounds)},
        {"outbounds", json::array({std::move(proxy), {{"type", "direct"}, {"tag", "direct"}}})},
        {"route",
         {{"rules", std::move(rules)},
          {"final", bypassPrivate ? "direct" : "proxy"},
          {"auto_detect_interface", true},
          {"default_domain_resolver", DNSFallback::siteResolver}}},
    };
    // dump throws when a text is not valid UTF-8, so a bad name or password fails the whole
    // document.
    std::string text = document.dump();
    return Bytes(text.begin(), text.end());
}

}  // namespace velora::CoreConfiguration
