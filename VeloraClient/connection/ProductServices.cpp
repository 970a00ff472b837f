#include "VeloraClient/connection/ProductServices.h"

#include <utility>

#include "VeloraClient/connection/CoreConfiguration.h"

namespace velora::ProductServices {

std::optional<std::string> outboundServer(const VeloraNode& node) {
    try {
        const nlohmann::json outbound = CoreConfiguration::outbound(node);
        const auto server = outbound.find("server");
        if (server != outbound.end() && server->is_string()) return server->get<std::string>();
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
