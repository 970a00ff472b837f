// Every exchange of the account service: the transport with its DNS fallback, the status rules,
// the rejection of a login and the subscription download.
#include <chrono>
#include <string>

#include "VeloraClient/account/LoginDNSFallback.h"
#include "VeloraClient/account/LoginDNSMetrics.h"
#include "VeloraClient/account/SubscriptionParser.h"
#include "VeloraClient/account/VeloraService.h"
#include "VeloraShared/LogPrivacy/LogPrivacy.h"
#include "platform/http/TransportError.h"
#include "platform/unicode/CharacterSets.h"
#include "platform/unicode/Unicode.h"
#include "platform/url/Url.h"
#include "runtime/CancellationError.h"
#include "runtime/CancellationStop.h"
#include "runtime/CurrentTask.h"
#include "runtime/RunInBackground.h"

namespace velora {

namespace {

// Counted in grapheme clusters, so cutting a long reason never splits a visible character.
constexpr std::size_t reasonCharacters = 500;

// Measured on the steady clock, so a change of the system time can't distort it; part milliseconds
// are cut off, not rounded.
std::string elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// A body that does not decode is no envelope, never an error of its own.
std::optional<LoginResponseEnvelope> envelopeOf(const Bytes& body) {
    try {
        // A throw here becomes nullopt, and the callers then fall back to the error that the HTTP
        // status alone gives.
        return LoginResponseEnvelope::decode(toString(body));
    } catch (...) {
        return std::nullopt;
    }
}

std::string lowerCased(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold for bytes above 0x7F.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// Runs the blocking transfer on a worker. Only a request that LoginDNSFallback accepts, with
// backups at hand and a fallback installed, takes the first branch, where a suitable failure leads
// to one pass through loginDNSFallback_. Everything else, such as a subscription download without
// backups, is performed once and its errors go straight to the caller.
Task<http::Response> VeloraService::load(http::Request request, std::vector<DNSBackupEndpoint> loginBackups) {
    const http::Session session = session_;
    // Cancelling the sign-in ends its transfer at once, and with it the busy state.
    const CancellationStop cancellation;
    const std::stop_token stop = cancellation.token();
    if (loginDNSFallback_ && !loginBackups.empty() && LoginDNSFallback::accepts(request)) {
        // Shared between the worker, which fills it during the transfer, and this coroutine, which
        // reads it after a failure to decide on the retry.
        const auto metrics = std::make_shared<LoginDNSMetrics>();
        // A co_await is not allowed inside a catch block, so the exception is kept here and the
        // fallback is awaited after the handler has ended.
        std::exception_ptr failure;
        try {
            // Captures copies: the worker never touches this object, and the request is still
            // intact for the fallback below.
            auto work = [session, request, metrics, stop] { return session.perform(request, *metrics, stop); };
            auto transferring = runInBackground(std::move(work));
            co_return co_await std::move(transferring);
        } catch (...) {
            failure = std::current_exception();
        }
        // Must come before the retry decision, otherwise a cancelled sign-in could start a second
        // exchange through the backups.
        if (isCancelled()) throw CancellationError();
        if (!LoginDNSFallback::shouldRetry(failure, metrics->timedOutBeforeConnection()))
            std::rethrow_exception(failure);
        record_("login.dnsFallback", {{"error", DiagnosticLog::errorCode(failure)}});
        auto fallback = loginDNSFallback_(std::move(request), std::move(loginBackups));
        co_return co_await std::move(fallback);
    }
    auto work = [session, request, stop] { return session.perform(request, stop); };
    auto transferring = runInBackground(std::move(work));
    co_return co_await std::move(transferring);
}

// Performs one exchange and turns its status into a body or a VeloraError. Each call records
// api.request first, then either api.failed for a transport error or api.response, followed by
// api.failed when the status or body is refused. A 503, for example, leaves all three events. The
// flag selects the login rules; without it the subscription rules hold.
Task<Bytes> VeloraService::fetch(http::Request request, bool interpretingLoginRejection,
                                 std::vector<DNSBackupEndpoint> loginBackups) {
    const auto started = std::chrono::steady_clock::now();
    const std::string host = DiagnosticLog::endpoint(request.url);
    const std::string operation = interpretingLoginRejection ? "login" : "subscription";
    record_("api.request",
            {{"host", host}, {"operation", operation}, {"method", request.method.empty() ? "GET" : request.method}});

    http::Response response;
    try {
        auto loading = load(request, std::move(loginBackups));
        response = co_await std::move(loading);
    } catch (...) {
        // Transport errors and cancellation are logged and passed on unchanged, because
        // readSubscription tells them apart by type.
        record_("api.failed", {{"host", host},
                               {"operation", operation},
                               {"error", DiagnosticLog::errorCode(std::current_exception())},
                               {"ms", elapsedMs(started)}});
        throw;
    }
    // A status outside 100 to 599, such as 0 or 600, is logged as 0 and ends as invalidResponse.
    const bool isHTTP = response.status >= 100 && response.status <= 599;
    record_("api.response", {{"host", host},
                             {"operation", operation},
                             {"http", std::to_string(isHTTP ? response.status : 0)},
                             {"ms", elapsedMs(started)},
                             {"bytes", std::to_string(response.bytesReceived)}});

    // Only records and returns the error; each caller has to throw the result itself.
    const auto failed = [&](VeloraError error) {
        record_("api.failed", {{"host", host},
                               {"operation", operation},
                               {"error", DiagnosticLog::errorCode(error)},
                               {"ms", elapsedMs(started)}});
        return error;
    };
    const long status = response.status;
    if (!isHTTP) throw failed(VeloraError::invalidResponse);
    if (status == 429) {
        // An oversize body is not decoded. Both ways out of this block throw requestRejected, but
        // going through loginRejection also keeps the service's own reason and its sign-out
        // decision.
        if (interpretingLoginRejection && !response.oversize) {
            const auto envelope = envelopeOf(response.body);
            if (envelope && envelope->status == 0 && envelope->code == "rate_limited") {
                throw failed(loginRejection(*envelope, std::nullopt, true));
            }
        }
        throw failed(VeloraError::requestRejected);
    }
    // These statuses are judged before the size check, so an oversize 503 still counts as
    // serviceUnavailable. From the check on, every body that is decoded or returned is within the
    // limit.
    if (status == 503) throw failed(VeloraError::serviceUnavailable);
    if (status == 410) throw failed(VeloraError::subscriptionExpired);
    if (response.oversize) throw failed(VeloraError::invalidResponse);
    // A refused device is the only 403 with an error of its own here; any other code, or a body
    // that is no envelope, falls through to invalidResponse at the end.
    if (!interpretingLoginRejection && status == 403) {
        const auto envelope = envelopeOf(response.body);
        if (envelope && envelope->status == 0) {
            if (const auto device = VeloraError::deviceError(envelope->code)) throw failed(*device);
        }
    }
    // Without a decodable envelope of status 0 these four also fall through to invalidResponse, so
    // a 401 from something other than the service is not reported as wrong credentials.
    if (interpretingLoginRejection && (status == 400 || status == 401 || status == 403 || status == 422)) {
        const auto envelope = envelopeOf(response.body);
        if (envelope && envelope->status == 0) throw failed(loginRejection(*envelope, static_cast<int>(status)));
    }
    // A login succeeds with 200 alone, a subscription with any 2xx: a 204 passes here for a
    // download and fails for a login.
    if (interpretingLoginRejection ? status == 200 : (status >= 200 && status <= 299)) {
        co_return std::move(response.body);
    }
    throw failed(VeloraError::invalidResponse);
}

// Turns a rejecting envelope into the error to throw and, as a side effect, stores the sign-out
// flag and the message for the user. httpStatus is empty for a rate-limited reply.
VeloraError VeloraService::loginRejection(const LoginResponseEnvelope& envelope, std::optional<int> httpStatus,
                                          bool rateLimited) {
    loginRequiresSignOut_ = envelope.requiresSavedSessionSignOut(httpStatus);
    if (envelope.reason) {
        const std::string reason = unicode::trimWhiteSpace(*envelope.reason);
        // A missing or blank reason leaves loginRejectionMessage_ as it was before the call.
        if (!reason.empty()) loginRejectionMessage_ = unicode::graphemePrefix(reason, reasonCharacters);
    }
    VeloraError error = VeloraError::loginFailed;
    // The order sets the priority: the rate limit wins over a device code, a device code over
    // rejected credentials, and loginFailed remains for the rest.
    if (rateLimited) {
        error = VeloraError::requestRejected;
    } else if (const auto device = VeloraError::deviceError(envelope.code)) {
        error = *device;
    } else if (envelope.credentialsRejected()) {
        error = VeloraError::invalidCredentials;
    }
    record_("login.rejected", {{"error", DiagnosticLog::errorCode(error)}});
    return error;
}

Task<std::vector<VeloraNode>> VeloraService::readSubscription(std::string address) {
    const std::string text = unicode::trimWhiteSpace(address);
    const auto parts = url::parse(text);
    if (!parts || !parts->scheme || lowerCased(*parts->scheme) != "https" || !parts->host || parts->host->empty() ||
        parts->user || parts->password) {
        throw VeloraError(VeloraError::invalidSubscription);
    }
    const http::Request request{.url = text,
                                .method = "GET",
                                .idleTimeout = limits_.subscriptionIdle,
                                .totalTimeout = limits_.subscriptionTotal};
    Bytes body;
    try {
        auto exchange = fetch(request);
        body = co_await std::move(exchange);
    } catch (const http::TransportError& transport) {
        // Only transport errors are translated; a VeloraError from fetch passes through as it is.
        // Cancellation is tested first, so stopping the download is not reported as an interrupted
        // one.
        if (transport.code() == http::URLErrorCode::cancelled || isCancelled()) throw CancellationError();
        throw VeloraError(VeloraError::subscriptionInterrupted);
    }
    // On a worker: 8 MiB of short lines are hundreds of thousands of nodes, seconds of work that
    // must not hold the main thread.
    struct Parsed {
        std::vector<VeloraNode> nodes;
        std::string servers;
        std::size_t droppedOptions;
    };
    // The body is moved and the outboundServer_ function copied into the closure, so the worker
    // needs nothing from this object.
    auto parse = [body = std::move(body), outboundServer = outboundServer_] {
        const std::string document = toString(body);
        // One malformed byte sequence refuses the whole document before the parser sees it.
        if (!unicode::isValidUtf8(document)) throw VeloraError(VeloraError::invalidSubscription);

        Parsed parsed{SubscriptionParser::parse(document), {}, 0};
        std::string& servers = parsed.servers;
        for (const VeloraNode& node : parsed.nodes) {
            std::optional<OutboundSummary> outbound;
            try {
                if (outboundServer) outbound = outboundServer(node);
            } catch (...) {
                // Only missing from the log; the node stays.
            }
            // A node without a summary is missing from both the server list and the
            // dropped-options count, yet is still returned.
            if (!outbound) continue;
            if (outbound->droppedOptions) ++parsed.droppedOptions;
            if (!servers.empty()) servers += ", ";
            servers += LogPrivacy::host(outbound->server);
        }
        return parsed;
    };
    auto parsing = runInBackground(std::move(parse));
    Parsed parsed = co_await std::move(parsing);
    DiagnosticLog::Fields fields{{"count", std::to_string(parsed.nodes.size())}, {"servers", parsed.servers}};
    // Nodes that connect without some of their subscription's plugin options.
    if (parsed.droppedOptions > 0) fields.emplace("droppedPluginOptions", std::to_string(parsed.droppedOptions));
    // Recorded before the empty check, so a subscription without nodes still leaves a count of 0
    // in the log.
    record_("nodes.parsed", std::move(fields));
    if (parsed.nodes.empty()) throw VeloraError(VeloraError::emptySubscription);
    co_return std::move(parsed.nodes);
}

}  // namespace velora
