/*
 * Checks the rules of a log upload on plain values, without a network: which address and token are
 * used, what the request body holds, how a response turns into a report ID or an UploadError, and
 * what the user is told. Most tests walk a table, and SCOPED_TRACE names the failing row. The user
 * texts are checked in child processes, because the language cannot change within one process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogUpload.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogUploadWire.h"

namespace velora {
namespace {

using Destination = DiagnosticLogUpload::Destination;
using UploadError = DiagnosticLogUpload::UploadError;
namespace Wire = DiagnosticLogUploadWire;

// A token belongs to the login origin. Whenever the login origin is unusable and a configured one
// takes its place, the expected token is empty, so the credential never goes to another server.
TEST(DiagnosticLogUploadDestination, ChoosesTheSecureLoginOriginWithItsTokenElseTheFirstSecureConfiguredOrigin) {
    struct Case {
        const char* what;
        std::optional<std::string> login;
        std::optional<std::string> token;
        std::vector<std::string> configured;
        std::optional<std::string> url;
        std::optional<std::string> sentToken;
    };
    // The first entry is plain http and has to be passed over, so taking the head of the list
    // without checking it would fail.
    const std::vector<std::string> fallback = {"http://plain.example", "https://c.example/v1", "https://c.example"};
    const std::string fallbackURL = "https://c.example/api/v2/logs";
    // The login origin must be https with a host and at most a bare "/" as its path. User info, a
    // fragment or even an empty query disqualifies it. The scheme is compared without regard to
    // case but keeps its spelling in the URL, and an explicit port is kept too.
    const Case cases[] = {
        {"login origin", "https://a.example", "tok", fallback, "https://a.example/api/v2/logs", "tok"},
        {"login origin with /", "https://a.example/", "tok", fallback, "https://a.example/api/v2/logs", "tok"},
        {"scheme in capitals", "HTTPS://a.example", "tok", fallback, "HTTPS://a.example/api/v2/logs", "tok"},
        {"explicit port kept", "https://a.example:8443", "tok", {}, "https://a.example:8443/api/v2/logs", "tok"},
        {"path", "https://a.example/v1", "tok", fallback, fallbackURL, std::nullopt},
        {"http", "http://a.example", "tok", fallback, fallbackURL, std::nullopt},
        {"user", "https://u@a.example", "tok", fallback, fallbackURL, std::nullopt},
        {"user and password", "https://u:p@a.example", "tok", fallback, fallbackURL, std::nullopt},
        {"query", "https://a.example/?x=1", "tok", fallback, fallbackURL, std::nullopt},
        {"empty query", "https://a.example/?", "tok", fallback, fallbackURL, std::nullopt},
        {"fragment", "https://a.example#top", "tok", fallback, fallbackURL, std::nullopt},
        {"no host", "https:///", "tok", fallback, fallbackURL, std::nullopt},
        {"not a URL", "https://a b", "tok", fallback, fallbackURL, std::nullopt},
        {"no login origin", std::nullopt, "tok", fallback, fallbackURL, std::nullopt},
        {"no secure origin",
         "http://a.example",
         "tok",
         {"http://b.example", "ftp://c.example"},
         std::nullopt,
         std::nullopt},
        {"nothing at all", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto destination = Destination::make(c.login, c.token, c.configured);
        // Stops the test on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(destination.has_value(), c.url.has_value());
        if (!destination) continue;
        EXPECT_EQ(destination->url(), *c.url);
        EXPECT_EQ(destination->token(), c.sentToken);
    }
}

TEST(DiagnosticLogUploadDestination, KeepsOnlyTokensOfPrintableASCIIWithoutSpaces) {
    // Accepted characters run from 0x21 to 0x7E: 0x7F lies just outside, and so do spaces, control
    // characters and the bytes of non-ASCII letters. An empty token counts as none.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"abc.DEF-123_~!", true}, {"", false},       {"with space", false}, {"tab\there", false},
        {"t\xC3\xB6ken", false},  {"line\n", false}, {"\x7F", false},       {std::nullopt, false},
    };
    for (const auto& [token, kept] : cases) {
        SCOPED_TRACE(token.value_or("(none)"));
        const auto destination = Destination::make("https://a.example", token, {});
        // A bad token costs only the token. The destination itself remains, and the upload can go
        // out without a credential.
        ASSERT_TRUE(destination);
        EXPECT_EQ(destination->token().has_value(), kept);
    }
    const auto signedIn = Destination::make("https://a.example", "tok", {});
    // anonymous() keeps the address and drops the token, and the original destination is left as
    // it was.
    EXPECT_EQ(signedIn->anonymous().url(), signedIn->url());
    EXPECT_FALSE(signedIn->anonymous().token().has_value());
}

TEST(DiagnosticLogUploadWire, VersionIsSentOnlyWhenTheWholeTextIsASafeShortWord) {
    // The limit is 64 characters, tested from both sides. The trailing newline in "1.0\n" catches
    // a pattern that matches up to the line end instead of the whole text. An unusable version is
    // left out, not shortened or cleaned up.
    const std::pair<std::string, bool> cases[] = {
        {"2.4.1", true},     {"Development Mode", true},    {"1.0_rc+2-b", true}, {std::string(64, '9'), true},
        {"开发模式", false}, {std::string(65, '9'), false}, {"", false},          {"1.0 (beta)", false},
        {"1.0\n", false},
    };
    for (const auto& [version, sent] : cases) {
        SCOPED_TRACE(version);
        EXPECT_EQ(Wire::versionMember(version), sent ? std::optional(version) : std::nullopt);
    }
}

TEST(DiagnosticLogUploadWire, BodyCarriesPlatformLogAndOnlyAUsableVersion) {
    const std::string log = "QUJD\nREVG\n";
    const auto withVersion = nlohmann::json::parse(Wire::requestBody(log, "2.4.1"));
    // Comparing the whole object also rules out extra members.
    EXPECT_EQ(withVersion, (nlohmann::json{{"platform", 2}, {"app_version", "2.4.1"}, {"log", log}}));
    // Needed in addition to the comparison above, because nlohmann::json treats 2 and 2.0 as
    // equal.
    EXPECT_TRUE(withVersion["platform"].is_number_integer());

    const std::string compact = Wire::requestBody(log, std::nullopt);
    // The log text has no spaces of its own, so a space could only come from formatting between
    // members.
    EXPECT_EQ(compact.find(' '), std::string::npos);
    EXPECT_FALSE(nlohmann::json::parse(compact).contains("app_version"));
    // JSON text must be valid UTF-8, so a stray byte makes the serialiser throw instead of sending
    // altered log data.
    EXPECT_THROW(Wire::requestBody("\xFF", std::nullopt), nlohmann::json::exception);
}

TEST(DiagnosticLogUploadWire, RetryAfterIsAPositiveWholeNumberOfSecondsAtMostOneDay) {
    // Spaces, tabs and the Unicode spaces U+00A0 and U+3000 are trimmed, but a newline is not.
    // Values above a day are cut to 86,400, up to the largest 64-bit number; one more no longer
    // parses and counts as no value. Zero, negatives, fractions and HTTP dates also give none.
    const std::pair<std::optional<std::string>, std::optional<std::int64_t>> cases[] = {
        {"120", 120},
        {"  120  ", 120},
        {"\t120\t", 120},
        {"\u00A0120\u3000", 120},
        {"+7", 7},
        {"86400", 86'400},
        {"86401", 86'400},
        {"9223372036854775807", 86'400},
        {"9223372036854775808", std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"1 2", std::nullopt},
        {"\n120", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [value, seconds] : cases) {
        SCOPED_TRACE(value.value_or("(no header)"));
        http::Headers headers;
        // An absent header is different from an empty one, so it is not added at all. The name is
        // in lower case here and capitalised in the 429 check further down; both have to be found.
        if (value) headers.add("retry-after", *value);
        EXPECT_EQ(Wire::retryAfterSeconds(headers), seconds);
    }
}

// Turns the thrown error into a value the tables can compare. An empty result means that
// interpret() returned normally; exceptions of other types pass through and fail the test.
std::optional<UploadError> errorOf(const http::Response& response) {
    try {
        Wire::interpret(response);
    } catch (const UploadError& error) {
        return error;
    }
    return std::nullopt;
}

// Builds a response from a text body, so the tables can state just what matters to them.
http::Response answer(long status, std::string body = {}, http::Headers headers = {}) {
    return http::Response{.status = status, .headers = std::move(headers), .body = toBytes(body)};
}

TEST(DiagnosticLogUploadWire, EveryStatusMapsToItsResult) {
    // The failing statuses below get this valid receipt as well, which proves that the status
    // decides first: a 200 with a perfect receipt is still an invalid response.
    const std::string receipt = R"({"status":1,"code":"ok","report_id":"20261214-0123456789abcdef0123456789abcdef"})";
    EXPECT_EQ(Wire::interpret(answer(201, receipt)), "20261214-0123456789abcdef0123456789abcdef");
    // 413 is returned as an empty result and not thrown, so a caller can tell a log that is too
    // large from the failures below.
    EXPECT_EQ(Wire::interpret(answer(413)), std::nullopt);

    const std::pair<long, UploadError> failures[] = {
        {200, UploadError(UploadError::invalidResponse)},      {204, UploadError(UploadError::invalidResponse)},
        {301, UploadError(UploadError::invalidResponse)},      {302, UploadError(UploadError::invalidResponse)},
        {400, UploadError(UploadError::invalidRequest)},       {401, UploadError(UploadError::invalidToken)},
        {403, UploadError(UploadError::accountUnavailable)},   {404, UploadError(UploadError::invalidResponse)},
        {415, UploadError(UploadError::unsupportedMediaType)}, {429, UploadError::rateLimitedFor(std::nullopt)},
        {500, UploadError(UploadError::invalidResponse)},      {503, UploadError(UploadError::unavailable)},
    };
    for (const auto& [status, expected] : failures) {
        SCOPED_TRACE(status);
        EXPECT_EQ(errorOf(answer(status, receipt)), expected);
    }
    // The wait time travels inside the error, trimmed by the same rule as above. Without the
    // header the error is equal to rateLimitedFor(std::nullopt).
    EXPECT_EQ(errorOf(answer(429, "", {{"Retry-After", " 120 "}})), UploadError::rateLimitedFor(120));
}

TEST(DiagnosticLogUploadWire, OnlyAStrictReceiptIsSuccess) {
    const std::string id = "20261214-0123456789abcdef0123456789abcdef";
    // Member order and unknown members do not matter, and 1.0 counts as the number 1.
    const std::string accepted[] = {
        R"({"status":1,"code":"ok","report_id":")" + id + R"(","extra":[1,2]})",
        R"({"report_id":")" + id + R"(","code":"ok","status":1.0})",
    };
    for (const auto& body : accepted) {
        SCOPED_TRACE(body);
        EXPECT_EQ(Wire::interpret(answer(201, body)), id);
    }
    // A report ID is eight digits, a hyphen and 32 lower-case hex digits. One refused ID has the
    // right total length of 41 but its hyphen one place early; another ends in an escaped newline,
    // which appears only once the JSON is decoded. The status must be a number equal to 1, not a
    // string, and the object must not be wrapped in an array.
    const std::string refused[] = {
        R"({"status":1,"code":"ok","report_id":"20261214-0123456789ABCDEF0123456789abcdef"})",
        R"({"status":2,"code":"ok","report_id":")" + id + R"("})",
        R"({"status":0,"code":"ok","report_id":")" + id + R"("})",
        R"({"status":"1","code":"ok","report_id":")" + id + R"("})",
        R"({"status":1.5,"code":"ok","report_id":")" + id + R"("})",
        R"({"status":1,"code":"OK","report_id":")" + id + R"("})",
        R"({"status":1,"report_id":")" + id + R"("})",
        R"({"status":1,"code":"ok"})",
        R"({"status":1,"code":"ok","report_id":")" + id + R"(0"})",
        R"({"status":1,"code":"ok","report_id":"2026121-0123456789abcdef0123456789abcdef0"})",
        R"({"status":1,"code":"ok","report_id":")" + id + R"(\n"})",
        R"({"status":1,"code":"ok","report_id":null})",
        R"([{"status":1,"code":"ok","report_id":")" + id + R"("}])",
        "not json",
        "",
    };
    for (const auto& body : refused) {
        SCOPED_TRACE(body);
        EXPECT_EQ(errorOf(answer(201, body)), UploadError(UploadError::invalidResponse));
    }
}

TEST(DiagnosticLogUploadError, EqualByCaseAndSeconds) {
    EXPECT_EQ(UploadError(UploadError::invalidToken), UploadError(UploadError::invalidToken));
    EXPECT_NE(UploadError(UploadError::invalidToken), UploadError(UploadError::invalidResponse));
    // "No wait time given" is a state of its own and equals no number of seconds.
    EXPECT_NE(UploadError::rateLimitedFor(5), UploadError::rateLimitedFor(std::nullopt));
    EXPECT_NE(UploadError::rateLimitedFor(5), UploadError::rateLimitedFor(6));
}

TEST(DiagnosticLogUploadError, DiagnosticEventsNameItByDomainAndCase) {
    // The number is the position of the case, and the 30 seconds do not appear in it. Reordering
    // the cases would change what existing log rows mean.
    EXPECT_EQ(DiagnosticLog::errorCode(UploadError::rateLimitedFor(30)), "DiagnosticLogUpload.UploadError:0");
    EXPECT_EQ(DiagnosticLog::errorCode(UploadError(UploadError::invalidResponse)), "DiagnosticLogUpload.UploadError:8");
}

// The interface language is fixed once per process, so each language is checked in a fresh one.
void expectTexts(const char* language, const std::vector<std::pair<UploadError, std::string>>& texts) {
    // In this style the child starts the test program afresh instead of continuing a fork of the
    // current process, so no language has been chosen before LANGUAGE is set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("LANGUAGE", language, 1);
            for (const auto& [error, text] : texts) {
                // The comparison runs in the child, which can only report through its exit code:
                // the first wrong text ends it with 1, and the parent sees a failed test without
                // learning which text it was.
                if (error.errorDescription() != text) std::exit(1);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DiagnosticLogUploadError, UserTextsInBothLanguages) {
    // rateLimitedFor appears twice because the seconds choose the sentence: a known time is named,
    // an unknown one becomes a general request to wait.
    expectTexts("zh_CN",
                {
                    {UploadError::rateLimitedFor(120), "上传过于频繁，请在 120 秒后重试。"},
                    {UploadError::rateLimitedFor(std::nullopt), "上传过于频繁，请稍后重试。"},
                    {UploadError(UploadError::noLogs), "暂无日志可上传。"},
                    {UploadError(UploadError::invalidRequest), "服务器拒绝了日志请求，请更新客户端后重试。"},
                    {UploadError(UploadError::invalidToken),
                     "登录凭据已失效。重新登录后可关联账号，再次点击「上传日志」将匿名发送。"},
                    {UploadError(UploadError::accountUnavailable), "当前账号无法上传日志，请检查账号或设备绑定状态。"},
                    {UploadError(UploadError::tooLarge), "日志过大，服务器未接收。"},
                    {UploadError(UploadError::unsupportedMediaType), "服务器不支持当前日志格式，请更新客户端后重试。"},
                    {UploadError(UploadError::unavailable), "日志上传服务暂不可用，请稍后重试。"},
                    {UploadError(UploadError::invalidResponse), "未收到有效的日志报告编号，请稍后重试。"},
                });
    // Lists the same errors in the same order as the Chinese table, so a new case needs an entry
    // in both.
    expectTexts(
        "en_US",
        {
            {UploadError::rateLimitedFor(120), "Too many uploads. Try again in 120 seconds."},
            {UploadError::rateLimitedFor(std::nullopt), "Too many uploads. Try again later."},
            {UploadError(UploadError::noLogs), "There are no logs to upload."},
            {UploadError(UploadError::invalidRequest),
             "The server rejected the log request. Update the app and try again."},
            {UploadError(UploadError::invalidToken),
             "The sign-in token has expired. Sign in again to link the report to your account, or "
             "click Upload Logs again to send it anonymously."},
            {UploadError(UploadError::accountUnavailable),
             "This account cannot upload logs. Check the account or device registration."},
            {UploadError(UploadError::tooLarge), "The log is too large and was not accepted."},
            {UploadError(UploadError::unsupportedMediaType),
             "The server does not support this log format. Update the app and try again."},
            {UploadError(UploadError::unavailable), "The log upload service is unavailable. Try again later."},
            {UploadError(UploadError::invalidResponse), "No valid log report ID was received. Try again later."},
        });
}

}  // namespace
}  // namespace velora
