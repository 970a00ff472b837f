#include "VeloraClient/account/InstallationIdentityStore.h"
#include "VeloraClient/account/VeloraService.h"
#include "VeloraClient/connection/PrivilegedService.h"
#include "VeloraClient/self-verification/ServiceVerification.h"
#include "VeloraClient/self-verification/VerificationSwitches.h"
#include "platform/crypto/Random.h"
#include "platform/terminal/TerminalInput.h"
#include "platform/ui/Application.h"
#include "runtime/TaskHandle.h"

namespace velora::ServiceVerification {

Environment live(std::vector<std::string> arguments) {
    auto& application = ui::Application::shared();
    MainExecutor& executor = application.executor();
    Environment env;
    env.arguments = std::move(arguments);
    env.executor = &executor;
    env.console = &terminal::Console::standardOutput();
    env.readLine = [] { return terminal::readLine(); };
    env.readSecret = [](std::string_view prompt) { return terminal::readSecret(prompt); };
    env.helper = PrivilegedService::shared(executor);
    env.controller = [&executor] { return VPNController::shared(executor); };
    env.domains = [] { return DomainConfigurationStore::shared(); };
    env.routingRules = [&executor] { return RoutingRuleStore::shared(executor); };
    env.bundledRules = [] -> const std::optional<RoutingRules>& { return RoutingRules::bundled(); };
    env.makeAccountService = [] { return VeloraService::make(); };
    env.verificationStore = [] { return CredentialStore(std::string(verificationService)); };
    env.uniform = [](std::int64_t low, std::int64_t high) { return crypto::uniformInt(low, high); };
    env.probes = liveProbes(env.settings);
    env.pass = [] { ui::Application::shared().terminate(); };
    env.fail = [] { ui::Application::shared().exitNow(1); };
    return env;
}

}  // namespace velora::ServiceVerification

namespace velora::ServiceVerification {

bool startIfRequested(const std::vector<std::string>& arguments) {
    if (!VerificationSwitches::isVerificationLaunch(arguments)) return false;
    auto& executor = ui::Application::shared().executor();
    spawn(executor, [environment = live(arguments)]() mutable { return run(std::move(environment)); });
    return true;
}

int verifyInstallationIdentity() {
    try {
        installationIdentityFingerprint(InstallationIdentityStore::shared(), terminal::Console::standardOutput());
        return 0;
    } catch (...) {
        terminal::writeError("Installation identity verification failed.\n");
        return 1;
    }
}

}  // namespace velora::ServiceVerification
