/*
 * Builds the DNS section from ports, backups and website rules, and checks a received section by
 * building it again. `generated` is the one source for both directions, so a change there alters
 * what `configuration` emits and what `validate` accepts together. `validate` first recovers the
 * backups from the received servers, then rebuilds and compares. The order of servers and rules
 * counts, since JSON arrays compare element by element.
 */
#include "VeloraShared/DNS/DNSFallback.h"

#include <string>

#include "VeloraShared/ConfigurationPolicy/Invalid.h"
#include "VeloraShared/DNS/DNSResolverAddresses.h"

namespace velora::DNSFallback {
namespace {

using nlohmann::json;

// Reading the node scope's servers is enough: the site scope repeats the same backups, and the
// comparison with the rebuilt section covers its copies.
constexpr std::string_view kNodeDoHPrefix = "node-doh-";

struct Scope {
    std::string_view name;
    std::string_view inbound;
};
// This order fixes the order of servers and rules in the section; after a swap, `validate` would
// refuse sections built before it.
constexpr Scope kScopes[] = {{"node", nodeInbound}, {"site", siteInbound}};

json server(std::string_view type, std::string_view tag, std::string_view address) {
    return {{"type", type}, {"tag", tag}, {"server", address}};
}

json dohServer(const std::string& tag, const DNSBackupEndpoint& backup) {
    json object = server("https", tag, backup.host());
    object["server_port"] = backup.port();
    object["path"] = backup.path();
    object["connect_timeout"] = "1s";
    return object;
}

// The section without website rules; `configuration` appends them, `validate` compares them
// in place so that the (possibly large) lists are never copied.
json generated(std::int64_t nodePort, std::int64_t sitePort, const std::vector<DNSBackupEndpoint>& backups,
               bool automatic) {
    json local = server("tcp", siteResolver, "127.0.0.1");
    local["server_port"] = sitePort;
    json nodeLocal = server("tcp", nodeResolver, "127.0.0.1");
    nodeLocal["server_port"] = nodePort;
    json remote = server("https", "remote", DNSResolverAddresses::remote());
    remote["detour"] = "proxy";

    json servers = json::array({std::move(local), std::move(nodeLocal), std::move(remote)});
    json rules = json::array();
    for (const Scope& scope : kScopes) {
        const std::string udpTag = std::string(scope.name) + "-udp";
        servers.push_back(server("udp", udpTag, DNSResolverAddresses::primary()));
        std::vector<std::string> names{udpTag};
        for (std::size_t i = 0; i < backups.size(); ++i) {
            names.push_back(std::string(scope.name) + "-doh-" + std::to_string(i + 1));
            servers.push_back(dohServer(names.back(), backups[i]));
        }
        const json inbound = json::array({scope.inbound});
        // Each server gets three rules: ask it, then respond if the code is NOERROR or NXDOMAIN.
        // Any other outcome matches neither and falls to the next server. Two backups give 3
        // servers x 3 rules + 1 closing rule = 10 per scope, 20 in total.
        for (const std::string& name : names) {
            rules.push_back({{"inbound", inbound},
                             {"action", "evaluate"},
                             {"server", name},
                             {"timeout", name == udpTag ? "750ms" : "2s"}});
            for (const char* rcode : {"NOERROR", "NXDOMAIN"}) {
                rules.push_back(
                    {{"inbound", inbound}, {"match_response", true}, {"response_rcode", rcode}, {"action", "respond"}});
            }
        }
        // Has to stay last in the scope: placed earlier, it would answer before the remaining
        // servers were tried.
        rules.push_back({{"inbound", inbound}, {"action", "predefined"}, {"rcode", "SERVFAIL"}});
    }
    return {{"servers", std::move(servers)},
            {"rules", std::move(rules)},
            {"reverse_mapping", true},
            {"final", automatic ? siteResolver : std::string_view("remote")},
            {"strategy", "prefer_ipv4"}};
}

// Does not return, so code after a failed check may rely on the check having passed.
[[noreturn]] void reject() {
    throw ConfigurationPolicy::Invalid(ConfigurationPolicy::Invalid::rejected);
}

}  // namespace

json relay(std::string_view tag, std::int64_t port) {
    return {{"type", "direct"}, {"tag", tag}, {"listen", "127.0.0.1"}, {"listen_port", port}, {"network", "tcp"}};
}

json configuration(std::int64_t nodePort, std::int64_t sitePort, const std::vector<DNSBackupEndpoint>& backups,
                   const std::vector<json>& websiteRules, bool automatic) {
    json section = generated(nodePort, sitePort, backups, automatic);
    // Placed behind the generated rules, where `validate` expects them from index `value.size()`
    // on.
    for (const json& rule : websiteRules) section["rules"].push_back(rule);
    return section;
}

void validate(const json& dns, std::int64_t nodePort, std::int64_t sitePort, const std::vector<json>& websiteRules,
              bool automatic) {
    if (!dns.is_object()) reject();
    const auto servers = dns.find("servers");
    if (servers == dns.end() || !servers->is_array()) reject();

    std::vector<DNSBackupEndpoint> backups;
    for (const json& entry : *servers) {
        if (!entry.is_object()) reject();
        const auto tag = entry.find("tag");
        if (tag == entry.end() || !tag->is_string() ||
            !tag->get_ref<const std::string&>().starts_with(kNodeDoHPrefix)) {
            continue;
        }
        if (backups.size() == DNSBackupEndpoint::maximumCount) reject();
        const auto host = entry.find("server");
        const auto port = entry.find("server_port");
        const auto path = entry.find("path");
        // Types are checked before `get_ref`, which throws the JSON library's own error on a
        // mismatch instead of `Invalid`. A port written as 443.0 is a float and refused here.
        if (host == entry.end() || !host->is_string() || port == entry.end() || !port->is_number_integer() ||
            path == entry.end() || !path->is_string()) {
            reject();
        }
        // A port beyond the signed range cannot be valid; keep it from wrapping into one.
        if (port->is_number_unsigned() && port->get<std::uint64_t>() > 65535) reject();
        auto backup = DNSBackupEndpoint::make(host->get_ref<const std::string&>(), port->get<std::int64_t>(),
                                              path->get_ref<const std::string&>());
        if (!backup) reject();
        // Kept in the order found. If "node-doh-2" stands before "node-doh-1", the rebuilt section
        // numbers them the other way round and the comparison fails.
        backups.push_back(std::move(*backup));
    }
    if (backups.empty()) reject();

    // Whole-section equality, with the website rules compared where they stand.
    const json expected = generated(nodePort, sitePort, backups, automatic);
    // Equal sizes plus every expected key present leave no room for an unknown extra key.
    if (dns.size() != expected.size()) reject();
    for (const auto& [key, value] : expected.items()) {
        const auto received = dns.find(key);
        if (received == dns.end()) reject();
        if (key != "rules") {
            if (*received != value) reject();
            continue;
        }
        // The size must match before the indexed reads below, as `[]` on a const array does no
        // bounds check.
        if (!received->is_array() || received->size() != value.size() + websiteRules.size()) reject();
        for (std::size_t i = 0; i < value.size(); ++i) {
            if ((*received)[i] != value[i]) reject();
        }
        for (std::size_t i = 0; i < websiteRules.size(); ++i) {
            if ((*received)[value.size() + i] != websiteRules[i]) reject();
        }
    }
}

}  // namespace velora::DNSFallback
