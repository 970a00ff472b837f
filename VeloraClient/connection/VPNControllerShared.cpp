// The product's controller: its shared instance and the real document stores, checks and probe.
#include <utility>

#include "VeloraClient/configuration-documents/CustomProxyDomains.h"
#include "VeloraClient/configuration-documents/DomainConfigurationStore.h"
#include "VeloraClient/configuration-documents/RoutingRuleStore.h"
#include "VeloraClient/connection/ClientResources.h"
#include "VeloraClient/connection/CoreConfiguration.h"
#include "VeloraClient/connection/PrivilegedService.h"
#include "VeloraClient/connection/SystemProxyCheck.h"
#include "VeloraClient/connection/TunnelRouteCheck.h"
#include "VeloraClient/connection/VPNController.h"
#include "platform/crypto/Random.h"
#include "platform/crypto/Uuid.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/process/RunProcess.h"

namespace velora {

// The first call builds the controller with its executor; later calls get the same instance and
// their argument has no effect.
const std::shared_ptr<VPNController>& VPNController::shared(MainExecutor& main) {
    // Never destroyed: a monitor or a quit may still reach it while the process exits.
    static const auto* const instance = new std::shared_ptr<VPNController>(
        std::make_shared<VPNController>(main, PrivilegedService::shared(main), standardDependencies(main)));
    return *instance;
}

// The stores are kept alive by the returned function, but the defaults are captured by reference
// and must outlive it.
VPNController::DocumentInputsSource VPNController::storeInputs(const UserDefaults& defaults,
                                                               std::shared_ptr<RoutingRuleStore> rules,
                                                               std::shared_ptr<DomainConfigurationStore> domains) {
    // The stores are read on each call, not when the function is made, so a document built later
    // picks up rules and domains changed in the meantime.
    return [&defaults, rules = std::move(rules), domains = std::move(domains)] {
        return DocumentInputs{CustomProxyDomains::saved(defaults), rules->current().get(),
                              domains->current().get().dnsBackup()};
    };
}

// Joins two sources for each document: the stored inputs, and the node, port, token and flags that
// come with the call. The inputs are read once at the start, so one document does not mix two
// readings.
VPNController::DocumentBuilder VPNController::documentBuilder(DocumentInputsSource inputs) {
    return [inputs = std::move(inputs)](const VeloraNode& node, bool bypassPrivate, std::int64_t port,
                                        const std::string& token, bool tun, bool systemProxy) {
        DocumentInputs read = inputs();
        // Stays empty when no routing rules are stored, which passes "no lists" to make() rather
        // than three empty lists.
        std::optional<CoreConfiguration::RoutingRuleLists> lists;
        if (read.routingRules) {
            lists = CoreConfiguration::RoutingRuleLists{read.routingRules->proxy_domain_suffix(),
                                                        read.routingRules->direct_domain_suffix(),
                                                        read.routingRules->direct_ip_cidr()};
        }
        CoreConfiguration::Options options;
        options.tun = tun;
        // Moving is fine because the inputs are this call's own local object, not the stores'
        // data.
        options.proxyDomains = std::move(read.proxyDomains);
        options.systemProxy = systemProxy;
        options.dnsBackup = std::move(read.dnsBackup);
        return CoreConfiguration::make(node, bypassPrivate, port, token, lists, options);
    };
}

// Fills the controller's hooks with the real implementations. Most are wrapped in lambdas, so the
// check, the random draw or the probe happens when the controller calls the hook, not while this
// object is built.
VPNController::Dependencies VPNController::standardDependencies(MainExecutor& main) {
    Dependencies dependencies;
    dependencies.buildDocument = documentBuilder(
        storeInputs(UserDefaults::standard(), RoutingRuleStore::shared(main), DomainConfigurationStore::shared()));
    dependencies.coreURL = [] { return ClientResources::coreURL(); };
    dependencies.uniform = [](std::int64_t low, std::int64_t high) { return crypto::uniformInt(low, high); };
    dependencies.makeToken = [] { return crypto::Uuid::random().text(); };
    // The two waiting hooks serve connect(), which gives the system time to take over the routes
    // or the proxy; the two isActive hooks below serve the monitor, which asks for the present
    // condition.
    dependencies.waitUntilRoutesActive = [] { return TunnelRouteCheck::waitUntilActive(); };
    dependencies.waitUntilProxyActive = [](std::int64_t port) { return SystemProxyCheck::waitUntilActive(port); };
    // Answers directly instead of through a task, so the monitor can use it in a plain condition.
    dependencies.isProxyActive = [](std::int64_t port) { return SystemProxyCheck::isActive(port); };
    dependencies.areRoutesActive = [] { return TunnelRouteCheck::isActive(); };
    dependencies.record = [](std::string_view event, DiagnosticLog::Fields fields) {
        DiagnosticLog::shared().record(event, std::move(fields));
    };
    dependencies.probe = [](std::optional<HTTPSProbe::Proxy> proxy) { return HTTPSProbe::check(std::move(proxy)); };
    return dependencies;
}

// Not a coroutine itself: it moves its arguments on and returns the task of runProcess() for the
// caller to await.
Task<std::int32_t> VPNController::run(std::filesystem::path program, std::vector<std::string> arguments,
                                      std::chrono::milliseconds deadline) {
    return process::runProcess(std::move(program), std::move(arguments), deadline);
}

}  // namespace velora
