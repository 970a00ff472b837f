#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "VeloraClient/connection/ServiceError.h"
#include "VeloraClient/self-verification/ServiceVerification.h"
#include "runtime/Task.h"

namespace velora::ServiceVerification {

// One run's working values and the steps every mode shares. Lives in the run's task.
class VerificationRun {
public:
    explicit VerificationRun(Environment environment) : env(std::move(environment)) {}

    Environment env;

    void line(std::string_view text) { env.console->writeLine(text); }
    void flush() { env.console->flush(); }
    bool has(std::string_view name) const;

    // The test account typed at the terminal; ServiceError::unavailable on a failed read.
    struct Account {
        std::string email;
        std::string password;
    };
    Account promptForAccount();

    // Fails when the helper's core runs; `translated` chooses the live checks' text.
    Task<void> requireIdleHelper(bool translated);

    // The session controller, taken on first use; none before.
    std::shared_ptr<VPNController> controller();
    const std::shared_ptr<VPNController>& existingController() const { return controller_; }

private:
    std::shared_ptr<VPNController> controller_;
};

inline ServiceError rejected(std::string token) {
    return ServiceError(ServiceError::rejected, std::move(token));
}

Task<void> verifyDefaultRules(VerificationRun& run);
Task<void> verifyRoutingRules(VerificationRun& run);
Task<void> verifySaveLogin(VerificationRun& run);
Task<void> verifyRestoreLogin(VerificationRun& run);
Task<void> installService(VerificationRun& run);
Task<void> verifyServiceStartStop(VerificationRun& run);
Task<void> verifyModes(VerificationRun& run);
Task<void> verifyLiveTunnel(VerificationRun& run);

}  // namespace velora::ServiceVerification
