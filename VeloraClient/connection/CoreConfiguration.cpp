#include "VeloraClient/connection/CoreConfiguration.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "VeloraShared/DNS/DNSFallback.h"
#include "platform/crypto/Random.h"
#include "platform/unicode/Unicode.h"

namespace velora::CoreConfiguration {
namespace {

using json = nlohmann::json;

// Without the domain list's own parser: trimmed, lower-cased, empty lines and duplicates dropped.
std::vector<std::string> plainDomains(const std::string& text) {
    std::vector<std::string> domains;
    std::set<std::string> seen;
    std::string_view rest = text;
    while (true) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        auto first = line.find_first_not_of(" \t\r");
        if (first != std::string_view::npos) {
            line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
            std::string domain = unicode::toLowerFull(line);
            if (seen.insert(domain).second) domains.push_back(domain);
        }
        if (end == std::string_view::npos) return domains;
        rest.remove_prefix(end + 1);
    }
}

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

    json rules =
        json::array({{{"action", "sniff"}, {"timeout", "300ms"}}, {{"protocol", "dns"}, {"action", "hijack-dns"}}});
    std::vector<json> websiteRules;
    auto domainRule = [&](const std::vector<std::string>& list, const char* outbound, const char* server) {
        if (list.empty()) return;
        rules.push_back({{"domain_suffix", list}, {"action", "route"}, {"outbound", outbound}});
        websiteRules.push_back({{"domain_suffix", list}, {"action", "route"}, {"server", server}});
    };

    const std::string domainText = joined(options.proxyDomains);
    domainRule(options.parseProxyDomains ? options.parseProxyDomains(domainText) : plainDomains(domainText), "proxy",
               "remote");
    if (bypassPrivate) {
        if (routingRules) domainRule(routingRules->directDomainSuffix, "direct", "bootstrap");
        rules.push_back({{"action", "resolve"}});
        rules.push_back({{"ip_is_private", true}, {"action", "route"}, {"outbound", "direct"}});
        if (routingRules && !routingRules->directIpCidr.empty())
            rules.push_back({{"ip_cidr", routingRules->directIpCidr}, {"action", "route"}, {"outbound", "direct"}});
        if (routingRules) domainRule(routingRules->proxyDomainSuffix, "proxy", "remote");
    }

    const std::int64_t base = port >= 1024 && port <= 65533 ? port
                              : options.relayBasePort       ? options.relayBasePort()
                                                            : crypto::uniformInt(20000, 55000);
    const std::int64_t nodePort = base + 1;
    const std::int64_t sitePort = base + 2;
    inbounds.push_back(DNSFallback::relay(DNSFallback::nodeInbound, nodePort));
    inbounds.push_back(DNSFallback::relay(DNSFallback::siteInbound, sitePort));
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
    std::string text = document.dump();
    return Bytes(text.begin(), text.end());
}

}  // namespace velora::CoreConfiguration
