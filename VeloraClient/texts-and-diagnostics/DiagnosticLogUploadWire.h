#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/Headers.h"
#include "platform/http/Response.h"

// The log endpoint's request and answer formats.
namespace velora::DiagnosticLogUploadWire {

// The longest wait a "Retry-After" can impose: one day.
inline constexpr std::int64_t maxRetryAfterSeconds = 86'400;

// The version text when the whole text is 1 to 64 ASCII letters, digits, spaces, ".", "_", "+"
// or "-"; otherwise the version is left out of the request.
std::optional<std::string> versionMember(std::string_view appVersion);

// The compact JSON request body: {"app_version": ..., "log": ..., "platform": 2}, the version only
// when given. Throws the JSON encoder's error for a log that is not UTF-8.
std::string requestBody(std::string_view log, const std::optional<std::string>& version);

// The positive whole seconds of "Retry-After", at most one day; nothing for a missing header, a
// date, zero, a negative number or any other text.
std::optional<std::int64_t> retryAfterSeconds(const http::Headers& headers);

// The report ID of a valid receipt (HTTP 201 only), nothing for HTTP 413 (send a smaller log),
// and DiagnosticLogUpload::UploadError for every other answer.
std::optional<std::string> interpret(const http::Response& response);

}  // namespace velora::DiagnosticLogUploadWire
