#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeloraClient/texts-and-diagnostics/CodedError.h"
#include "VeloraClient/texts-and-diagnostics/LocalizedError.h"
#include "platform/http/Session.h"
#include "runtime/Task.h"

namespace velora {

// Sends the encrypted diagnostic log to the service's log endpoint with one HTTPS POST and returns
// the report ID the server assigns. Holds no state between calls, so one instance serves
// overlapping uploads.
class DiagnosticLogUpload {
public:
    // Where a log may go: a secure origin's "api/v2/logs", with the signed-in account's token only
    // when the origin is the one that accepted the login.
    class Destination {
    public:
        // The secure login origin with the token (when the token is non-empty printable ASCII
        // without spaces), else the first secure configured origin without a token, else nothing.
        static std::optional<Destination> make(const std::optional<std::string>& loginOrigin,
                                               const std::optional<std::string>& token,
                                               const std::vector<std::string>& configuredOrigins);

        const std::string& url() const { return url_; }
        const std::optional<std::string>& token() const { return token_; }

        // The same endpoint without a token.
        Destination anonymous() const { return Destination(url_, std::nullopt); }

        friend bool operator==(const Destination&, const Destination&) = default;

    private:
        Destination(std::string url, std::optional<std::string> token);
        // https (in any letter case), a non-empty host, no user, password, query or fragment, and
        // a path that is empty or "/".
        static bool secureOrigin(std::string_view url);

        std::string url_;
        std::optional<std::string> token_;
    };

    // A failure the user is told about in its own words.
    class UploadError : public std::exception, public LocalizedError, public CodedError {
    public:
        enum Case {
            rateLimited,
            noLogs,
            invalidRequest,
            invalidToken,
            accountUnavailable,
            tooLarge,
            unsupportedMediaType,
            unavailable,
            invalidResponse,
        };

        explicit UploadError(Case value) : value_(value) {}
        // rateLimited with the seconds to wait, when the server named a usable number.
        static UploadError rateLimitedFor(std::optional<std::int64_t> seconds);

        Case value() const { return value_; }
        std::optional<std::int64_t> retryAfterSeconds() const { return seconds_; }

        const char* what() const noexcept override;
        std::string errorDomain() const override { return "DiagnosticLogUpload.UploadError"; }
        std::int64_t errorCode() const override { return value_; }
        // The user text, rendered in the interface language when it is read.
        std::optional<std::string> errorDescription() const override;

        friend bool operator==(const UploadError& a, const UploadError& b) {
            return a.value_ == b.value_ && a.seconds_ == b.seconds_;
        }

    private:
        Case value_;
        std::optional<std::int64_t> seconds_;
    };

    // Called with a byte limit; returns the log text to send or throws (DiagnosticLog's
    // SnapshotError when there is nothing to send). May be called from any thread.
    using SnapshotProvider = std::function<std::string(std::int64_t limit)>;

    static constexpr std::int64_t firstLimit = 131'072;
    static constexpr std::int64_t retryLimit = 65'536;

    // The settings of the session every upload of the application uses: ephemeral, 15 s without
    // progress, 25 s in all, at most 64 KiB of answer.
    static http::SessionConfig defaultSessionConfig();
    // That session, with a new NoRedirectDelegate.
    static http::Session defaultSession();

    // No session: the default session. No snapshot provider: the shared diagnostic log.
    explicit DiagnosticLogUpload(std::optional<http::Session> session, SnapshotProvider snapshot = {});

    // Uploads on the shared worker pool and resumes on the awaiting task's executor with the report
    // ID, or with the failure of sendBlocking. Everything it needs is copied when it is called.
    Task<std::string> send(Destination destination, std::string appVersion) const;

    // The blocking body of an upload; run it off the main thread. Returns the report ID. Throws
    // UploadError, an error of the snapshot provider other than "no logs", the JSON encoder's error,
    // or the session's TransportError, unchanged.
    std::string sendBlocking(const Destination& destination, std::string_view appVersion,
                             std::stop_token stop = {}) const;

private:
    http::Session session_;
    SnapshotProvider snapshot_;
};

}  // namespace velora
