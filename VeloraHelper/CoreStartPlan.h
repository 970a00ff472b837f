#pragma once

#include "VeloraShared/LocalListenerReadiness/LocalListenerReadiness.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace velora {

// What a start decides from the configuration the policy returned: the mode, the port the system
// proxy points at, the listeners to wait for, and whether the core's error output is read for DNS
// failures.
struct CoreStartPlan {
    bool tunnel = false;                                      // some inbound has "type" "tun"
    std::optional<std::int64_t> proxyPort;                    // only without a tunnel
    std::vector<LocalListenerReadiness::Listener> listeners;  // in inbound order
    std::optional<nlohmann::json> dnsServers;                 // set when a server is "node-bootstrap"

    // A top level that is not an object counts as an object without keys.
    static CoreStartPlan of(const nlohmann::json& document);
};

}  // namespace velora
