/*
 * Builds the JSON body of a log upload and turns the HTTP answer into a report ID, a request for a
 * smaller log, or an UploadError. On the way out, versionMember filters the version text that
 * requestBody may include. On the way back, interpret chooses by status code, has the receipt
 * checked strictly for 201 and reads the waiting time for 429. The functions keep no state, so
 * they can be used from several threads at once.
 */
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogUploadWire.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLogUpload.h"
#include "platform/json/JsonReader.h"
#include "platform/unicode/Unicode.h"

namespace velora::DiagnosticLogUploadWire {

namespace {

using UploadError = DiagnosticLogUpload::UploadError;

// The \A and \z anchors tie the pattern to the whole text; with "$" a trailing newline could slip
// through in many regex dialects.
constexpr std::string_view versionPattern = R"(\A[A-Za-z0-9 ._+\-]{1,64}\z)";
// A matching ID has exactly 41 characters, with lower-case hex digits only.
constexpr std::string_view reportIDPattern = R"(\A[0-9]{8}-[a-f0-9]{32}\z)";
// The session reads no more than this; the reader's own cap only has to match it.
constexpr std::size_t maxReceiptBytes = 65'536;

// A JSON number that a whole-number field accepts: an integer, or a real without a fraction.
std::optional<std::int64_t> wholeNumber(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        // A value above INT64_MAX would change its meaning in the signed conversion, so it is
        // refused.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) return std::nullopt;
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 1.0 gives 1, while 1.5 is refused. NaN fails the first comparison; infinity fails the
        // second. The bound stays below 2^63, about 9.22e18, which keeps the cast defined.
        if (std::trunc(number) == number && std::abs(number) < 9.2e18) return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

// The report ID of a receipt: {"status": 1, "code": "ok", "report_id": "<8 digits>-<32 hex>"}.
std::optional<std::string> receiptReportID(const Bytes& body) {
    nlohmann::json receipt;
    try {
        receipt = JsonReader::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                                    maxReceiptBytes);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (!receipt.is_object()) return std::nullopt;
    const auto status = receipt.find("status");
    const auto code = receipt.find("code");
    const auto reportID = receipt.find("report_id");
    if (status == receipt.end() || code == receipt.end() || reportID == receipt.end()) return std::nullopt;
    // The types are checked first because get_ref throws on a mismatch, and that would happen
    // outside the try block above.
    if (!code->is_string() || !reportID->is_string()) return std::nullopt;
    // An empty result from wholeNumber also differs from 1, so a status that is text or a fraction
    // is rejected here.
    if (wholeNumber(*status) != 1 || code->get_ref<const std::string&>() != "ok") return std::nullopt;
    const auto& id = reportID->get_ref<const std::string&>();
    if (!unicode::matches(reportIDPattern, id)) return std::nullopt;
    return id;
}

}  // namespace

std::optional<std::string> versionMember(std::string_view appVersion) {
    if (!unicode::matches(versionPattern, appVersion)) return std::nullopt;
    return std::string(appVersion);
}

std::string requestBody(std::string_view log, const std::optional<std::string>& version) {
    nlohmann::json payload = {{"platform", 2}, {"log", log}};
    // The object sorts its keys, so "app_version" comes first in the output although it is added
    // last.
    if (version) payload["app_version"] = *version;
    return payload.dump();
}

std::optional<std::int64_t> retryAfterSeconds(const http::Headers& headers) {
    const auto value = headers.value("Retry-After");
    if (!value) return std::nullopt;
    const std::string text =
        unicode::trimmed(*value, [](char32_t c) { return c == U'\t' || unicode::isSpaceSeparator(c); });
    std::string_view digits = text;
    bool negative = false;
    // The sign is taken off by hand because from_chars accepts "-" but not "+": "+120" becomes
    // "120" and is read as 120.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Refuses an empty text, a bare sign, a date and forms such as "1.5" or a second sign.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Parsed with its sign, so that the 64-bit range is the signed one.
    const std::string number = (negative ? "-" : "") + std::string(digits);
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    // A number beyond 64 bits counts as no value and is not capped, whereas 100000 is capped to
    // 86400 below.
    if (error != std::errc() || end != number.data() + number.size() || seconds <= 0) return std::nullopt;
    return std::min(seconds, maxRetryAfterSeconds);
}

std::optional<std::string> interpret(const http::Response& response) {
    switch (response.status) {
        case 201:
            // A 201 without a valid receipt is a failure, since the caller would have no ID to
            // show.
            if (auto id = receiptReportID(response.body)) return id;
            throw UploadError(UploadError::invalidResponse);
        case 400:
            throw UploadError(UploadError::invalidRequest);
        case 401:
            throw UploadError(UploadError::invalidToken);
        case 403:
            throw UploadError(UploadError::accountUnavailable);
        case 413:
            // The only empty result; sendBlocking takes it as the signal to try its smaller limit.
            return std::nullopt;
        case 415:
            throw UploadError(UploadError::unsupportedMediaType);
        case 429:
            throw UploadError::rateLimitedFor(retryAfterSeconds(response.headers));
        case 503:
            throw UploadError(UploadError::unavailable);
        default:
            throw UploadError(UploadError::invalidResponse);
    }
}

}  // namespace velora::DiagnosticLogUploadWire
