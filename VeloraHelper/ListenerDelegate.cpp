#include "VeloraHelper/ListenerDelegate.h"

#include "VeloraHelper/HelperSession.h"
#include "VeloraShared/HelperProtocol/HelperDispatcher.h"

namespace velora {

bool ListenerDelegate::shouldAccept(xpc::XpcConnection& connection) {
    if (connection.effectiveUID() != allowedUID_) return false;
    if (runningSystem_ < system::SystemVersion{13, 0}) return false;
    // A requirement that cannot be set would leave the connection unchecked: refuse it instead.
    if (!clientCode_) return false;
    connection.setCodeSigningRequirement(*clientCode_);

    auto session = std::make_shared<HelperSession>(manager_);
    connection.setExportedObject(std::make_shared<HelperDispatcher>(session));
    connection.setInvalidationHandler(
        [manager = manager_, id = session->id()] { manager->stop(id, [](bool, const std::string&) {}); });
    connection.resume();
    return true;
}

}  // namespace velora
