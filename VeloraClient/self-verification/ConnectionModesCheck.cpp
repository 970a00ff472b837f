#include <chrono>
#include <string>

#include "VeloraClient/connection/ConnectionMode.h"
#include "VeloraClient/self-verification/VerificationRun.h"
#include "runtime/CurrentTask.h"

namespace velora::ServiceVerification {

Task<void> verifyModes(VerificationRun& run) {
    auto& probes = run.env.probes;
    const plist::PlistDict proxiesBefore = probes.systemProxies();
    const std::string routeBefore = co_await probes.routeInterface();
    const std::string addressBefore = co_await probes.publicIP();

    auto account = run.promptForAccount();
    auto service = run.env.makeAccountService();
    const bool signedIn = co_await service->login(account.email, account.password);
    const auto node = firstAnyTLSNode(service->nodes());
    if (!signedIn || !node) throw rejected("TEST_LOGIN_OR_NODE_FAILED");
    // Due rules only; the outcome does not matter to the check.
    co_await run.env.routingRules()->refreshIfNeeded(false, run.env.executor->now());

    auto controller = run.controller();
    for (const ConnectionMode mode : ConnectionMode::allCases()) {
        const std::string name(mode.rawValue());
        co_await controller->connect(*node, mode);
        if (controller->state.get() != VPNController::State::connected) throw rejected(controller->message.get());
        if (mode.usesTUN()) {
            if (!probes.tunnelDNSPresent()) throw rejected("TUN_NOT_ACTIVE");
            if (!co_await probes.tunnelRoutesActive()) throw rejected("TUN_NOT_ACTIVE");
        } else {
            if (probes.tunnelDNSPresent()) throw rejected("SYSTEM_PROXY_CHANGED_TUN_ROUTES");
            // Named: GCC 12 compared a string temporary of an awaited call in a condition wrongly (seen with
            // the address sanitizer).
            const std::string routeNow = co_await probes.routeInterface();
            if (routeNow != routeBefore) throw rejected("SYSTEM_PROXY_CHANGED_TUN_ROUTES");
        }
        const std::string address = co_await probes.publicIP();
        if (address == addressBefore) throw rejected("SYSTEM_TRAFFIC_BYPASSED_PROXY");
        run.line("MODE_" + name + "=true; EXIT_IP=" + address);
        run.flush();

        co_await controller->stop();
        if (controller->state.get() != VPNController::State::idle) throw rejected("NETWORK_SETTINGS_NOT_RESTORED");
        const std::string routeAfter = co_await probes.routeInterface();
        if (routeAfter != routeBefore || probes.systemProxies() != proxiesBefore)
            throw rejected("NETWORK_SETTINGS_NOT_RESTORED");
        run.line("RESTORE_" + name + "=true");
        run.flush();
    }

    co_await controller->connect(*node, ConnectionMode(ConnectionMode::automatic));
    if (controller->state.get() != VPNController::State::connected) throw rejected(controller->message.get());
    // The controller is not told: the helper alone must restore the proxy once the link is gone.
    run.env.helper->disconnect();
    // It is given the settings' wait to do so; a helper that is done sooner is not waited for.
    const auto giveUp = run.env.executor->uptime() + run.env.settings.helperRestoreWait;
    while (probes.systemProxies() != proxiesBefore && run.env.executor->uptime() < giveUp)
        co_await sleepFor(std::chrono::milliseconds(100));
    co_await controller->stop();
    if (probes.systemProxies() != proxiesBefore) throw rejected("XPC_DISCONNECT_DID_NOT_RESTORE_PROXY");
    run.line("XPC_DISCONNECT_RESTORES_PROXY=true");
    service->logout();
}

}  // namespace velora::ServiceVerification
