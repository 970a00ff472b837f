/*
 * Fills in a VPNController's dependencies so that a session can run against the helper under a
 * given root. Documents come from one of two fixed builders, chosen by the tunnel flag, and
 * recorded events are dropped. Both proxy checks share one reader bound to the root, while both
 * route checks answer true without looking at anything.
 */
#include "VeloraClient/connection/tests/StandInSession.h"

#include "VeloraClient/connection/ClientResources.h"
#include "VeloraClient/connection/SystemProxyCheck.h"
#include "VeloraHelper/tests/HelperInstallation.h"
#include "platform/crypto/Uuid.h"
#include "testsupport/LoopbackPort.h"

namespace velora::testing {

VPNController::Dependencies standInSessionDependencies(const std::filesystem::path& systemRoot) {
    VPNController::Dependencies dependencies;
    dependencies.buildDocument = [](const VeloraNode&, bool, std::int64_t port, const std::string&, bool tun, bool) {
        return tun ? tunnelConfiguration(static_cast<int>(port)) : proxyConfiguration(static_cast<int>(port));
    };
    dependencies.coreURL = [] { return ClientResources::coreURL(); };
    // Both arguments are ignored: the result is a port found free on loopback, not a number drawn
    // between them.
    dependencies.uniform = [](std::int64_t, std::int64_t) { return freeLoopbackPort(); };
    dependencies.makeToken = [] { return crypto::Uuid::random().text(); };
    dependencies.waitUntilRoutesActive = []() -> Task<bool> { co_return true; };
    // The desktop user's own settings, which this process (root, acting as that user) reads
    // through the installed store tool.
    SystemProxyCheck::ProxiesReader read = [systemRoot] { return desktopUserProxies(systemRoot); };
    // Copies `read`, because the returned dependencies outlive this function's locals.
    dependencies.waitUntilProxyActive = [read](std::int64_t port) {
        return SystemProxyCheck::waitUntilActive(port, read);
    };
    dependencies.isProxyActive = [read](std::int64_t port) { return SystemProxyCheck::isActive(port, read); };
    dependencies.areRoutesActive = []() -> Task<bool> { co_return true; };
    dependencies.record = [](std::string_view, DiagnosticLog::Fields) {};
    return dependencies;
}

}  // namespace velora::testing
