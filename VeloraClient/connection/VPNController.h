#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeloraClient/account/VeloraNode.h"
#include "VeloraClient/configuration-documents/RoutingRules.h"
#include "VeloraClient/connection/ConnectionMode.h"
#include "VeloraClient/connection/HTTPSProbe.h"
#include "VeloraClient/connection/VPNServiceConnection.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "VeloraShared/DNS/DNSBackupEndpoint.h"
#include "runtime/Bytes.h"
#include "runtime/Clock.h"
#include "runtime/MainExecutor.h"
#include "runtime/Published.h"
#include "runtime/Task.h"
#include "runtime/TaskHandle.h"

namespace velora {

class DomainConfigurationStore;
class RoutingRuleStore;
class UserDefaults;

// The application's one VPN session: prepares the core document, has the helper installed and
// start the core, confirms that traffic really goes through it, and watches it while connected.
// Confined to the main executor; the session monitor holds the controller weakly, so it is made by
// std::make_shared.
class VPNController : public std::enable_shared_from_this<VPNController> {
public:
    enum class State { idle, starting, connected, stopping, serviceUnavailable };

    // The Chinese display text, which is also what "vpn.state" records.
    static std::string_view rawValue(State state);
    // Exact comparison with the five raw values.
    static std::optional<State> stateFromRawValue(std::string_view text);
    // The raw value in this run's language.
    static std::string displayName(State state);

    struct PreparedConnection {
        Bytes data;
        std::int64_t port;
        std::string token;
    };

    // The core document for a node, its flags, the local port and the proxy token.
    using DocumentBuilder = std::function<Bytes(const VeloraNode& node, bool bypassPrivate, std::int64_t port,
                                                const std::string& token, bool tun, bool systemProxy)>;
    // The connectivity probe through the session's local proxy: held, never run by a connect.
    using Probe = std::function<Task<HTTPSProbe::Result>(std::optional<HTTPSProbe::Proxy> proxy)>;

    // What the core document takes from the user's settings and the document stores, read afresh
    // for every preparation.
    struct DocumentInputs {
        std::vector<std::string> proxyDomains;
        std::optional<RoutingRules> routingRules;
        std::vector<DNSBackupEndpoint> dnsBackup;
    };
    using DocumentInputsSource = std::function<DocumentInputs()>;

    // What the controller uses besides the helper client. The product's values come from
    // `standardDependencies`; tests script each of them.
    struct Dependencies {
        DocumentBuilder buildDocument;
        std::function<std::optional<std::filesystem::path>()> coreURL;
        // A uniform draw from [low, high] and a fresh proxy token.
        std::function<std::int64_t(std::int64_t low, std::int64_t high)> uniform;
        std::function<std::string()> makeToken;
        // The system's answers on whether traffic goes through the session.
        std::function<Task<bool>()> waitUntilRoutesActive;
        std::function<Task<bool>(std::int64_t port)> waitUntilProxyActive;
        std::function<bool(std::int64_t port)> isProxyActive;
        std::function<Task<bool>()> areRoutesActive;
        std::function<void(std::string_view event, DiagnosticLog::Fields fields)> record;
        Probe probe;
    };

    // The application's one controller on its main executor, made on first use over
    // `PrivilegedService::shared` and `standardDependencies`, and never destroyed. Every later call
    // must pass the same executor.
    static const std::shared_ptr<VPNController>& shared(MainExecutor& main);

    // The product's dependencies: the document from `CoreConfiguration::make` over `storeInputs` of the
    // standard settings and the shared document stores, the core among the bundle's resources, the
    // system's secure generator, the system-proxy and tunnel-route checks, the shared diagnostic log
    // and the HTTPS probe with its defaults.
    static Dependencies standardDependencies(MainExecutor& main);
    // The document builder over the given inputs: the user's domains as the custom domain list's
    // parser reads them, the routing rules in force and the configuration's DNS-over-HTTPS backups.
    static DocumentBuilder documentBuilder(DocumentInputsSource inputs);
    static DocumentInputsSource storeInputs(const UserDefaults& defaults, std::shared_ptr<RoutingRuleStore> rules,
                                            std::shared_ptr<DomainConfigurationStore> domains);

