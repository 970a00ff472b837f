#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/plist/PlistValue.h"

namespace velora::loginitems {

// What the desktop offers for starting programs at login, in the shapes of the system calls the
// launch-at-login back-end was designed around: the application's own login item, a helper
// application's item switched by identifier, and the user's list of login jobs.
class LoginItemSystem {
public:
    // The application's own item: 0 not registered, 1 enabled, 2 requires approval, 3 not found;
    // any other value is passed on raw.
    static constexpr int notRegistered = 0;
    static constexpr int enabled = 1;
    static constexpr int requiresApproval = 2;
    static constexpr int notFound = 3;

    virtual ~LoginItemSystem() = default;

    virtual int mainAppStatus() = 0;
    // Throws the system's own error.
    virtual void registerMainApp() = 0;
    // `completion` runs exactly once, possibly on another thread, with the failure or null.
    virtual void unregisterMainApp(std::function<void(std::exception_ptr)> completion) = 0;
    virtual void openSystemSettingsLoginItems() = 0;
    // Switches the item of a helper application inside the bundle; false when that failed.
    virtual bool setLoginItemEnabled(std::string_view identifier, bool enabled) = 0;
    // The user's login jobs as dictionaries ("Label", "OnDemand", "Disabled"); none when the list
    // cannot be read.
    virtual std::optional<std::vector<plist::PlistDict>> copyUserJobDictionaries() = 0;
};

}  // namespace velora::loginitems
