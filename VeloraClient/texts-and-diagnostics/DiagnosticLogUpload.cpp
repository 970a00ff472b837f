/*
 * Posts a snapshot of the stored log to a checked HTTPS origin and yields the report ID or an
 * error with a user text. Destination::make decides first where the log goes and whether a token
 * travels with it. send copies the upload and its inputs to a worker, where sendBlocking takes a
 * snapshot, posts it and has DiagnosticLogUploadWire::interpret judge the answer. An answer of
 * "too large" leads to a second round with a smaller limit.
 */
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogUpload.h"

#include <limits>
#include <memory>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogUploadWire.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "VeloraClient/texts-and-diagnostics/NoRedirectDelegate.h"
#include "platform/url/Url.h"
#include "runtime/RunInBackground.h"

namespace velora {

namespace {

// Accepts any letter case despite its name: "HTTPS" is folded to "https" byte by byte. The folding
// covers ASCII letters only and does not depend on the process locale.
bool isLowerCaseHTTPS(std::string_view scheme) {
    constexpr std::string_view https = "https";
    if (scheme.size() != https.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = (scheme[i] >= 'A' && scheme[i] <= 'Z') ? static_cast<char>(scheme[i] - 'A' + 'a') : scheme[i];
        if (c != https[i]) return false;
    }
    return true;
}

// A bearer token goes into a header line as it is: only printable ASCII without the space.
bool usableToken(const std::optional<std::string>& token) {
    if (!token || token->empty()) return false;
    for (const unsigned char byte : *token) {
        // The range also shuts out carriage return and line feed, which would end the header line
        // early, and every non-ASCII byte.
        if (byte < 0x21 || byte > 0x7E) return false;
    }
    return true;
}

// A coroutine keeps its parameters, not the object it was called on, and the worker may outlive the
// task: so the upload and its inputs are taken by value and handed to the worker.
Task<std::string> sendInBackground(DiagnosticLogUpload upload, DiagnosticLogUpload::Destination destination,
                                   std::string appVersion) {
    // A named local: g++ 12 mishandles a capturing lambda made inside the co_await expression (the
    // sanitizer saw its strings freed from the coroutine frame).
    auto work = [upload = std::move(upload), destination = std::move(destination), appVersion = std::move(appVersion)] {
        return upload.sendBlocking(destination, appVersion);
    };
    // The work owns everything it uses, so the worker never reaches into this coroutine's frame
    // for its inputs.
    std::string reportID = co_await runInBackground(std::move(work));
    co_return reportID;
}

std::string endpoint(std::string_view origin) {
    return url::appendingPath(origin, "api/v2/logs");
}

}  // namespace

// Destination

DiagnosticLogUpload::Destination::Destination(std::string url, std::optional<std::string> token)
    : url_(std::move(url)), token_(std::move(token)) {}

bool DiagnosticLogUpload::Destination::secureOrigin(std::string_view url) {
    const auto parts = url::parse(url);
    if (!parts) return false;
    if (!parts->scheme || !isLowerCaseHTTPS(*parts->scheme)) return false;
    if (!parts->host || parts->host->empty()) return false;
    if (parts->user || parts->password || parts->query || parts->fragment) return false;
    return parts->path.empty() || parts->path == "/";
}

std::optional<DiagnosticLogUpload::Destination> DiagnosticLogUpload::Destination::make(
    const std::optional<std::string>& loginOrigin, const std::optional<std::string>& token,
    const std::vector<std::string>& configuredOrigins) {
    // An unusable token does not block the upload; the log then goes to the login origin without
    // one.
    if (loginOrigin && secureOrigin(*loginOrigin)) {
        return Destination(endpoint(*loginOrigin), usableToken(token) ? token : std::nullopt);
    }
    // The list order is the preference. The token is left out here because these origins are not
    // the one that accepted the login.
    for (const auto& origin : configuredOrigins) {
        if (secureOrigin(origin)) return Destination(endpoint(origin), std::nullopt);
    }
    return std::nullopt;
}

// UploadError

DiagnosticLogUpload::UploadError DiagnosticLogUpload::UploadError::rateLimitedFor(std::optional<std::int64_t> seconds) {
    // Without seconds the case stays rateLimited, and errorDescription picks the text that names
    // no waiting time.
    UploadError error(rateLimited);
    error.seconds_ = seconds;
    return error;
}

const char* DiagnosticLogUpload::UploadError::what() const noexcept {
    switch (value_) {
        case rateLimited:
            return "diagnostic log upload: rate limited";
        case noLogs:
            return "diagnostic log upload: no logs";
        case invalidRequest:
            return "diagnostic log upload: invalid request";
        case invalidToken:
            return "diagnostic log upload: invalid token";
        case accountUnavailable:
            return "diagnostic log upload: account unavailable";
        case tooLarge:
            return "diagnostic log upload: too large";
        case unsupportedMediaType:
            return "diagnostic log upload: unsupported media type";
        case unavailable:
            return "diagnostic log upload: unavailable";
        case invalidResponse:
            return "diagnostic log upload: invalid response";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new case is left out.
    return "diagnostic log upload failed";
}

std::optional<std::string> DiagnosticLogUpload::UploadError::errorDescription() const {
    switch (value_) {
        case rateLimited:
            // With 30 seconds known, the number fills the template's placeholder; the sentence
            // without a number is a separate template.
            if (seconds_) return L10n::text("上传过于频繁，请在 ", arg(*seconds_), " 秒后重试。");
            return L10n::text("上传过于频繁，请稍后重试。");
        case noLogs:
            return L10n::text("暂无日志可上传。");
        case invalidRequest:
            return L10n::text("服务器拒绝了日志请求，请更新客户端后重试。");
        case invalidToken:
            return L10n::text("登录凭据已失效。重新登录后可关联账号，再次点击「上传日志」将匿名发送。");
        case accountUnavailable:
            return L10n::text("当前账号无法上传日志，请检查账号或设备绑定状态。");
        case tooLarge:
            return L10n::text("日志过大，服务器未接收。");
        case unsupportedMediaType:
            return L10n::text("服务器不支持当前日志格式，请更新客户端后重试。");
        case unavailable:
            return L10n::text("日志上传服务暂不可用，请稍后重试。");
        case invalidResponse:
            return L10n::text("未收到有效的日志报告编号，请稍后重试。");
    }
    return std::nullopt;
}

// DiagnosticLogUpload

http::SessionConfig DiagnosticLogUpload::defaultSessionConfig() {
    http::SessionConfig config;
    // The two limits work together: the first ends a silent connection, the second also ends one
    // that keeps trickling data.
    config.requestIdleTimeout = std::chrono::seconds(15);
    config.resourceTimeout = std::chrono::seconds(25);
    // A receipt is a few dozen bytes; a longer answer is no receipt.
    config.maxResponseBytes = 65'536;
    return config;
}

http::Session DiagnosticLogUpload::defaultSession() {
    return http::Session(defaultSessionConfig(), std::make_shared<NoRedirectDelegate>());
}

DiagnosticLogUpload::DiagnosticLogUpload(std::optional<http::Session> session, SnapshotProvider snapshot)
    : session_(session ? std::move(*session) : defaultSession()),
      snapshot_(snapshot ? std::move(snapshot) : SnapshotProvider([](std::int64_t limit) {
          // The shared log is looked up when a snapshot is taken, not when the upload object is
          // constructed.
          return DiagnosticLog::shared().uploadSnapshot(limit);
      })) {}

Task<std::string> DiagnosticLogUpload::send(Destination destination, std::string appVersion) const {
    // Passing *this by value copies the session handle and the provider, so this object may be
    // destroyed before the task finishes.
    return sendInBackground(*this, std::move(destination), std::move(appVersion));
}

std::string DiagnosticLogUpload::sendBlocking(const Destination& destination, std::string_view appVersion,
                                              std::stop_token stop) const {
    // Starting at the maximum lets the first text pass the "strictly shorter" test below.
    std::int64_t previousBytes = std::numeric_limits<std::int64_t>::max();
    bool sentOnce = false;
    // At most two requests are made. If a 100,000-byte text is answered with 413, the second round
    // asks for at most 65,536 bytes. If the first text had only 50,000 bytes and the second
    // snapshot is the same, the size test ends the upload without another request.
    for (const std::int64_t limit : {firstLimit, retryLimit}) {
        std::string log;
        try {
            // Only SnapshotError is translated here; any other exception of the provider leaves
            // the upload unchanged.
            log = snapshot_(limit);
        } catch (const DiagnosticLog::SnapshotError&) {
            // Nothing at all to send, or nothing on the retry after the server found the log too large.
            throw UploadError(sentOnce ? UploadError::tooLarge : UploadError::noLogs);
        }
        const auto bytes = static_cast<std::int64_t>(log.size());
        // A retry is only worth making with a strictly shorter text.
        if (log.empty() || bytes > limit || bytes >= previousBytes) throw UploadError(UploadError::tooLarge);

        http::Request request{.url = destination.url(), .method = "POST"};
        request.headers.set("Content-Type", "application/json");
        // The token was checked when the destination was made, so it can be joined into the header
        // as it is.
        if (destination.token()) request.headers.set("Authorization", "Bearer " + *destination.token());
        request.body =
            toBytes(DiagnosticLogUploadWire::requestBody(log, DiagnosticLogUploadWire::versionMember(appVersion)));

        http::Response response;
        try {
            // The stop token reaches only the transfer; the snapshot before it runs to its end.
            response = session_.perform(request, stop);
        } catch (const http::TransportError& error) {
            // An answer longer than a receipt can be is a wrong answer, not a failed transfer.
            if (error.code() == http::URLErrorCode::dataLengthExceedsMaximum)
                throw UploadError(UploadError::invalidResponse);
            throw;
        }
        // Set once an answer has arrived, so that a missing snapshot in the next round is reported
        // as tooLarge and not as noLogs.
        sentOnce = true;
        // No ID means the log was too large, the one answer that continues the loop; interpret
        // throws for the other failures.
        if (auto reportID = DiagnosticLogUploadWire::interpret(response)) return *reportID;
        previousBytes = bytes;
    }
    // Both limits were tried and both answers were 413.
    throw UploadError(UploadError::tooLarge);
}

}  // namespace velora
