#pragma once

#include <string>
#include <utility>

#include "runtime/Bytes.h"
#include "runtime/Task.h"

namespace velora {

// How the session controller and the start-up preparation reach the client of the privileged
// helper. Held by std::shared_ptr, so every holder shares one client and its links.
class VPNServiceConnection {
public:
    using Status = std::pair<bool, std::string>;

    virtual ~VPNServiceConnection() = default;

    // Whether the helper was installed as of the last refresh().
    virtual bool installed() const = 0;
    virtual void refresh() = 0;
    // Throws ServiceError (needsApp, needsRepair) when the application, the installed helper and its
    // policy do not belong together.
    virtual void validateClientContext() = 0;
    // Installs or repairs the helper with the administrator's consent.
    virtual Task<void> install() = 0;
    // Returns once the helper has accepted the configuration and started the core.
    virtual Task<void> start(Bytes configuration) = 0;
    virtual Task<void> stop() = 0;
    // The helper's running flag and its text.
    virtual Task<Status> status() = 0;
    // Drops the link at once; the helper then stops the core this link started.
    virtual void disconnect() = 0;
};

}  // namespace velora
