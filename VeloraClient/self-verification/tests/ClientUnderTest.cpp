// The client as the self-verification tests run it: the product's runner and modes over a test
// configuration (a system root, an application folder, a keychain folder, the loopback servers'
// authority and names, the probes' endpoints) given by "--test-config <file>" as the first two
// arguments. The product has no such option and reads no environment for it. The client's own
// files (defaults, caches) go to "dataFolder", by default the system root; with "timingFile" the
// time each outside part of the run takes is written there.
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "VeloraClient/account/ClientDeviceInformation.h"
#include "VeloraClient/account/EnlinkDecoder.h"
#include "VeloraClient/account/InstallationIdentityStore.h"
#include "VeloraClient/account/VeloraService.h"
#include "VeloraClient/account/tests/ServiceDevice.h"
#include "VeloraClient/connection/PrivilegedService.h"
#include "VeloraClient/connection/TunnelRouteCheck.h"
#include "VeloraClient/self-verification/ServiceVerification.h"
#include "VeloraClient/self-verification/VerificationSwitches.h"
#include "VeloraClient/self-verification/tests/RunTimings.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/http/TestTrust.h"
#include "platform/keychain/testing/FileKeychain.h"
#include "platform/terminal/Console.h"
#include "platform/ui/Application.h"
#include "runtime/GLibExecutor.h"
#include "runtime/TaskHandle.h"
#include "testsupport/LoopbackPort.h"

using namespace velora;
using nlohmann::json;

