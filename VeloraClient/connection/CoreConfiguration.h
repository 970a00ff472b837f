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
// A Shadowsocks plugin keeps only the options the helper accepts (mode, tls, host, path, mux, obfs,
// obfs-host); the names of the others are appended to `droppedOptions` when it is given.
nlohmann::json outbound(const VeloraNode& node, std::vector<std::string>* droppedOptions = nullptr);

// The routing rules' lists that automatic mode reads.
struct RoutingRuleLists {
    std::vector<std::string> proxyDomainSuffix;
    std::vector<std::string> directDomainSuffix;
    std::vector<std::string> directIpCidr;
};

// Draws the relay base port from 20000...55000 when the local port cannot give it.
using PortSource = std::function<std::int64_t()>;

struct Options {
    bool tun = true;
    std::vector<std::string> proxyDomains;
    bool systemProxy = false;
    std::vector<DNSBackupEndpoint> dnsBackup = DNSBackupEndpoint::defaults();
    PortSource relayBasePort;  // uniform from the system's secure generator when empty
};

// The document as compact JSON with keys sorted at every level. The custom proxy domains are
// parsed again by the domain list's own parser; its error (CustomProxyDomains::Invalid) comes before
// the node's.
Bytes make(const VeloraNode& node, bool bypassPrivate, std::int64_t port, const std::string& token,
           const std::optional<RoutingRuleLists>& routingRules, const Options& options = {});

}  // namespace velora::CoreConfiguration
