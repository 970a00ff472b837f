/*
 * Joins the account service to the core's configuration builder: makeVeloraService installs
 * outboundServer as the default summary hook, and that function builds a node's whole outbound
 * just to read its server.
 */
#include "VeloraClient/connection/ProductServices.h"

#include <utility>

#include "VeloraClient/connection/CoreConfiguration.h"

namespace velora::ProductServices {

std::optional<VeloraService::OutboundSummary> outboundServer(const VeloraNode& node) {
    try {
        std::vector<std::string> dropped;
        // The builder lists in dropped what it left out, so a non-empty list becomes the summary's
        // second value.
        const nlohmann::json outbound = CoreConfiguration::outbound(node, &dropped);
        const auto server = outbound.find("server");
        if (server != outbound.end() && server->is_string())
            return VeloraService::OutboundSummary(server->get<std::string>(), !dropped.empty());
    } catch (const std::exception&) {
        // A node the core cannot carry is only missing from the log.
    }
    return std::nullopt;
}

std::shared_ptr<VeloraService> makeVeloraService(VeloraService::Dependencies dependencies) {
    if (!dependencies.outboundServer) dependencies.outboundServer = outboundServer;
    return VeloraService::make(std::move(dependencies));
}

}  // namespace velora::ProductServices