namespace {

std::string text(const json& config, const char* key, std::string fallback = {}) {
    return config.contains(key) ? config.at(key).get<std::string>() : fallback;
}

ServiceVerification::Environment testEnvironment(const json& config, std::vector<std::string> arguments,
                                                 MainExecutor& executor) {
    const std::filesystem::path root = text(config, "systemRoot");
    const std::filesystem::path data = text(config, "dataFolder", root.string());
    auto env = ServiceVerification::live(std::move(arguments));
    // The lab's own servers and the client's connections to them hold loopback ports of the
    // kernel's range, which the product's draw spans; the core would find its port taken. Its DNS
    // relays listen on the two ports after it.
    const auto freePort = [](std::int64_t, std::int64_t) { return std::int64_t{testing::freeLoopbackPort(3)}; };
    env.uniform = freePort;
    auto keychain = std::make_shared<testing::FileKeychain>(text(config, "keychainFolder"));
    // Lives as long as the process, as the standard defaults do.
    static UserDefaults defaults(data / "defaults.plist");
    if (config.contains("domainSource"))
        defaults.set(DomainConfigurationStore::sourcePreferenceKey, plist::PlistValue(text(config, "domainSource")));

    auto domains = DomainConfigurationStore::make(
        {.cacheURL = data / "domain-config.json", .defaults = &defaults, .systemRoot = root});
    env.domains = [domains] { return domains; };
    RoutingRuleStore::Settings rules;
    rules.systemRoot = root;
    rules.cacheURL = data / "routing-rules.json";
    // The test's own domain configuration names the rules' address; "routingRulesSource" stands in
    // for the public default, which a test machine must not be sent to.
    rules.urlProvider = [domains, fallback = text(config, "routingRulesSource", RoutingRuleStore::remoteURL())] {
        return domains->current().get().routingRulesURL().value_or(fallback);
    };
    auto sharedRules = RoutingRuleStore::make(executor, rules);
    env.routingRules = [sharedRules] { return sharedRules; };
    env.privateRuleStore.systemRoot = root;

    std::vector<std::string> overrides;
    for (const auto& entry : config.value("resolveOverrides", json::array())) overrides.push_back(entry);
    const std::string enlinkKey = text(config, "enlinkKey");
    env.makeAccountService = [overrides, enlinkKey, domains] {
        http::SessionConfig session = VeloraService::sessionConfiguration();
        session.testResolveOverrides = overrides;
        return VeloraService::make({
            .deviceProvider = testing::serviceDevice,
            .session = VeloraService::makeSession(session),
            .enlinkDecoder = EnlinkDecoder(enlinkKey),
            .domainProvider = [domains] { return domains->current().get(); },
            .outboundServer = [](const VeloraNode& node) -> std::optional<std::string> { return node.name; },
        });
    };
    env.verificationStore = [keychain] {
        return CredentialStore(std::string(ServiceVerification::verificationService), keychain);
    };

    static std::optional<testing::RunTimings> timings;
    if (config.contains("timingFile")) timings.emplace(text(config, "timingFile"));

    PrivilegedService::Settings helper;
    helper.systemRoot = root;
    if (config.contains("serviceSocket"))
        helper.usesServiceSocket = [on = config.at("serviceSocket").get<bool>()] { return on; };
    std::shared_ptr<VPNServiceConnection> service = std::make_shared<PrivilegedService>(executor, helper);
    if (timings) service = timings->timedHelper(service);
    env.helper = service;

    // The controller's own checks look at the same root and use the same route tool as the run.
    auto dependencies = VPNController::standardDependencies(executor);
    dependencies.uniform = freePort;
    dependencies.buildDocument =
        VPNController::documentBuilder(VPNController::storeInputs(defaults, sharedRules, domains));
    TunnelRouteCheck::Settings routes;
    routes.tool = text(config, "controllerRouteTool", text(config, "routeTool", routes.tool.string()));
    dependencies.waitUntilRoutesActive = [routes] { return TunnelRouteCheck::waitUntilActive(routes); };
    dependencies.areRoutesActive = [routes] { return TunnelRouteCheck::isActive(routes); };
    // The proxy checks are the product's own: the user's desktop settings, in the login the lab gives.
    if (timings) {
        dependencies.waitUntilRoutesActive = timings->timed("tunnelRouteCheck", dependencies.waitUntilRoutesActive);
        dependencies.waitUntilProxyActive = timings->timed("systemProxyCheck", dependencies.waitUntilProxyActive);
    }
    env.controller = [&executor, service, dependencies] {
        static auto controller = std::make_shared<VPNController>(executor, service, dependencies);
        return controller;
    };

    env.settings.systemRoot = root;
    env.settings.routeTool = text(config, "routeTool", env.settings.routeTool);
    env.settings.routeTarget = text(config, "routeTarget", env.settings.routeTarget);
    env.settings.tracePage = text(config, "tracePage", env.settings.tracePage);
    env.settings.noContentPage = text(config, "noContentPage", env.settings.noContentPage);
    env.settings.successPage = text(config, "successPage", env.settings.successPage);
    env.settings.testResolveOverrides = overrides;
    // A sanitized helper on a loaded machine takes longer than a user's to put the proxies back.
    env.settings.helperRestoreWait = std::chrono::seconds(60);
    env.probes = ServiceVerification::liveProbes(env.settings);
    if (timings) {
        env.probes.routeInterface = timings->timed("routeLookups", env.probes.routeInterface);
        env.probes.publicIP = timings->timed("exitAddress", env.probes.publicIP);
        env.probes.tunnelRoutesActive = timings->timed("tunnelRouteCheck", env.probes.tunnelRoutesActive);
        env.probes.runProgram = timings->timed("transfers", env.probes.runProgram);
    }
    return env;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    if (arguments.size() < 3 || arguments[1] != "--test-config") {
        terminal::writeError("usage: velora_client_under_test --test-config <file> [switches]\n");
        return 2;
    }
    std::ifstream file(arguments[2]);
    const json config = json::parse(std::string(std::istreambuf_iterator<char>(file), {}));
    arguments.erase(arguments.begin() + 1, arguments.begin() + 3);

    bundle::setMainBundleFolder(text(config, "mainBundleFolder"));
    http::setTestCertificateAuthorityFile(text(config, "certificateAuthorityFile"));

    if (VerificationSwitches::has(arguments, VerificationSwitches::installationIdentity)) {
        auto store = InstallationIdentityStore::onKeychain(
            std::make_shared<testing::FileKeychain>(text(config, "keychainFolder")), [](std::string_view) {});
        try {
            ServiceVerification::installationIdentityFingerprint(store, terminal::Console::standardOutput());
            terminal::Console::standardOutput().flush();
            return 0;
        } catch (...) {
            terminal::writeError("Installation identity verification failed.\n");
            return 1;
        }
    }
    if (!VerificationSwitches::isVerificationLaunch(arguments)) return 3;

    static GLibExecutor executor;
    ui::Application::shared().setExecutor(executor);
    spawn(executor, [environment = testEnvironment(config, arguments, executor)]() mutable {
        return ServiceVerification::run(std::move(environment));
    });
    executor.run();
    return 0;
}
