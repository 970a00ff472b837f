#pragma once

#include <memory>

#include "VeloraClient/account/VeloraService.h"

// How the application and the self-verification obtain the objects of the account and connection
// engines as the product builds them. The shared instances are the types' own:
//   VPNController::shared(main)       the session controller over the real helper client and stores
//   PrivilegedService::shared(main)   the helper client
//   DomainConfigurationStore::shared(), RoutingRuleStore::shared(main), UserDefaults::standard()
// ConnectionMode::load(), NodeSelectionStore and StartupProxyActivation read and write the standard
// user defaults unless given another store. `main` is the application's one main executor.
namespace velora::ProductServices {

// A new account service with its own defaults, whose log of a parsed subscription names each node's
// server as the core's outbound for that node gives it. Members set in `dependencies` are kept.
std::shared_ptr<VeloraService> makeVeloraService(VeloraService::Dependencies dependencies = {});

// The server of the node's outbound and whether plugin options were left out of it; none when the
// node has no outbound or it names no server.
std::optional<VeloraService::OutboundSummary> outboundServer(const VeloraNode& node);

}  // namespace velora::ProductServices
