// Signing in: the walk over the login origins and the sign-in with subscription download.
#include <string>

#include "VeloraClient/account/ClientDeviceInformation.h"
#include "VeloraClient/account/VeloraService.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/crypto/Hex.h"
#include "platform/crypto/Sha256.h"
#include "platform/http/TransportError.h"
#include "platform/unicode/CharacterSets.h"
#include "platform/unicode/Unicode.h"
#include "platform/url/Url.h"
#include "runtime/CancellationError.h"
#include "runtime/CurrentTask.h"

namespace velora {

namespace {

// Counted for each origin in each pass: two HTTPS origins allow 3 attempts each, 6 in a pass and
// 12 in a whole operation. The progress text in requestLogin has its own "/3", which must change
// together with this number.
constexpr int attemptsPerOrigin = 3;
// Full sign-ins in one operation. The second one exists to obtain a new subscription address.
constexpr int passes = 2;

// The request body and the owner comparison both use this form, so a different case or outer white
// space does not make the same user look like another one.
std::string normalizedEmail(std::string_view email) {
    return unicode::toLowerFull(unicode::trimWhiteSpace(email));
}

bool isHttps(const std::string& origin) {
    const auto parts = url::parse(origin);
    if (!parts || !parts->scheme) return false;
    std::string scheme = *parts->scheme;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can have.
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "https";
}

// Cancellation arrives in two forms, as the task's own error and as a transport error with the
// cancelled code. The pointer must not be null, since it is rethrown to learn its type.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (const http::TransportError& transport) {
        return transport.code() == http::URLErrorCode::cancelled;
    } catch (...) {
        return false;
    }
}

// Only a VeloraError brings its own message; anything else, such as a transport or JSON error,
// gets the general text.
std::string failureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const VeloraError& known) {
        return known.errorDescription().value_or("");
    } catch (...) {
        return L10n::text("登录请求失败，请检查网络和服务器接口。");
    }
}

