#pragma once

#include "VeloraHelper/CoreManager.h"
#include "platform/system/SystemVersion.h"
#include "platform/xpc/XpcListener.h"

#include <sys/types.h>

#include <memory>
#include <optional>

namespace velora {

// Decides which service connections the daemon serves: those of the allowed user whose code
// satisfies the client requirement, checked again for every message. Each accepted connection gets
// a session of its own; when the connection ends, that session's core (if any) is stopped.
class ListenerDelegate : public xpc::XpcListener::Delegate {
public:
    ListenerDelegate(std::shared_ptr<CoreManager> manager, std::optional<codesign::Requirement> clientCode,
                     uid_t allowedUID, system::SystemVersion runningSystem = system::SystemVersion::installed())
        : manager_(std::move(manager)),
          clientCode_(std::move(clientCode)),
          allowedUID_(allowedUID),
          runningSystem_(runningSystem) {}

    bool shouldAccept(xpc::XpcConnection& connection) override;

private:
    std::shared_ptr<CoreManager> manager_;
    std::optional<codesign::Requirement> clientCode_;
    uid_t allowedUID_;
    system::SystemVersion runningSystem_;
};

}  // namespace velora
