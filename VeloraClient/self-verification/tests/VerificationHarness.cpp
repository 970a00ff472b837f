/*
 * Runs the self-verification in this process against a pretend machine. The environment given to
 * the runner has a helper, a controller and probes that share one World, while account requests go
 * to a fake API. The helper changes that World on start, stop and a dropped link, and the probes
 * report it, so a fault flag set there reaches the runner as a wrong observation. Console, helper
 * and exits append to one order log. Tests set the World and the typed input first, then call
 * run(), which moves virtual time until the runner ends and reads the exit from that log.
 */
#include "VeloraClient/self-verification/tests/VerificationHarness.h"

#include <unistd.h>

#include <chrono>

#include "VeloraClient/account/ClientDeviceInformation.h"
#include "VeloraClient/account/EnlinkDecoder.h"
#include "VeloraClient/account/VeloraService.h"
#include "VeloraClient/account/tests/ServiceDevice.h"
#include "VeloraClient/configuration-documents/ClientResources.h"
#include "VeloraClient/configuration-documents/DomainConfiguration.h"
#include "VeloraClient/connection/ServiceError.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/http/TransportError.h"
#include "runtime/TaskHandle.h"
#include "testsupport/TempRoot.h"

namespace velora::testing {
namespace {

using namespace std::chrono_literals;

// A plain substring search over the whole document, node name included, so a test node must not
// carry text such as "tun=1" in its name.
bool holds(const Bytes& configuration, std::string_view flag) {
    return toString(configuration).find(flag) != std::string::npos;
}

plist::PlistDict helperProxies() {
    return {{"HTTPSEnable", plist::PlistValue(std::int64_t{1})},
            {"HTTPSProxy", plist::PlistValue(std::string("127.0.0.1"))},
            {"HTTPSPort", plist::PlistValue(std::int64_t{30000})}};
}

// The application folder of every run in this process: the product's resources, so that the
// built-in documents are the real ones.
void useProductResources() {
    // Removed when the process ends.
    static const testing::TempRoot root;
    // The static initializer makes the copy happen once per process, however many harnesses are
    // built; later ones reuse the same folder.
    static const bool once = [] {
        const auto folder = root.path() / "Tesmora.app";
        const auto bundle = folder / "Contents/Resources" / ClientResources::bundleName;
        std::filesystem::create_directories(bundle);
        std::filesystem::copy(
            VELORA_RESOURCES_FOLDER, bundle,
            std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        bundle::setMainBundleFolder(folder);
        return true;
    }();
    (void)once;
}

}  // namespace

// Only text that ends in a line feed becomes a line: "A=1\n" is stored as "A=1" and logged as
// "line:A=1". A prompt without one is logged as "write:" and kept in text_, but is not joined to
// the line that follows it.
void CapturingConsole::write(std::string_view text) {
    text_ += text;
    if (text.ends_with('\n')) {
        std::string line(text.substr(0, text.size() - 1));
        lines_.push_back(line);
        order_.push_back("line:" + line);
    } else {
        order_.push_back("write:" + std::string(text));
    }
}

Task<void> FakeHelper::install() {
    order_.push_back("helper:install");
    if (world_.installError) std::rethrow_exception(*world_.installError);
    co_return;
}

// The call is logged before anything can throw, so a failed start still shows in the order. A
// start that throws startError is not counted in starts_. With refusedStart = 2 the first counted
// start succeeds, the second throws and the third succeeds; 0 refuses none, because the counter is
// already 1 at the first comparison. Refused configurations are not added to
// startedConfigurations.
Task<void> FakeHelper::start(Bytes configuration) {
    order_.push_back("helper:start");
    if (world_.startError) std::rethrow_exception(*world_.startError);
    if (++starts_ == world_.refusedStart) throw ServiceError(ServiceError::rejected, "核心配置未通过校验。");
    world_.startedConfigurations.push_back(configuration);
    const bool tun = holds(configuration, "tun=1");
    const bool proxy = holds(configuration, "proxy=1");
    // Set before the tunnel is tried, so a tunnel that fails to come up leaves a running core
    // whose route, DNS and proxy state is unchanged.
    world_.running = true;
    if (tun && world_.tunnel && !world_.tunnel(true)) throw std::runtime_error("the tunnel did not come up");
    world_.routeUp = tun;
    world_.dnsUp = (tun && !world_.dnsMissingInTun) || (proxy && world_.dnsWhileProxy);
    world_.proxyUp = proxy;
    // Reached only by a start that succeeded and not reset by stop, which lets status() apply its
    // after-start and after-stop faults without touching the answer given before the first start.
    afterStart_ = true;
    co_return;
}

Task<void> FakeHelper::stop() {
    order_.push_back("helper:stop");
    // The tunnel must go down before routeUp is recomputed below, since that flag tells whether
    // there is a tunnel to take down.
    if (world_.routeUp && !world_.routesStayAfterStop && world_.tunnel) world_.tunnel(false);
    world_.running = false;
    // Each "stays" fault is combined with the present state, so it can keep something up but
    // cannot bring up what was down.
    world_.routeUp = world_.routesStayAfterStop && world_.routeUp;
    world_.dnsUp = world_.dnsStaysAfterStop && world_.dnsUp;
    world_.proxyUp = world_.proxyStaysAfterStop && world_.proxyUp;
    co_return;
}

// The faults override the plain answer. A busy world reports running before any start, yet after a
// successful start statusNotRunningAfterStart still turns the answer to false while the core runs.
Task<VPNServiceConnection::Status> FakeHelper::status() {
    order_.push_back("helper:status");
    bool running = world_.busy || world_.running;
    if (afterStart_ && world_.running && world_.statusNotRunningAfterStart) running = false;
    if (afterStart_ && !world_.running && world_.statusRunningAfterStop) running = true;
    co_return Status{running, "2"};
}

// Models a dropped link: without a running core it is only logged. The proxies survive the drop
// under either proxy fault, and droppedAt gives the systemProxies probe the moment from which it
// counts the delay.
void FakeHelper::disconnect() {
    order_.push_back("helper:disconnect");
    if (!world_.running) return;
    if (world_.routeUp && world_.tunnel) world_.tunnel(false);
    world_.running = false;
    world_.routeUp = false;
    world_.dnsUp = false;
    world_.proxyUp = (world_.proxyStaysOnDrop || world_.proxyBackAfterDrop) && world_.proxyUp;
    world_.droppedAt = clock_.uptime();
}

VerificationHarness::VerificationHarness()
    : keychain(std::make_shared<FileKeychain>(root.path() / "keychain")),
      defaults_(std::make_unique<UserDefaults>(root.path() / "defaults.plist")) {
    useProductResources();
}

// Defined here because the header only forward-declares UserDefaults, and destroying the
// unique_ptr needs the complete type.
VerificationHarness::~VerificationHarness() = default;

// Built on first use and then shared, so a test and the runner work with the same session
// controller. Its callbacks hold a pointer to the harness and read the World at call time, so it
// must not be used after the harness is gone.
std::shared_ptr<VPNController> VerificationHarness::controller() {
    if (controller_) return controller_;
    VPNController::Dependencies dependencies;
    dependencies.buildDocument = [](const VeloraNode& node, bool bypassPrivate, std::int64_t port,
                                    const std::string& token, bool tun, bool systemProxy) {
        // FakeHelper::start() looks for these flags again. A node "A" in tunnel mode gives
        // "A;bypass=0;tun=1;proxy=0;30000;T", which brings up the route and the DNS entry but no
        // proxy.
        return toBytes(node.name + ";bypass=" + std::to_string(bypassPrivate) + ";tun=" + std::to_string(tun) +
                       ";proxy=" + std::to_string(systemProxy) + ";" + std::to_string(port) + ";" + token);
    };
    dependencies.coreURL = [] { return std::optional<std::filesystem::path>("/core"); };
    // Ignores its bounds and gives the port that helperProxies() reports, so the two agree.
    dependencies.uniform = [](std::int64_t, std::int64_t) { return std::int64_t{30000}; };
    dependencies.makeToken = [] { return std::string("T"); };
    // Answers from the World at once instead of waiting, so a route that never comes up costs no
    // virtual time.
    dependencies.waitUntilRoutesActive = [this]() -> Task<bool> { co_return world.routeUp; };
    dependencies.waitUntilProxyActive = [this](std::int64_t) -> Task<bool> { co_return world.proxyUp; };
    dependencies.isProxyActive = [this](std::int64_t) { return world.proxyUp; };
    dependencies.areRoutesActive = [this]() -> Task<bool> { co_return world.routeUp; };
    dependencies.record = [](std::string_view, DiagnosticLog::Fields) {};
    controller_ = std::make_shared<VPNController>(executor, helper, std::move(dependencies));
    return controller_;
}

CredentialStore VerificationHarness::verificationStore() const {
    return CredentialStore(std::string(ServiceVerification::verificationService), keychain);
}

ServiceVerification::Environment VerificationHarness::environment(std::vector<std::string> arguments) {
    ServiceVerification::Environment env;
    env.arguments = std::move(arguments);
    env.executor = &executor;
    env.console = &console;
    env.readLine = [this]() -> std::optional<std::string> {
        // An empty queue reads as end of input. A queued nullopt gives the same answer once and
        // leaves the entries after it for later reads.
        if (typedLines.empty()) return std::nullopt;
        auto line = typedLines.front();
        typedLines.pop_front();
        return line;
    };
    env.readSecret = [this](std::string_view) -> std::optional<std::string> {
        if (typedSecrets.empty()) return std::nullopt;
        auto secret = typedSecrets.front();
        typedSecrets.pop_front();
        return secret;
    };
    env.helper = helper;
    env.controller = [this] { return controller(); };

    env.domains = [this] {
        DomainConfigurationStore::Settings settings;
        settings.cacheURL = root.path() / "domain-config.json";
        settings.download = [this](std::string) -> Task<DocumentReply> {
            // Offline by default: a test sets domainRefreshSucceeds to get the fake API's document
            // instead.
            if (!domainRefreshSucceeds) throw http::TransportError(http::URLErrorCode::notConnectedToInternet, "");
            const std::string document = api.domainConfiguration();
            co_return DocumentReply{true, 200, toBytes(document), document.size()};
        };
        settings.defaults = defaults_.get();
        settings.record = [](std::string_view, DiagnosticLog::Fields) {};
        settings.systemRoot = root.path();
        return DomainConfigurationStore::make(std::move(settings));
    };
    env.routingRules = [this] {
        // The store is made once, so rulesFetch has to be set before the first call; a later
        // change has no effect.
        if (sharedRules_) return sharedRules_;
        RoutingRuleStore::Settings settings;
        settings.cacheURL = root.path() / "rules.json";
        settings.fetch = rulesFetch.value_or([]() -> Task<Bytes> {
            throw http::TransportError(http::URLErrorCode::cannotConnectToHost, "");
            // Not reached, but it makes the lambda a coroutine. Without it the exception would
            // leave the call itself instead of passing through the returned task.
            co_return Bytes{};
        });
        settings.record = [](std::string_view, DiagnosticLog::Fields) {};
        settings.systemRoot = root.path();
        sharedRules_ = RoutingRuleStore::make(executor, std::move(settings));
        return sharedRules_;
    };
    env.privateRuleStore.record = [](std::string_view, DiagnosticLog::Fields) {};
    env.privateRuleStore.systemRoot = root.path();
    env.bundledRules = []() -> const std::optional<RoutingRules>& { return RoutingRules::bundled(); };
    env.makeAccountService = [this] {
        http::SessionConfig config = VeloraService::sessionConfiguration();
        // The test authority and the host overrides must be in the configuration before
        // makeSession() receives it; they lead the product's own session settings to the fake API.
        config.testCertificateAuthorityFile = api.authorityFile();
        config.testResolveOverrides = api.resolveOverrides();
        VeloraService::Dependencies dependencies{
            .deviceProvider = testing::serviceDevice,
            .session = VeloraService::makeSession(config),
            .enlinkDecoder = EnlinkDecoder(api.enlinkKey()),
            .domainProvider = [this] { return DomainConfiguration::decode(toBytes(api.domainConfiguration())); },
            .record = [](std::string_view, DiagnosticLog::Fields) {},
            .outboundServer = [](const VeloraNode& node) -> std::optional<std::string> { return node.name; },
        };
        return VeloraService::make(std::move(dependencies));
    };
    env.verificationStore = [this] { return verificationStore(); };
    env.uniform = [](std::int64_t, std::int64_t) { return std::int64_t{30000}; };

    env.settings.systemRoot = root.path();
    env.settings.testCertificateAuthorityFile = api.authorityFile();
    env.settings.testResolveOverrides = api.resolveOverrides();
    env.settings.renewalIdle = 500ms;
    // The settings are filled in first because the live probes are made from them. The assignments
    // below then replace the probes that would look at the machine itself; a probe not assigned
    // here stays live.
    env.probes = ServiceVerification::liveProbes(env.settings);
    env.probes.routeInterface = [this]() -> Task<std::string> {
        co_return world.routeUp ? std::string("utun7") : world.baselineRoute;
    };
    env.probes.publicIP = [this]() -> Task<std::string> {
        co_return std::string(world.running && !world.exitUnchanged ? "10.77.0.3" : "10.77.0.2");
    };
    env.probes.tunnelDNSPresent = [this] { return world.dnsUp; };
    env.probes.systemProxies = [this] {
        // The delayed return is worked out on reading. With a drop at 10 s and a delay of 3 s, a
        // read at 12 s still gives the helper's proxies and one at 13 s gives the baseline. The
        // result is stored in proxyUp, so the controller sees it from then on.
        if (world.proxyBackAfterDrop && world.droppedAt &&
            executor.uptime() >= *world.droppedAt + *world.proxyBackAfterDrop)
            world.proxyUp = false;
        return world.proxyUp ? helperProxies() : world.baselineProxies;
    };
    env.probes.tunnelRoutesActive = [this]() -> Task<bool> { co_return world.routeUp; };
    env.probes.runProgram = [this](std::filesystem::path path, std::vector<std::string> arguments,
                                   std::chrono::milliseconds deadline) -> Task<std::int32_t> {
        // Path and deadline go in front, so a call of /bin/x with "a" and 20 s is recorded as
        // "/bin/x", "20000", "a". Once the queued statuses are used up, programs succeed with 0.
        arguments.insert(arguments.begin(), {path.string(), std::to_string(deadline.count())});
        world.programCalls.push_back(std::move(arguments));
        if (world.programStatuses.empty()) co_return 0;
        const auto status = world.programStatuses.front();
        world.programStatuses.pop_front();
        co_return status;
    };
    env.pass = [this] { order.push_back("pass"); };
    env.fail = [this] { order.push_back("fail"); };
    return env;
}

std::optional<int> VerificationHarness::run(std::vector<std::string> arguments) {
    return run(environment(std::move(arguments)));
}

std::optional<int> VerificationHarness::run(ServiceVerification::Environment env) {
    // Shared with the task, which may still hold it if the time limit ends this function first.
    auto finished = std::make_shared<bool>(false);
    auto handle = spawn(executor, [finished, env = std::move(env)]() mutable -> Task<void> {
        co_await ServiceVerification::run(std::move(env));
        *finished = true;
    });
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!*finished && std::chrono::steady_clock::now() < limit) {
        // Due work gets 20 ms of real time, which network replies need; if the run is still
        // unfinished, virtual time moves on by 250 ms. A virtual wait of 5 s thus takes about 20
        // rounds, while the 60 s limit is real time.
        if (!executor.runUntil([&] { return *finished; }, 20ms)) executor.advance(250ms);
    }
    if (!*finished) return std::nullopt;
    // Searched from the end because the log grows over several runs of one harness and the latest
    // exit is the one wanted.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (*it == "pass") return 0;
        if (*it == "fail") return 1;
    }
    return std::nullopt;
}

std::vector<std::string> VerificationHarness::modeLines() const {
    std::vector<std::string> after;
    bool seen = false;
    for (const auto& line : console.lines()) {
        // The line is added before the flag is updated, which keeps the marker line itself out of
        // the result. Without a marker the result is empty.
        if (seen) after.push_back(line);
        seen = seen || line.starts_with("DOMAIN_CONFIG_REFRESH=");
    }
    return after;
}

}  // namespace velora::testing
