#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "VeloraClient/account/VeloraAccount.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogUpload.h"

namespace velora {

class HelperServiceControl;
class VPNController;

// The settings window as the controller drives it; made on first show.
class SettingsWindow {
public:
    virtual ~SettingsWindow() = default;

    // Where a diagnostic-log upload goes, read afresh at each upload.
    std::function<std::optional<DiagnosticLogUpload::Destination>()> logUploadDestination;
    // Called after the user saved the custom proxy domains.
    std::function<void()> onDomainsSaved;

    virtual void update(const std::optional<VeloraAccount>& account, const HelperServiceControl& helper,
                        const VPNController& vpn) = 0;
    virtual void setMessage(std::string_view message) = 0;
    virtual void show() = 0;
};

}  // namespace velora
