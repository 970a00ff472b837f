#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VeloraClient/account/ClientDeviceInformation.h"
#include "VeloraClient/account/EnlinkDecoder.h"
#include "VeloraClient/account/LoginResponseEnvelope.h"
#include "VeloraClient/account/NodeUpdateOutcome.h"
#include "VeloraClient/account/RenewalDestination.h"
#include "VeloraClient/account/VeloraAccount.h"
#include "VeloraClient/account/VeloraError.h"
#include "VeloraClient/account/VeloraNode.h"
#include "VeloraClient/configuration-documents/DomainConfiguration.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "VeloraShared/DNS/DNSBackupEndpoint.h"
#include "platform/http/Session.h"
#include "runtime/Bytes.h"
#include "runtime/Published.h"
#include "runtime/Subscription.h"
#include "runtime/Task.h"

namespace velora {

// The signed-in account: signs the user in over the login origins of the domain configuration,
// downloads the one-use subscription, publishes the account and its nodes, refreshes them and signs
// out. Lives on the main executor; its operations are tasks that keep it alive while they run.
class VeloraService : public std::enable_shared_from_this<VeloraService> {
public:
    using DeviceProvider = std::function<ClientDeviceInformation()>;
    using DomainProvider = std::function<DomainConfiguration()>;
    // Repeats a login request through DNS-over-HTTPS resolvers; thread-safe, touches no service state.
    using DNSFallback = std::function<Task<http::Response>(http::Request, std::vector<DNSBackupEndpoint>)>;
    using AuthenticatedCallback = std::function<void(const Bytes& reply)>;
    using EventRecorder = std::function<void(std::string_view event, DiagnosticLog::Fields fields)>;
    // What the "nodes.parsed" event tells of a node's outbound: its server host, and whether
    // plugin options the helper refuses were left out of it.
    struct OutboundSummary {
        OutboundSummary(std::string server, bool droppedOptions = false)
            : server(std::move(server)), droppedOptions(droppedOptions) {}
        std::string server;
        bool droppedOptions;
    };
    using OutboundServer = std::function<std::optional<OutboundSummary>(const VeloraNode&)>;

    // Idle and whole-transfer limits of each request.
    struct RequestLimits {
        std::chrono::milliseconds loginIdle = std::chrono::seconds(10);
        std::chrono::milliseconds loginTotal = std::chrono::seconds(30);
        std::chrono::milliseconds subscriptionIdle = std::chrono::seconds(60);
        std::chrono::milliseconds subscriptionTotal = std::chrono::seconds(120);
    };

    // Every member has a default: an empty one takes it.
    struct Dependencies {
        DeviceProvider deviceProvider;               // ClientDeviceInformation::current
        std::optional<http::Session> session;        // the service's own session (below)
        std::optional<EnlinkDecoder> enlinkDecoder;  // EnlinkDecoder::production()
        // Without a session of the caller's: LoginDNSFallback::load; with one: none unless given.
        DNSFallback loginDNSFallback;
        DomainProvider domainProvider;  // the shared store's current document
        EventRecorder record;           // the shared diagnostic log
        OutboundServer outboundServer;  // the connection engine's outbound
        RequestLimits limits{};
    };

    static constexpr std::size_t maximumReplyBytes = 8'388'608;

    // 25 s idle, 120 s in all, 8 MiB + 1 byte kept and the reply marked oversize, no redirects.
    static http::SessionConfig sessionConfiguration();
    static http::Session makeSession(http::SessionConfig config);

    static std::shared_ptr<VeloraService> make();
    static std::shared_ptr<VeloraService> make(Dependencies dependencies);

    // Published state, announced to observers before it changes.
    const std::optional<VeloraAccount>& account() const { return account_.get(); }
    const std::vector<VeloraNode>& nodes() const { return *nodes_.get(); }
    // The same list, shared: a reader that keeps it needs no copy, and the service never changes a
    // list it has published (a change publishes a new one).
    const std::shared_ptr<const std::vector<VeloraNode>>& sharedNodes() const { return nodes_.get(); }
    const std::optional<std::int64_t>& selectedNodeID() const { return selectedNodeID_.get(); }
    bool busy() const { return busy_.get(); }
    const std::string& message() const { return message_.get(); }
    void setSelectedNodeID(std::optional<std::int64_t> id) { selectedNodeID_.set(id); }

    [[nodiscard]] Subscription observeAccount(Published<std::optional<VeloraAccount>>::Observer observer);
    [[nodiscard]] Subscription observeNodes(Published<std::vector<VeloraNode>>::Observer observer);
    [[nodiscard]] Subscription observeSelectedNodeID(Published<std::optional<std::int64_t>>::Observer observer);
    [[nodiscard]] Subscription observeBusy(Published<bool>::Observer observer);
    [[nodiscard]] Subscription observeMessage(Published<std::string>::Observer observer);

