#include "VeloraHelper/ListenerDelegate.h"

#include "VeloraHelper/HelperSession.h"

namespace velora {

bool ListenerDelegate::shouldAccept(xpc::XpcConnection& connection) {
    if (connection.effectiveUID() != allowedUID_) return false;
    if (runningSystem_ < system::SystemVersion{13, 0}) return false;
    // A requirement that cannot be set would leave the connection unchecked: refuse it instead.
    if (!connection.setCodeSigningRequirement(clientRequirement_)) return false;

    auto session = std::make_shared<HelperSession>(manager_);
    connection.setExportedObject(session);
    connection.setInvalidationHandler([manager = manager_, id = session->id()] {
        manager->stop(id, [](bool, const std::string&) {});
    });
    connection.resume();
    return true;
}

}  // namespace velora
