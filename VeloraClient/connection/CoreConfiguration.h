#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VeloraClient/account/VeloraNode.h"
#include "VeloraShared/DNS/DNSBackupEndpoint.h"
#include "runtime/Bytes.h"

// Turns a subscription node and a connection mode's flags into the core's configuration document.
namespace velora::CoreConfiguration {

// The node's outbound, tagged "proxy". Throws CoreError (invalidNode, or unsupported with its
// detail), or for a VMess link whose payload is no JSON object or array the JSON reader's error.
nlohmann::json outbound(const VeloraNode& node);

// The routing rules' lists that automatic mode reads.
struct RoutingRuleLists {
    std::vector<std::string> proxyDomainSuffix;
    std::vector<std::string> directDomainSuffix;
    std::vector<std::string> directIpCidr;
};

// The user's custom proxy domains from one text of one domain per line: trimmed, lower-cased,
// validated, without duplicates; throws the domain list's own error for an invalid line.
using ProxyDomainParser = std::function<std::vector<std::string>(const std::string& text)>;

// Draws the relay base port from 20000...55000 when the local port cannot give it.
using PortSource = std::function<std::int64_t()>;

struct Options {
    bool tun = true;
    std::vector<std::string> proxyDomains;
    bool systemProxy = false;
    std::vector<DNSBackupEndpoint> dnsBackup = DNSBackupEndpoint::defaults();
    ProxyDomainParser parseProxyDomains;  // trims, lower-cases and drops duplicates when empty
    PortSource relayBasePort;             // uniform from the system's secure generator when empty
};

// The document as compact JSON with keys sorted at every level. Throws the domain list's error,
// then the node's (the domains are checked first).
Bytes make(const VeloraNode& node, bool bypassPrivate, std::int64_t port, const std::string& token,
           const std::optional<RoutingRuleLists>& routingRules, const Options& options = {});

}  // namespace velora::CoreConfiguration
