#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "VeloraClient/texts-and-diagnostics/CodedError.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "VeloraClient/texts-and-diagnostics/LocalizedError.h"
#include "VeloraShared/DNS/DNSBackupEndpoint.h"
#include "platform/http/Request.h"
#include "platform/http/Response.h"
#include "runtime/Clock.h"
#include "runtime/Task.h"

// A login request sent once more through the DNS-over-HTTPS backup resolvers when the system
// resolver could not find the login host: one resolver after the other, strictly in turn, within
// the request's own time-out counted from the start of the fallback.
namespace velora::LoginDNSFallback {

// One failed attempt: libcurl's result code, and whether resolving the login host failed.
class TransferError : public std::exception, public LocalizedError, public CodedError {
public:
    TransferError(std::int32_t code, bool resolutionFailed);

    std::int32_t code() const { return code_; }
    bool resolutionFailed() const { return resolutionFailed_; }

    const char* what() const noexcept override { return description_.c_str(); }
    std::optional<std::string> errorDescription() const override { return description_; }
    std::string errorDomain() const override { return "VeloraClient.LoginDNSFallback.TransferError"; }
    std::int64_t errorCode() const override { return code_; }

private:
    std::int32_t code_;
    bool resolutionFailed_;
    std::string description_;
};

// Whether the fallback can repeat the request: an https POST with a body to a host name (not an
// IP literal), without user or password.
bool accepts(const http::Request& request);

// Whether a failed transfer calls for the fallback: the host could not be found or its lookup
// failed, or the transfer timed out before it had a connection.
bool shouldRetry(const std::exception& error, bool timedOutBeforeConnection);
bool shouldRetry(const std::exception_ptr& error, bool timedOutBeforeConnection);

// The request again through each backup in order; the reply of the first exchange that completes,
// whatever its status (status and body only). Throws the last resolution failure, a transport
// failure at once, TransportError dnsLookupFailed when no attempt could be made, unsupportedURL for
// a request it does not accept, CancellationError when the calling task is cancelled.
Task<http::Response> load(http::Request request, std::vector<DNSBackupEndpoint> backups);

// What one fallback depends on, replaceable in tests.
struct Environment {
    // One blocking attempt: the login URL, the body, the resolver URL, the total time-out in
    // milliseconds and the stop of the calling task's cancellation. Gives the reply or throws
    // TransferError (or another error that ends the fallback).
    using Transfer = std::function<http::Response(const std::string& url, const Bytes& body,
                                                  const std::string& resolver, long timeoutMs, std::stop_token stop)>;

    Transfer transfer;
    std::function<Duration()> uptime;
    std::function<void(std::string_view event, DiagnosticLog::Fields fields)> record;

    // libcurl with the resolver, the shared diagnostic log and the monotonic clock.
    static Environment standard();
};

// The libcurl attempt; a test trusts its own authority through `testCertificateAuthorityFile`.
Environment::Transfer libcurlTransfer(std::string testCertificateAuthorityFile = {});

Task<http::Response> load(http::Request request, std::vector<DNSBackupEndpoint> backups, Environment environment);

}  // namespace velora::LoginDNSFallback
