#pragma once

#include <functional>
#include <string>

#include "VeloraClient/connection/VPNServiceConnection.h"
#include "runtime/Subscription.h"
#include "runtime/Task.h"

namespace velora {

// The privileged-helper client as the shell sees it: the session controller's connection plus the
// installation state the menu and the settings window show.
class HelperServiceControl : public VPNServiceConnection {
public:
    // An installation or removal is under way.
    virtual bool working() const = 0;
    // The last status text of an installation or removal.
    virtual std::string message() const = 0;
    // Announced before any of the published values changes.
    virtual Subscription observeWillChange(std::function<void()> observer) = 0;
    virtual Task<void> install(bool reenableDisabled) = 0;
    virtual Task<void> uninstall() = 0;

    using VPNServiceConnection::install;
};

}  // namespace velora