    // Runs a program with all three standard streams on the null device and gives its termination
    // status (the signal's number for one that ended by a signal; 9 when killed at `deadline`).
    // Throws only when the program cannot start.
    static Task<std::int32_t> run(std::filesystem::path program, std::vector<std::string> arguments,
                                  std::chrono::milliseconds deadline);

    VPNController(MainExecutor& executor, std::shared_ptr<VPNServiceConnection> service, Dependencies dependencies);

    // Published: announce each change before it is stored.
    Published<State> state{State::idle};
    Published<std::optional<std::string>> activeNodeName;
    Published<std::optional<WallTime>> connectedAt;
    Published<std::string> message;
    Published<bool> connectivityCheckFailed{false};

    const std::optional<VeloraNode>& activeNode() const { return activeNode_; }
    bool isBusy() const;
    bool hasSession() const;
    // The shell line pointing a terminal's programs at the session's local proxy.
    std::optional<std::string> terminalProxyCommand() const;

    // Never fail: the outcome is `state` and `message` once they return.
    Task<void> connect(VeloraNode node, bool bypassPrivate, bool tun = true, bool systemProxy = false,
                       std::optional<PreparedConnection> prepared = std::nullopt);
    Task<void> connect(VeloraNode node, ConnectionMode mode);
    // A mode's case names the mode, never the first flag.
    Task<void> connect(VeloraNode node, ConnectionMode::Value mode) {
        return connect(std::move(node), ConnectionMode(mode));
    }
    Task<void> stop();
    // True only when the new session is connected afterwards.
    Task<bool> switchConnection(VeloraNode node, ConnectionMode mode);
    Task<bool> switchConnection(VeloraNode node, ConnectionMode::Value mode) {
        return switchConnection(std::move(node), ConnectionMode(mode));
    }
    Task<bool> switchConnection(VeloraNode node, bool bypassPrivate, bool tun, bool systemProxy);
    // For quitting: only drops the helper link, whose end makes the helper stop our core.
    void requestStop();

private:
    Task<PreparedConnection> prepare(VeloraNode node, bool bypassPrivate, bool tun, bool systemProxy);
    Task<PreparedConnection> preparedConfiguration(VeloraNode node, bool bypassPrivate, bool tun, bool systemProxy,
                                                   std::optional<PreparedConnection> existing);
    Task<void> runConnect(std::uint64_t attempt, VeloraNode node, bool bypassPrivate, bool tun, bool systemProxy,
                          std::optional<PreparedConnection> prepared);
    Task<void> fail(std::exception_ptr error);
    Task<void> releaseSupersededStart();
    // stop(); false when a newer stop or connect began while it waited for the helper, which then
    // owns the session, its state and its text.
    Task<bool> stopSession();
    bool superseded(std::uint64_t attempt) const { return attemptGeneration_ != attempt; }
    void reset();
    void setState(State next);
    void startMonitoring();
    void serviceLost();
    static Task<void> monitor(std::weak_ptr<VPNController> weak);
    std::string milliseconds(WallTime since) const;

    MainExecutor& executor_;
    std::shared_ptr<VPNServiceConnection> service_;
    Dependencies dependencies_;
    std::optional<VeloraNode> activeNode_;
    std::optional<std::string> proxyURL_;
    std::optional<TaskHandle> monitoring_;
    bool ownsCore_ = false;
    bool activeTUN_ = false;
    std::optional<std::int64_t> activeSystemProxyPort_;
    // Bumped by every stop and every connect that begins: a connect whose attempt is no longer the
    // current one after an await leaves the session alone.
    std::uint64_t attemptGeneration_ = 0;
};

}  // namespace velora
