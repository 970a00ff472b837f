#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "VeloraClient/connection/VPNServiceConnection.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "runtime/Task.h"

namespace velora {

// Makes the privileged helper usable once per run: checks it, asks it for its status, and installs
// or repairs it when it is missing, does not match this build, or does not answer. The answer is
// kept for the run. Main executor only.
class StartupServicePreparation {
public:
    using Recorder = std::function<void(std::string_view event, DiagnosticLog::Fields fields)>;

    explicit StartupServicePreparation(std::shared_ptr<VPNServiceConnection> service,
                                       Recorder record = standardRecorder());

    // Never throws. A call while another runs answers false at once.
    Task<bool> prepare();

    std::optional<bool> result() const { return result_; }

    static Recorder standardRecorder();

private:
    Task<bool> installAndCheck();
    void recordError(std::string_view event, const std::exception_ptr& error);

    std::shared_ptr<VPNServiceConnection> service_;
    Recorder record_;
    std::optional<bool> result_;
};

}  // namespace velora
