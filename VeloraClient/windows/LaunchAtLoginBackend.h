#pragma once

#include "VeloraClient/windows/LaunchAtLoginState.h"
#include "runtime/Task.h"

namespace velora {

// Where the launch-at-login store reads the login item's state and changes it. Main thread.
class LaunchAtLoginBackend {
public:
    virtual ~LaunchAtLoginBackend() = default;
    // May throw.
    virtual LaunchAtLoginState readStatus() = 0;
    // Makes the login item match `enabled`; may suspend and may throw.
    virtual Task<void> setEnabled(bool enabled) = 0;
    virtual void openSystemSettings() = 0;
};

}  // namespace velora
