/*
 * Sends a login request again through backup DNS-over-HTTPS resolvers, one after another.
 * `shouldRetry` tells whether an error calls for this and `accepts` whether the request qualifies;
 * `load` checks only the latter itself. Each transfer runs on a background worker that returns its
 * outcome as an `Attempt`, and `settle` decides what follows: a failed name resolution leads to
 * the next resolver, while a reply or any other error ends the walk. All attempts share one
 * deadline.
 */
#include "VeloraClient/account/LoginDNSFallback.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

#include "VeloraClient/account/VeloraError.h"
#include "VeloraClient/login-transfer/TesmoraLoginTransfer.h"
#include "VeloraClient/login-transfer/TesmoraLoginTransferInternals.h"
#include "VeloraShared/LogPrivacy/LogPrivacy.h"
#include "platform/http/TransportError.h"
#include "platform/url/Url.h"
#include "runtime/CancellationStop.h"
#include "runtime/CurrentTask.h"
#include "runtime/RunInBackground.h"

namespace velora::LoginDNSFallback {

namespace {

using namespace std::chrono_literals;

// A URL request's time-out when it names none.
constexpr auto defaultRequestTimeout = 60s;
constexpr long longestConnectMs = 4000;

// Turns "[::1]" into "::1", the form `inet_pton` reads. A host of brackets alone becomes empty,
// which `accepts` refuses.
std::string withoutBrackets(std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    return std::string(host);
}

bool isAddressLiteral(const std::string& host) {
    // Large enough for either family; the parsed address itself is not used.
    in6_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 || inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

std::string lowerCased(std::string text) {
    // Taken as unsigned because `std::tolower` is undefined for negative values, which bytes above
    // 127 can be as plain `char`.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Releases a transfer's record on every way out.
struct ReleasedRecord {
    TesmoraLoginHTTPResponse record;
    // A copy would release the same record twice, so the object has to be built in place and left
    // there.
    ~ReleasedRecord() { tesmora_login_free_response(record); }
};

// What one attempt ended with: the reply, or the error that ended it.
struct Attempt {
    // One of the two is set: `settle` rethrows `error` without a test whenever there is no reply.
    std::optional<http::Response> response;
    std::exception_ptr error;
};

// Catches everything, so an error leaves the worker as a value and is thrown again only by
// `settle`, on the coroutine's side.
Attempt attemptOnce(const Environment::Transfer& transfer, const std::string& url, const Bytes& body,
                    const std::string& resolver, long timeoutMs, std::stop_token stop) {
    try {
        return Attempt{transfer(url, body, resolver, timeoutMs, std::move(stop)), nullptr};
    } catch (...) {
        return Attempt{std::nullopt, std::current_exception()};
    }
}

// Where one attempt resolves: the resolver's URL and its masked label.
struct Resolver {
    std::string url;
    std::string label;
};

Resolver resolverFor(const DNSBackupEndpoint& backup) {
    // A colon occurs only in an IPv6 host, which needs brackets before a port can follow: "::1"
    // with port 443 becomes "[::1]:443".
    const bool ipv6 = backup.host().find(':') != std::string::npos;
    const std::string hostAndPort =
        (ipv6 ? "[" + backup.host() + "]" : backup.host()) + ":" + std::to_string(backup.port());
    return Resolver{"https://" + hostAndPort + backup.path(), LogPrivacy::resolver(hostAndPort)};
}

DiagnosticLog::Fields failureFields(const Resolver& resolver, const TransferError& failure) {
    return {{"resolver", resolver.label},
            {"code", std::to_string(failure.code())},
            {"stage", failure.resolutionFailed() ? "dns" : "transport"}};
}

std::optional<TransferError> transferError(const std::exception_ptr& error) {
    try {
        // Rethrowing is how the type behind the pointer is found out; the pointer must not be
        // null.
        std::rethrow_exception(error);
    } catch (const TransferError& failure) {
        return failure;
    } catch (...) {
        return std::nullopt;
    }
}

// The reply of a finished attempt, or nothing to go on with the next resolver after a resolution
// failure (kept as the last error); any other failure is thrown.
std::optional<http::Response> settle(Attempt attempt, const Resolver& resolver, const Environment& environment,
                                     std::exception_ptr& lastError) {
    // Any HTTP status settles the matter: a 401 or 500 is the server's answer and is not asked for
    // again.
    if (attempt.response) return std::move(attempt.response);
    const std::optional<TransferError> failure = transferError(attempt.error);
    // Errors of another type, such as the `VeloraError` for an impossible status, pass on without
    // a diagnostic record.
    if (!failure) std::rethrow_exception(attempt.error);
    environment.record("login.dnsBackupFailed", failureFields(resolver, *failure));
    // Recorded before this test, so the log also shows the failure that ends the walk. Another
    // resolver can help only when the name was not resolved.
    if (!failure->resolutionFailed()) std::rethrow_exception(attempt.error);
    lastError = attempt.error;
    return std::nullopt;
}

}  // namespace

TransferError::TransferError(std::int32_t code, bool resolutionFailed)
    : code_(code),
      resolutionFailed_(resolutionFailed),
      description_("Login DoH transfer failed (libcurl " + std::to_string(code) + ").") {}

bool accepts(const http::Request& request) {
    const auto parts = url::parse(request.url);
    if (request.url.empty() || !parts) return false;
    if (!parts->scheme || lowerCased(*parts->scheme) != "https") return false;
    if (!parts->host) return false;
    const std::string host = withoutBrackets(*parts->host);
    if (host.empty()) return false;
    if (parts->user || parts->password) return false;
    // Every request of ours carries a body, an empty one included.
    if (request.method != "POST") return false;
    // An address needs no lookup, so another resolver would change nothing.
    return !isAddressLiteral(host);
}

bool shouldRetry(const std::exception& error, bool timedOutBeforeConnection) {
    // Codes are compared only within the URL error domain, since the same number may mean
    // something else in another.
    const auto* transport = dynamic_cast<const http::TransportError*>(&error);
    if (transport == nullptr || transport->domain() != http::TransportError::urlErrorDomain) return false;
    switch (transport->code()) {
        case http::URLErrorCode::cannotFindHost:
        case http::URLErrorCode::dnsLookupFailed:
            return true;
        case http::URLErrorCode::timedOut:
            // After a connection the server may already have received the login, so only an
            // earlier time-out counts.
            return timedOutBeforeConnection;
        default:
            return false;
    }
}

bool shouldRetry(const std::exception_ptr& error, bool timedOutBeforeConnection) {
    try {
        // Requires a non-null pointer. Something thrown that is not a `std::exception` counts as
        // no reason to retry.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return shouldRetry(e, timedOutBeforeConnection);
    } catch (...) {
        return false;
    }
}

Environment::Transfer libcurlTransfer(std::string testCertificateAuthorityFile) {
    return [authority = std::move(testCertificateAuthorityFile)](const std::string& url, const Bytes& body,
                                                                 const std::string& resolver, long timeoutMs,
                                                                 std::stop_token stop) {
        const unsigned char* data = body.empty() ? nullptr : reinterpret_cast<const unsigned char*>(body.data());
        // Connecting gets at most 4 seconds, so an unreachable resolver leaves time for the next.
        // With 1500 ms remaining, connecting may take those 1500 ms.
        const long connectMs = std::min(longestConnectMs, timeoutMs);
        // Captures nothing and gets the token through a `void*`, the shape a plain C callback
        // needs. The pointer is to `stop`, which lives until the transfer returns.
        const auto stopRequested = [](void* token) { return static_cast<std::stop_token*>(token)->stop_requested(); };
        const ReleasedRecord result{
            tesmora_login_with_doh_using(url.c_str(), resolver.c_str(), data, body.size(), connectMs, timeoutMs,
                                         authority.empty() ? nullptr : authority.c_str(), stopRequested, &stop)};
        const TesmoraLoginHTTPResponse& record = result.record;
        // Tested before the status, so a failed transfer is reported by its own code and not as an
        // invalid reply.
        if (record.error != 0) throw TransferError(record.error, record.resolution_failed);
        if (record.status < 100 || record.status > 599) throw VeloraError(VeloraError::invalidResponse);
        http::Response response;
        response.status = record.status;
        // The bytes are copied because `result` releases the record when this function returns.
        if (record.body != nullptr) response.body.assign(record.body, record.body + record.length);
        response.bytesReceived = response.body.size();
        return response;
    };
}

Environment Environment::standard() {
    // The steady clock keeps changes of the wall clock from shortening or stretching the deadline.
    return Environment{
        .transfer = libcurlTransfer(),
        .uptime = [] { return std::chrono::steady_clock::now().time_since_epoch(); },
        .record = [](std::string_view event,
                     DiagnosticLog::Fields fields) { DiagnosticLog::shared().record(event, std::move(fields)); },
    };
}

Task<http::Response> load(http::Request request, std::vector<DNSBackupEndpoint> backups) {
    return load(std::move(request), std::move(backups), Environment::standard());
}

Task<http::Response> load(http::Request request, std::vector<DNSBackupEndpoint> backups, Environment environment) {
    if (!accepts(request)) {
        throw http::TransportError(http::URLErrorCode::unsupportedURL, "request cannot take the DNS fallback");
    }
    // The fallback gets the request's whole time-out once more, counted from here.
    const Duration deadline = environment.uptime() + request.idleTimeout.value_or(defaultRequestTimeout);
    // Stands until a resolver fails, so an empty backup list or a time-out already used up still
    // ends in a DNS error.
    std::exception_ptr lastError =
        std::make_exception_ptr(http::TransportError(http::URLErrorCode::dnsLookupFailed, "no resolver answered"));
    const CancellationStop cancellation;

    for (const DNSBackupEndpoint& backup : backups) {
        checkCancellation();
        // Computed anew for each resolver: with 60 seconds in all, a first one that fails after 4
        // leaves about 56000 ms for the second.
        const long remainingMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - environment.uptime()).count());
        // Less than a millisecond is cut to 0 and ends the walk too.
        if (remainingMs <= 0) break;

        const Resolver resolver = resolverFor(backup);
        environment.record("login.dnsBackupAttempt", {{"resolver", resolver.label}});

        // On a worker of its own, which cancelling this task stops.
        // Named, not temporaries of the await expression: g++ 12 destroys those twice.
        auto work = [transfer = environment.transfer, url = request.url, body = request.body, address = resolver.url,
                     remainingMs, stop = cancellation.token()] {
            return attemptOnce(transfer, url, body, address, remainingMs, stop);
        };
        auto transferring = runInBackground(std::move(work));
        Attempt attempt = co_await std::move(transferring);
        // Comes before `settle`, so a transfer stopped by cancellation is reported as cancelled
        // and not logged as a resolver failure.
        checkCancellation();
        std::optional<http::Response> answer = settle(std::move(attempt), resolver, environment, lastError);
        if (answer) co_return std::move(*answer);
    }
    // Reached when the list or the time runs out; the caller gets the latest resolution failure.
    std::rethrow_exception(lastError);
}

}  // namespace velora::LoginDNSFallback
