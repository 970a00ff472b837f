#pragma once

#include <stdexcept>
#include <string>

namespace velora::http {

// Codes of the URL-loading error domain, so that callers and logs see the same numbers on every
// platform.
namespace URLErrorCode {
inline constexpr long unknown = -1;
inline constexpr long cancelled = -999;
inline constexpr long badURL = -1000;
inline constexpr long timedOut = -1001;
inline constexpr long unsupportedURL = -1002;
inline constexpr long cannotFindHost = -1003;
inline constexpr long cannotConnectToHost = -1004;
inline constexpr long networkConnectionLost = -1005;
inline constexpr long dnsLookupFailed = -1006;
inline constexpr long httpTooManyRedirects = -1007;
inline constexpr long notConnectedToInternet = -1009;
inline constexpr long badServerResponse = -1011;
inline constexpr long cannotDecodeContentData = -1016;
inline constexpr long dataLengthExceedsMaximum = -1103;
inline constexpr long secureConnectionFailed = -1200;
inline constexpr long serverCertificateHasBadDate = -1201;
inline constexpr long serverCertificateUntrusted = -1202;
inline constexpr long serverCertificateHasUnknownRoot = -1203;
inline constexpr long serverCertificateNotYetValid = -1204;
}  // namespace URLErrorCode

// A transfer that produced no HTTP answer: no connection, a time-out, a TLS failure, cancellation,
// or an answer larger than the session accepts.
class TransportError : public std::runtime_error {
public:
    static constexpr const char* urlErrorDomain = "NSURLErrorDomain";

    TransportError(long code, const std::string& detail);
    TransportError(std::string domain, long code, const std::string& detail);

    const std::string& domain() const { return domain_; }
    long code() const { return code_; }

private:
    std::string domain_;
    long code_;
};

}  // namespace velora::http