std::optional<VeloraError> asVeloraError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const VeloraError& known) {
        return known;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// Leaves lastServerLinesError_ alone, which refreshServerLines resets itself, and
// loginRequiresSignOut_, which requestLogin resets.
void VeloraService::clearOutcomesForRun() {
    credentialsRejected_ = false;
    deviceError_.reset();
    lastLoginSucceeded_ = false;
    loginBaseURL_.reset();
    nodeUpdateOutcome_.reset();
}

Task<bool> VeloraService::login(std::string email, std::string password, AuthenticatedCallback onAuthenticated) {
    // Holds the service until the coroutine ends, even if the caller lets go of it during a wait.
    const auto self = shared_from_this();
    // Nothing is awaited between this test and setting the flag, so two calls on the same executor
    // cannot both pass. The refused call leaves the outcomes of the running one untouched.
    if (busy_.get()) co_return false;
    busy_.set(true);
    clearOutcomesForRun();
    message_.set("");
    // Has to be read before signing in, because that may empty the nodes and with them the
    // selection.
    const auto remembered = selectedURI();

    std::exception_ptr failure;
    try {
        auto signingIn = authenticateAndReadSubscription(email, password, onAuthenticated);
        std::vector<VeloraNode> list = co_await std::move(signingIn);
        const auto count = list.size();
        publishNodes(std::move(list), remembered);
        nodeUpdateOutcome_ = NodeUpdateOutcome::updated;
        message_.set(L10n::text("登录成功，已读取 ", arg(count), " 个节点。请选择节点并启动 VPN。"));
        // Cleared after the outcome, nodes and message are in place, so whoever waits for the end
        // of busy reads finished results.
        busy_.set(false);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }

    const auto known = asVeloraError(failure);
    if (known && *known == VeloraError::invalidCredentials) credentialsRejected_ = true;
    if (known && known->isDeviceError()) deviceError_ = *known;
    // lastLoginSucceeded_ is set as soon as a reply is accepted, so here the account is good and
    // only the nodes failed. A second pass may still have its credentials refused after a first
    // one was accepted; then no node outcome is set and the result is false.
    if (lastLoginSucceeded_ && !credentialsRejected_) {
        nodeUpdateOutcome_ =
            known && *known == VeloraError::noPlan ? NodeUpdateOutcome::noPlan : NodeUpdateOutcome::failed;
    }
    // A rejection message of the login goes before the text of the error. requestLogin clears it
    // at the start of each pass.
    message_.set(loginRejectionMessage_ ? *loginRejectionMessage_ : failureText(failure));
    busy_.set(false);
    co_return lastLoginSucceeded_ && !credentialsRejected_;
}

Task<bool> VeloraService::refreshServerLines(std::string email, std::string password,
                                             AuthenticatedCallback onAuthenticated) {
    const auto self = shared_from_this();
    if (busy_.get()) co_return false;
    busy_.set(true);
    clearOutcomesForRun();
    lastServerLinesError_.reset();
    const auto remembered = selectedURI();

    std::exception_ptr failure;
    try {
        auto signingIn = authenticateAndReadSubscription(email, password, onAuthenticated);
        std::vector<VeloraNode> list = co_await std::move(signingIn);
        publishNodes(std::move(list), remembered);
        nodeUpdateOutcome_ = NodeUpdateOutcome::updated;
        message_.set(L10n::text("服务器线路更新成功"));
        busy_.set(false);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }

    const auto known = asVeloraError(failure);
    // Empty after a failure that is no VeloraError, such as a lost connection; the message and the
    // false result still report that one.
    lastServerLinesError_ = known;
    if (known && *known == VeloraError::invalidCredentials) credentialsRejected_ = true;
    if (known && known->isDeviceError()) deviceError_ = *known;
    if (lastLoginSucceeded_ && !credentialsRejected_) {
        nodeUpdateOutcome_ =
            known && *known == VeloraError::noPlan ? NodeUpdateOutcome::noPlan : NodeUpdateOutcome::failed;
    }
    if (loginRejectionMessage_) {
        message_.set(*loginRejectionMessage_);
    } else if (known) {
        message_.set(known->errorDescription().value_or(""));
    } else {
        message_.set(L10n::text("更新线路失败，请检查网络或稍后重试。"));
    }
    busy_.set(false);
    // Unlike login, an accepted account is not enough here: without new nodes the refresh has
    // failed.
    co_return false;
}

// Each pass is a complete sign-in followed by one download. The account is published before the
// subscription is read, so a failed download leaves the user signed in. The caller publishes the
// returned nodes.
Task<std::vector<VeloraNode>> VeloraService::authenticateAndReadSubscription(std::string email, std::string password,
                                                                             AuthenticatedCallback onAuthenticated) {
    const std::string owner = normalizedEmail(email);
    for (int pass = 1;; ++pass) {
        // Stands outside the try block below, so a failed login ends the operation without a
        // second pass: all origins have had their attempts by then.
        auto requesting = requestLogin(email, password);
        const Bytes data = co_await std::move(requesting);
        VeloraAccount accepted = VeloraAccount::decode(toString(data));

        // Nodes carry one account's proxy credentials: they stay only when the new sign-in is known
        // to be the same account.
        if (account_.get() || !nodes_.get()->empty()) {
            // Refers into account_, so the comparison has to be finished before the new account is
            // set below.
            const auto& previous = account_.get();
            const bool bothNamed = previous && previous->name && accepted.name;
            const bool namesDiffer = bothNamed && *previous->name != *accepted.name;
            const bool ownerDiffers = nodesOwner_ && *nodesOwner_ != owner;
            // With no owner on record, equal names are the only proof. A restored account with the
            // same name keeps its nodes; if either name is missing they go. Different names empty
            // the list even under the same e-mail.
            const bool ownerUnknown = !nodesOwner_ && !bothNamed;
            if (namesDiffer || ownerDiffers || ownerUnknown) emptyNodes();
        }

        // Plan state and Enlink are read first because accepted is moved into account_ below.
        const bool noPlan = accepted.hasNoPlan();
        const std::optional<std::string> enlink = accepted.Enlink;
        loginResponse_ = data;
        ++accountChanges_;
        account_.set(std::move(accepted));
        // From here on a failure counts as a failed node update, not as a failed login.
        lastLoginSucceeded_ = true;
        nodesOwner_ = owner;
        // Runs before the download, so the caller has the reply even if the subscription fails. It
        // runs once per accepted pass, which can be twice in one operation.
        if (onAuthenticated) onAuthenticated(data);

        if (noPlan) {
            // Nodes of the same account are dropped too once its plan has ended; the check above
            // would have kept them.
            emptyNodes();
            throw VeloraError(VeloraError::noPlan);
        }
        if (!enlink) throw VeloraError(VeloraError::invalidEnlink);
        std::string address;
        try {
            address = enlinkDecoder_.decrypt(*enlink);
        } catch (...) {
            throw VeloraError(VeloraError::invalidEnlink);
        }
        // One use per address for the life of the service, counted before the download starts.
        if (!attemptedSubscriptions_.insert(crypto::hexEncodeLower(crypto::sha256(toBytes(address)))).second) {
            // Lies outside the try block below, so it is final: if the second sign-in returns the
            // address of the first, the operation ends here. The set holds SHA-256 digests, not
            // the addresses.
            throw VeloraError(VeloraError::subscriptionExpired);
        }

        std::optional<VeloraError> retryable;
        try {
            auto reading = readSubscription(address);
            co_return co_await std::move(reading);
        } catch (const VeloraError& failure) {
            // Failures for which another sign-in is worth a try, since it may bring an unused
            // address. Others leave at once, and so does any failure of the second pass; that is
            // why the loop needs no end condition.
            const bool reauthenticate = failure == VeloraError::subscriptionExpired ||
                                        failure == VeloraError::subscriptionInterrupted ||
                                        failure == VeloraError::serviceUnavailable;
            if (pass == passes || !reauthenticate) throw;
            retryable = failure;
        }
        record_("subscription.reauthenticate", {{"error", DiagnosticLog::errorCode(*retryable)}});
    }
}

// Walks the login origins in their configured order until one accepts, and returns the reply bytes
// unchanged so that they can be saved and decoded again. Clear refusals end the walk; other
// failures lead to the next attempt, then to the next origin.
Task<Bytes> VeloraService::requestLogin(std::string email, std::string password) {
    loginRejectionMessage_.reset();
    loginRequiresSignOut_ = false;
    const std::string normalized = normalizedEmail(email);
    // Read before the first request, so an exception from the provider ends the sign-in with
    // nothing sent.
    const ClientDeviceInformation device = deviceProvider_();
    const std::string body = DeviceLoginRequest{.email = normalized, .passwd = password, .device = device}.encoded();
    // Taken once, so that the origins and the DNS backups of the whole walk come from the same
    // document.
    const DomainConfiguration configuration = domainProvider_();
    bool serviceUnavailable = false;

    const auto& origins = configuration.loginDomains();
    for (std::size_t position = 0; position < origins.size(); ++position) {
        const std::string& origin = origins[position].url;
        // Counted from 1 over the full list, skipped origins included: if the first is not HTTPS,
        // the next one is still entry 2.
        const std::string entry = std::to_string(position + 1);
        // Credentials travel only over verified TLS.
        if (!isHttps(origin)) {
            record_("login.originSkipped", {{"host", DiagnosticLog::endpoint(origin)}, {"entry", entry}});
            continue;
        }
        for (int attempt = 1; attempt <= attemptsPerOrigin; ++attempt) {
            if (isCancelled()) throw CancellationError();
            message_.set(L10n::text("正在登录：入口 ", arg(position + 1), "，第 ", arg(attempt), "/3 次…"));
            const http::Request request{.url = url::appendingPath(origin, "api/v2/login"),
                                        .method = "POST",
                                        .headers = {{"Content-Type", "application/json"}},
                                        .body = toBytes(body),
                                        .idleTimeout = limits_.loginIdle,
                                        .totalTimeout = limits_.loginTotal};
            record_("login.attempt", {{"host", DiagnosticLog::endpoint(request.url)},
                                      {"entry", entry},
                                      {"attempt", std::to_string(attempt)}});

            std::exception_ptr failure;
            try {
                auto exchange = fetch(request, true, configuration.dnsBackup());
                const Bytes reply = co_await std::move(exchange);
                const LoginResponseEnvelope envelope = LoginResponseEnvelope::decode(toString(reply));
                // Status 0 is a refusal whose kind loginRejection works out; any other status but
                // 1 is a plain loginFailed. Both are thrown inside the try block, so the sorting
                // below handles them like errors from fetch.
                if (envelope.status == 0) throw loginRejection(envelope, std::nullopt);
                if (envelope.status != 1) throw VeloraError(VeloraError::loginFailed);
                (void)VeloraAccount::decode(toString(reply));
                // Reached only after the reply has also decoded as an account, so the caller can
                // decode the same bytes again. A reply that does not decode counts as a failed
                // attempt and is retried.
                loginBaseURL_ = origin;
                record_("login.accepted", {});
                co_return reply;
            } catch (...) {
                failure = std::current_exception();
            }

            if (const auto known = asVeloraError(failure)) {
                if (*known == VeloraError::invalidCredentials) {
                    record_("login.credentialsRejected", {});
                    std::rethrow_exception(failure);
                }
                if (*known == VeloraError::loginFailed) {
                    record_("login.businessRejected", {});
                    std::rethrow_exception(failure);
                }
                // Device errors and rate limiting end the walk like wrong credentials do: no
                // further attempt is made at this origin or another.
                if (known->isDeviceError() || *known == VeloraError::requestRejected) std::rethrow_exception(failure);
                // Remembered for the final error, while the walk goes on.
                if (*known == VeloraError::serviceUnavailable) serviceUnavailable = true;
            } else if (isCancellation(failure)) {
                // Turns both forms of cancellation into one type. Without this branch a cancelled
                // transfer would be taken for a network failure and tried again.
                throw CancellationError();
            }
            record_("login.retry", {{"error", DiagnosticLog::errorCode(failure)}});
        }
    }
    // A single unavailable answer decides the error: one of those and five timeouts still give
    // serviceUnavailable. invalidResponse also covers an empty list and one where every origin was
    // skipped.
    throw VeloraError(serviceUnavailable ? VeloraError::serviceUnavailable : VeloraError::invalidResponse);
}

}  // namespace velora