    // Outcomes of the last operation, read after it has returned.
    const std::optional<VeloraError>& deviceError() const { return deviceError_; }
    bool credentialsRejected() const { return credentialsRejected_; }
    bool loginRequiresSignOut() const { return loginRequiresSignOut_; }
    bool lastLoginSucceeded() const { return lastLoginSucceeded_; }
    const std::optional<VeloraError>& lastServerLinesError() const { return lastServerLinesError_; }
    const std::optional<NodeUpdateOutcome>& nodeUpdateOutcome() const { return nodeUpdateOutcome_; }
    const std::optional<std::string>& loginBaseURL() const { return loginBaseURL_; }
    const std::optional<Bytes>& loginResponse() const { return loginResponse_; }

    std::optional<VeloraNode> selectedNode() const;
    std::optional<std::string> renewalURL() const;
    RenewalDestination renewalDestination() const;

    // The saved reply at start-up; throws the decoding error, or VeloraError::loginFailed for a
    // reply that was no acceptance. Nothing changes when it throws.
    void restoreLoginResponse(const Bytes& reply);
    // The saved node links; unreadable ones are skipped, and nothing changes without an account
    // with a plan or without a readable link.
    void restoreCachedNodes(const std::vector<std::string>& links);
    // The same with the links read on a worker: tens of thousands of them take a while. The nodes
    // are published only when the account and the nodes have not changed meanwhile (a sign-out, a
    // sign-in), so a restore overtaken by them never brings back what they replaced.
    Task<void> restoreCachedNodesInBackground(std::vector<std::string> links);

    // Signs in and reads the subscription. True when a reply was accepted and the credentials were
    // not rejected, even when the subscription failed afterwards; false at once while busy.
    Task<bool> login(std::string email, std::string password, AuthenticatedCallback onAuthenticated = {});
    // The same sign-in again for fresh nodes; the failure stays in lastServerLinesError.
    Task<bool> refreshServerLines(std::string email, std::string password, AuthenticatedCallback onAuthenticated = {});
    // Forgets the signed-in state; the used subscription addresses stay used.
    void logout();

    explicit VeloraService(Dependencies dependencies);

private:
    bool mayRestoreNodes() const;
    void publishRestoredNodes(std::vector<VeloraNode> parsed);
    Task<std::vector<VeloraNode>> authenticateAndReadSubscription(std::string email, std::string password,
                                                                  AuthenticatedCallback onAuthenticated);
    Task<Bytes> requestLogin(std::string email, std::string password);
    Task<Bytes> fetch(http::Request request, bool interpretingLoginRejection = false,
                      std::vector<DNSBackupEndpoint> loginBackups = {});
    Task<http::Response> load(http::Request request, std::vector<DNSBackupEndpoint> loginBackups);
    VeloraError loginRejection(const LoginResponseEnvelope& envelope, std::optional<int> httpStatus,
                               bool rateLimited = false);
    Task<std::vector<VeloraNode>> readSubscription(std::string address);

    void clearOutcomesForRun();
    void publishNodes(std::vector<VeloraNode> nodes, const std::optional<std::string>& rememberedURI);
    void emptyNodes();
    std::optional<std::string> selectedURI() const;

    Published<std::optional<VeloraAccount>> account_;
    Published<std::shared_ptr<const std::vector<VeloraNode>>> nodes_{std::make_shared<const std::vector<VeloraNode>>()};
    void setNodes(std::vector<VeloraNode> list);
    Published<std::optional<std::int64_t>> selectedNodeID_;
    Published<bool> busy_{false};
    Published<std::string> message_;

    std::optional<VeloraError> deviceError_;
    bool credentialsRejected_ = false;
    bool loginRequiresSignOut_ = false;
    bool lastLoginSucceeded_ = false;
    std::optional<VeloraError> lastServerLinesError_;
    std::optional<NodeUpdateOutcome> nodeUpdateOutcome_;
    std::optional<std::string> loginBaseURL_;
    std::optional<Bytes> loginResponse_;

    http::Session session_;
    DNSFallback loginDNSFallback_;
    DeviceProvider deviceProvider_;
    EnlinkDecoder enlinkDecoder_;
    std::set<std::string> attemptedSubscriptions_;
    std::optional<std::string> loginRejectionMessage_;
    DomainProvider domainProvider_;
    // The normalised e-mail of the sign-in whose account is published; none when unknown.
    std::optional<std::string> nodesOwner_;
    // Counts the changes of the account and of the nodes; a restore publishes only over the state it
    // started from.
    std::uint64_t accountChanges_ = 0;
    EventRecorder record_;
    OutboundServer outboundServer_;
    RequestLimits limits_;
};

}  // namespace velora
