/*
 * Holds the published session state (account, node list, selected node, busy flag and message) and
 * the rules for restoring, replacing and clearing it. Each change of the account or the nodes
 * first raises a change counter, by which a restore running in the background notices that it was
 * overtaken. At start-up the saved login reply has to be restored before the saved nodes, because
 * nodes are accepted only beside an account that is not known to lack a plan. The constructor
 * gives dependencies left empty their production versions.
 */
#include "VeloraClient/account/VeloraService.h"

#include <algorithm>
#include <string>

#include "VeloraClient/account/LoginDNSFallback.h"
#include "VeloraClient/account/SubscriptionParser.h"
#include "VeloraClient/configuration-documents/DomainConfigurationStore.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "VeloraClient/texts-and-diagnostics/NoRedirectDelegate.h"
#include "runtime/RunInBackground.h"

namespace velora {

http::SessionConfig VeloraService::sessionConfiguration() {
    http::SessionConfig config;
    config.requestIdleTimeout = std::chrono::seconds(25);
    config.resourceTimeout = std::chrono::seconds(120);
    config.maxResponseBytes = maximumReplyBytes;
    config.markOversize = true;
    return config;
}

http::Session VeloraService::makeSession(http::SessionConfig config) {
    return http::Session(std::move(config), std::make_shared<NoRedirectDelegate>());
}

std::shared_ptr<VeloraService> VeloraService::make() {
    return make(Dependencies{});
}

std::shared_ptr<VeloraService> VeloraService::make(Dependencies dependencies) {
    return std::make_shared<VeloraService>(std::move(dependencies));
}

VeloraService::VeloraService(Dependencies dependencies)
    : session_(dependencies.session ? std::move(*dependencies.session) : makeSession(sessionConfiguration())),
      deviceProvider_(dependencies.deviceProvider ? std::move(dependencies.deviceProvider)
                                                  : DeviceProvider([] { return ClientDeviceInformation::current(); })),
      enlinkDecoder_(dependencies.enlinkDecoder ? std::move(*dependencies.enlinkDecoder) : EnlinkDecoder::production()),
      domainProvider_(dependencies.domainProvider ? std::move(dependencies.domainProvider) : DomainProvider([] {
          return DomainConfigurationStore::shared()->current().get();
      })),
      record_(dependencies.record ? std::move(dependencies.record)
                                  : EventRecorder([](std::string_view event, DiagnosticLog::Fields fields) {
                                        DiagnosticLog::shared().record(event, std::move(fields));
                                    })),
      outboundServer_(std::move(dependencies.outboundServer)),
      limits_(dependencies.limits) {
    // An optional stays engaged after its content is moved out, so dependencies.session still
    // tells whether the caller gave a session. With a caller's session and no fallback given there
    // is none: the built-in one receives only the request and the backups, not that session.
    if (dependencies.loginDNSFallback) {
        loginDNSFallback_ = std::move(dependencies.loginDNSFallback);
    } else if (!dependencies.session) {
        loginDNSFallback_ = [](http::Request request, std::vector<DNSBackupEndpoint> backups) {
            return LoginDNSFallback::load(std::move(request), std::move(backups));
        };
    }
}

Subscription VeloraService::observeAccount(Published<std::optional<VeloraAccount>>::Observer observer) {
    return account_.subscribe(std::move(observer));
}
// The stored value is a shared pointer, which is unwrapped here. The observer gets a reference to
// the list and has to copy what it wants to keep.
Subscription VeloraService::observeNodes(Published<std::vector<VeloraNode>>::Observer observer) {
    return nodes_.subscribe([observer = std::move(observer)](
                                const std::shared_ptr<const std::vector<VeloraNode>>& list) { observer(*list); });
}
Subscription VeloraService::observeSelectedNodeID(Published<std::optional<std::int64_t>>::Observer observer) {
    return selectedNodeID_.subscribe(std::move(observer));
}
Subscription VeloraService::observeBusy(Published<bool>::Observer observer) {
    return busy_.subscribe(std::move(observer));
}
Subscription VeloraService::observeMessage(Published<std::string>::Observer observer) {
    return message_.subscribe(std::move(observer));
}

// The selected id can be set from outside without a check, so it may name no node of the present
// list; the result is then empty.
std::optional<VeloraNode> VeloraService::selectedNode() const {
    if (!selectedNodeID_.get()) return std::nullopt;
    const auto& list = *nodes_.get();
    const auto found = std::ranges::find(list, *selectedNodeID_.get(), &VeloraNode::id);
    if (found == list.end()) return std::nullopt;
    return *found;
}

// The link identifies a node across two lists, which an id cannot do, since it is only a position
// in one list.
std::optional<std::string> VeloraService::selectedURI() const {
    const auto node = selectedNode();
    if (!node) return std::nullopt;
    return node->uri;
}

std::optional<std::string> VeloraService::renewalURL() const {
    if (!account_.get()) return std::nullopt;
    return account_.get()->renewalURL(domainProvider_().shopURL());
}

RenewalDestination VeloraService::renewalDestination() const {
    // Tested first because renewalURL gives no value for a subaccount either, and the last line
    // would then report it as an ordinary website visit. That last line serves a missing account,
    // a missing token and a shop that is not HTTPS.
    if (account_.get() && account_.get()->accountType() == VeloraAccount::AccountType::subaccount) {
        return RenewalDestination{RenewalDestination::subaccount, domainProvider_().websiteURL()};
    }
    if (const auto address = renewalURL()) return RenewalDestination{RenewalDestination::embedded, *address};
    return RenewalDestination{RenewalDestination::website, domainProvider_().websiteURL()};
}

void VeloraService::restoreLoginResponse(const Bytes& reply) {
    // Decoding and the status test come before the first assignment, which keeps the old state
    // whole when either throws.
    VeloraAccount restored = VeloraAccount::decode(toString(reply));
    if (restored.status != 1) throw VeloraError(VeloraError::loginFailed);
    loginResponse_ = reply;
    ++accountChanges_;
    account_.set(std::move(restored));
    // The e-mail behind a saved reply is not known here. The next sign-in therefore keeps restored
    // nodes only if both accounts have a name and the names are equal.
    nodesOwner_.reset();
    message_.set(L10n::text("已读取上次账户信息，正在刷新登录…"));
}

namespace {

std::vector<VeloraNode> parseLinks(const std::vector<std::string>& links) {
    std::string joined;
    for (const auto& link : links) {
        // The parser reads one node per line, so links must not run together.
        if (!joined.empty()) joined.push_back('\n');
        joined += link;
    }
    return SubscriptionParser::parse(joined);
}

}  // namespace

// An account whose level could not be read passes: only a known level of 0 or less blocks the
// restore.
bool VeloraService::mayRestoreNodes() const {
    return account_.get() && !account_.get()->hasNoPlan();
}

void VeloraService::publishRestoredNodes(std::vector<VeloraNode> parsed) {
    // No readable link means no change: a list already published stays, with its selection.
    if (parsed.empty()) return;
    // Read before the list is moved away below.
    const std::int64_t first = parsed.front().id;
    ++accountChanges_;
    setNodes(std::move(parsed));
    selectedNodeID_.set(first);
    nodesOwner_.reset();
}

void VeloraService::restoreCachedNodes(const std::vector<std::string>& links) {
    if (mayRestoreNodes()) publishRestoredNodes(parseLinks(links));
}

Task<void> VeloraService::restoreCachedNodesInBackground(std::vector<std::string> links) {
    if (!mayRestoreNodes()) co_return;
    // Taken before the wait, for the comparison after it. Every sign-in, sign-out or other node
    // change in between raises the counter.
    const std::uint64_t startedAt = accountChanges_;
    // The code after the wait uses members, so the service has to outlive the parsing.
    auto self = shared_from_this();
    auto parsing = runInBackground([links = std::move(links)] { return parseLinks(links); });
    std::vector<VeloraNode> parsed = co_await std::move(parsing);
    // An equal counter also means that the account is the one tested above, so mayRestoreNodes
    // need not be asked again.
    if (accountChanges_ == startedAt) publishRestoredNodes(std::move(parsed));
}

// Keeps the user's choice across a new list by its link. If the remembered link now has id 4, then
// 4 is selected; if it is gone, the first node is; an empty list selects nothing.
void VeloraService::publishNodes(std::vector<VeloraNode> list, const std::optional<std::string>& rememberedURI) {
    std::optional<std::int64_t> selection;
    if (rememberedURI) {
        const auto kept = std::ranges::find(list, *rememberedURI, &VeloraNode::uri);
        if (kept != list.end()) selection = kept->id;
    }
    if (!selection && !list.empty()) selection = list.front().id;
    ++accountChanges_;
    // The list goes out before the selection, so an observer of the selected id already finds the
    // new nodes.
    setNodes(std::move(list));
    selectedNodeID_.set(selection);
}

// Publishes a fresh list each time, so readers holding the former one are not disturbed. The
// change counter is left to the callers, which must raise it themselves.
void VeloraService::setNodes(std::vector<VeloraNode> list) {
    nodes_.set(std::make_shared<const std::vector<VeloraNode>>(std::move(list)));
}

// Account and nodesOwner_ stay as they are; only the nodes and the selection go.
void VeloraService::emptyNodes() {
    ++accountChanges_;
    setNodes({});
    selectedNodeID_.set(std::nullopt);
}

void VeloraService::logout() {
    nodeUpdateOutcome_.reset();
    lastServerLinesError_.reset();
    credentialsRejected_ = false;
    loginRequiresSignOut_ = false;
    deviceError_.reset();
    lastLoginSucceeded_ = false;
    loginBaseURL_.reset();
    loginResponse_.reset();
    nodesOwner_.reset();
    // Makes a background restore that is still parsing drop its result instead of bringing nodes
    // back after the sign-out.
    ++accountChanges_;
    account_.set(std::nullopt);
    setNodes({});
    selectedNodeID_.set(std::nullopt);
    message_.set(L10n::text("已清除本次会话。"));
}

}  // namespace velora
