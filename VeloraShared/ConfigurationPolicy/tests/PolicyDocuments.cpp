/*
 * Builds JSON proxy configurations that tests use as input. The policyDocument function puts
 * together the inbounds, outbounds and route section first, then adds the "dns" section last. In
 * the fallback form that section is derived by regenerateFallbackDNS from the route rules already
 * in the document, while the other form uses a fixed literal. A test that edits route rules can
 * therefore call regenerateFallbackDNS again to bring the two sections back in line.
 */
#include "VeloraShared/ConfigurationPolicy/tests/PolicyDocuments.h"

#include <vector>

#include "VeloraShared/DNS/DNSFallback.h"

namespace velora::testing {

using nlohmann::json;

namespace {

std::vector<DNSBackupEndpoint> backupList(std::size_t count) {
    std::vector<DNSBackupEndpoint> list;
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back(*DNSBackupEndpoint::make(i % 2 ? "2620:fe::fe" : "9.9.9.9", 443, "/dns-query"));
    }
    return list;
}

json routeRules(bool fallback) {
    json rules = json::array();
    // Must stay at index 0, because regenerateFallbackDNS starts reading at index 1.
    if (fallback) rules.push_back({{"inbound", json::array({"node-dns", "site-dns"})}, {"action", "hijack-dns"}});
    rules.push_back({{"action", "sniff"}, {"timeout", "300ms"}});
    rules.push_back({{"protocol", "dns"}, {"action", "hijack-dns"}});
    rules.push_back({{"ip_is_private", true}, {"action", "route"}, {"outbound", "direct"}});
    rules.push_back({{"domain_suffix", json::array({"corp.lan", "intranet.example"})},
                     {"action", "route"},
                     {"outbound", "direct"}});
    rules.push_back(
        {{"ip_cidr", json::array({"10.8.0.0/16", "fd00::/8"})}, {"action", "route"}, {"outbound", "direct"}});
    rules.push_back({{"domain_suffix", json::array({"video.example"})}, {"action", "route"}, {"outbound", "proxy"}});
    return rules;
}

}  // namespace

void regenerateFallbackDNS(json& document, std::size_t backups) {
    std::vector<json> website;
    const json& rules = document["route"]["rules"];
    // Index 0 holds the hijack rule for the two relays, so a route rule placed there would get no
    // DNS counterpart.
    for (std::size_t i = 1; i < rules.size(); ++i) {
        const json& rule = rules[i];
        // Address rules also route but carry no domain_suffix, so they add nothing here. The
        // unmodified rules yield two entries: corp.lan with intranet.example goes to "bootstrap",
        // and video.example goes to "remote".
        if (rule.value("action", "") == "route" && rule.contains("domain_suffix")) {
            website.push_back({{"domain_suffix", rule["domain_suffix"]},
                               {"action", "route"},
                               {"server", rule["outbound"] == "direct" ? "bootstrap" : "remote"}});
        }
    }
    // Ports 5301 and 5302 must match the relay inbounds added in policyDocument. A missing "final"
    // reads as an empty string and so counts as not direct.
    document["dns"] = DNSFallback::configuration(5301, 5302, backupList(backups), website,
                                                 document["route"].value("final", "") == "direct");
}

json policyDocument(const PolicyDocumentOptions& options) {
    json mixed = {{"type", "mixed"},
                  {"tag", "mixed-in"},
                  {"listen", "127.0.0.1"},
                  {"listen_port", 7890},
                  {"users", json::array()}};
    // Without authentication the key remains as an empty array rather than disappearing.
    if (options.authenticated) mixed["users"].push_back({{"username", "u1"}, {"password", "secret"}});
    json inbounds = json::array({mixed});
    if (options.fallback) {
        inbounds.push_back(DNSFallback::relay(DNSFallback::nodeInbound, 5301));
        inbounds.push_back(DNSFallback::relay(DNSFallback::siteInbound, 5302));
    }
    if (options.tun) {
        inbounds.push_back({{"type", "tun"},
                            {"tag", "tun-in"},
                            {"address", json::array({"172.29.239.1/30", "fdfe:dcba:9876::1/126"})},
                            {"mtu", 1500},
                            {"auto_route", true},
                            {"dns_mode", "hijack"}});
    }
    json proxy = {{"type", "vless"},
                  {"tag", "proxy"},
                  {"server", "node.example"},
                  {"server_port", 443},
                  {"uuid", "6f1c1e0a-7f0e-4d8e-9d0a-0c1b2a3d4e5f"},
                  {"flow", "xtls-rprx-vision"},
                  {"tls",
                   {{"enabled", true},
                    {"server_name", "node.example"},
                    {"reality", {{"enabled", true}, {"public_key", "pk"}, {"short_id", "ab"}}},
                    {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}}},
                  {"transport", {{"type", "ws"}, {"path", "/ws"}, {"headers", {{"Host", "cdn.example"}}}}}};
    if (options.fallback) proxy["domain_resolver"] = DNSFallback::nodeResolver;

    json document = {{"log", {{"level", "info"}}},
                     {"inbounds", inbounds},
                     {"outbounds", json::array({proxy, {{"type", "direct"}, {"tag", "direct"}}})},
                     {"route", {{"rules", routeRules(options.fallback)}, {"final", options.final}}}};
    if (options.fallback) {
        document["route"]["auto_detect_interface"] = true;
        document["route"]["default_domain_resolver"] = DNSFallback::siteResolver;
        // Has to follow the assignment of "route", since both its rules and its "final" are read
        // from the document.
        regenerateFallbackDNS(document, options.backups);
    } else {
        // Independent of options.backups and options.final, and not derived from the route rules:
        // only corp.lan has an entry here.
        document["dns"] = {
            {"servers", json::array({{{"type", "https"}, {"tag", "remote"}, {"server", "1.0.0.1"}, {"detour", "proxy"}},
                                     {{"type", "udp"}, {"tag", "bootstrap"}, {"server", "9.9.9.10"}}})},
            {"rules",
             json::array(
                 {{{"domain_suffix", json::array({"corp.lan"})}, {"action", "route"}, {"server", "bootstrap"}}})},
            {"final", "remote"},
            {"strategy", "prefer_ipv4"}};
    }
    return document;
}

}  // namespace velora::testing
