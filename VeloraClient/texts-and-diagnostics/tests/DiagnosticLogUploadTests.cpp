/*
 * Checks that a diagnostic log upload posts a log snapshot over HTTPS and turns the server's
 * answer into a report ID or an error. Most tests pair a scripted snapshot source with a local
 * HTTPS server: the upload takes a text from the script, the server gives the queued reply, and
 * the test compares the outcome with the recorded requests and limits. Replies must be queued
 * before the send that uses them, and a script must outlive the uploads built on it. One test
 * sends the process-wide shared log through the default session instead, and the last only reads
 * that session's settings.
 */
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogUpload.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <variant>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "VeloraClient/texts-and-diagnostics/NoRedirectDelegate.h"
#include "platform/http/TestTrust.h"
#include "runtime/ManualExecutor.h"
#include "runtime/TaskHandle.h"
#include "testsupport/TempRoot.h"
#include "testsupport/https/HttpsTestServer.h"

namespace velora {
namespace {

using testing::HttpsReply;
using testing::HttpsTestServer;
using UploadError = DiagnosticLogUpload::UploadError;

const std::string reportID = "20261214-0123456789abcdef0123456789abcdef";
// The first raw string ends just after the opening quote of the report_id value and the second
// starts with its closing quote, so the ID lands between them. reportID has to be defined above
// this line, because globals of one source file are initialized in order.
const std::string receipt = R"({"status":1,"code":"ok","report_id":")" + reportID + R"("})";

// Snapshots handed out in order, each a text or a failure; remembers the limits it was asked for.
class ScriptedSnapshots {
public:
    using Snapshot = std::variant<std::string, std::exception_ptr>;

    explicit ScriptedSnapshots(std::deque<Snapshot> script) : script_(std::move(script)) {}

    // The returned function keeps a pointer to this object, so the object must stay in place for
    // as long as an upload may still ask for a snapshot.
    DiagnosticLogUpload::SnapshotProvider provider() {
        return [this](std::int64_t limit) {
            std::lock_guard lock(mutex_);
            // Recorded before anything can throw, so limits() also shows the calls that ended in a
            // failure.
            limits_.push_back(limit);
            if (script_.empty()) throw std::logic_error("more snapshots asked for than scripted");
            // The entry leaves the script before a failure is rethrown, so a scripted failure is
            // used up by one call just like a text.
            Snapshot next = std::move(script_.front());
            script_.pop_front();
            if (auto* failure = std::get_if<std::exception_ptr>(&next)) std::rethrow_exception(*failure);
            return std::get<std::string>(next);
        };
    }

    std::vector<std::int64_t> limits() const {
        std::lock_guard lock(mutex_);
        return limits_;
    }

private:
    // Guards both members below, since a snapshot may be asked for on another thread than the one
    // that reads limits().
    mutable std::mutex mutex_;
    std::deque<Snapshot> script_;
    std::vector<std::int64_t> limits_;
};

// Wrapped in an exception_ptr so that a script can hold it next to plain texts; the provider
// rethrows it with its type intact.
std::exception_ptr noLogs() {
    return std::make_exception_ptr(DiagnosticLog::SnapshotError(DiagnosticLog::SnapshotError::noLogs));
}

// Log text of exactly `bytes` bytes, in the shape of encrypted lines.
std::string logOf(std::size_t bytes) {
    // Newlines go to offsets 99, 199 and so on, which makes lines of 99 letters plus a newline.
    // The last byte is a newline too: logOf(250) has them at 99, 199 and 249, and logOf(10) is
    // nine letters and a newline. The check for zero is needed because back() must not be called
    // on an empty string.
    std::string text(bytes, 'A');
    for (std::size_t i = 99; i < bytes; i += 100) text[i] = '\n';
    if (bytes > 0) text.back() = '\n';
    return text;
}

class DiagnosticLogUploadTest : public ::testing::Test {
protected:
    // Keeps the default session settings apart from the certificate authority, which is the
    // fixture server's, so the tests run under the default time limits and answer cap. The result
    // refers to the snapshots passed in and does not own them.
    DiagnosticLogUpload uploadWith(ScriptedSnapshots& snapshots) const {
        http::SessionConfig config = DiagnosticLogUpload::defaultSessionConfig();
        config.testCertificateAuthorityFile = server_.authorityFile();
        return DiagnosticLogUpload(http::Session(config, std::make_shared<NoRedirectDelegate>()), snapshots.provider());
    }

    DiagnosticLogUpload::Destination destination(std::optional<std::string> token = "secret-token") const {
        return *DiagnosticLogUpload::Destination::make(server_.url(""), std::move(token), {});
    }

    // The upload's failure, which must be an UploadError.
    std::optional<UploadError> failureOf(const DiagnosticLogUpload& upload, std::string_view version = "2.4.1") const {
        // Exceptions of other types are not caught here; they leave the helper and fail the test
        // under their own type. A send that succeeds reaches the ADD_FAILURE, and the empty result
        // then differs from the expected error as well.
        try {
            upload.sendBlocking(destination(), version);
        } catch (const UploadError& error) {
            return error;
        }
        ADD_FAILURE() << "the upload did not fail with an UploadError";
        return std::nullopt;
    }

    // GoogleTest builds a new fixture for each test, so the reply queue and the recorded requests
    // start afresh in each one.
    HttpsTestServer server_;
};

TEST_F(DiagnosticLogUploadTest, PostsTheLogAndReturnsTheReportID) {
    const std::string log = logOf(1000);
    ScriptedSnapshots snapshots({log});
    server_.enqueue(HttpsReply::json(201, receipt));

    EXPECT_EQ(uploadWith(snapshots).sendBlocking(destination(), "2.4.1"), reportID);

    // A single entry shows that an accepted upload takes one snapshot and does not ask again with
    // the smaller limit.
    EXPECT_EQ(snapshots.limits(), std::vector<std::int64_t>{131'072});
    ASSERT_EQ(server_.requestCount(), 1u);
    const auto request = server_.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v2/logs");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer secret-token");
    EXPECT_FALSE(request.header("Cookie").has_value());
    // Comparing parsed JSON ignores member order and escaping, yet an additional or missing member
    // still fails the test.
    EXPECT_EQ(nlohmann::json::parse(request.body),
              (nlohmann::json{{"platform", 2}, {"app_version", "2.4.1"}, {"log", log}}));
}

TEST_F(DiagnosticLogUploadTest, AnonymousUploadsAndUnusableVersionsLeaveTheirHeaderAndMemberOut) {
    ScriptedSnapshots snapshots({logOf(10), logOf(10)});
    server_.setDefaultReply(HttpsReply::json(201, receipt));
    const auto upload = uploadWith(snapshots);

    // The first send loses its token through anonymous() and gives a version with non-ASCII
    // characters. The second has a token with a space in it and an empty version. Both must still
    // succeed, only without the header and the member.
    upload.sendBlocking(destination().anonymous(), "开发模式");
    upload.sendBlocking(*DiagnosticLogUpload::Destination::make(server_.url("/"), "has space", {}), "");

    for (const auto& request : server_.requests()) {
        EXPECT_FALSE(request.header("Authorization").has_value());
        EXPECT_FALSE(nlohmann::json::parse(request.body).contains("app_version"));
    }
}

TEST_F(DiagnosticLogUploadTest, EveryRefusingAnswerBecomesItsUploadError) {
    struct Case {
        HttpsReply reply;
        UploadError error;
    };
    // Only 201 with the exact receipt counts: 200 with a valid receipt is refused, and so is the
    // code in capitals. For 429, Retry-After is read as seconds with surrounding blanks ignored, a
    // date gives no wait time, and 604,800 seconds are cut to 86,400, which is one day. The body
    // of 65,537 blanks is one byte more than the default session accepts.
    const Case cases[] = {
        {HttpsReply::json(200, receipt), UploadError(UploadError::invalidResponse)},
        {HttpsReply::json(201, R"({"status":1,"code":"OK","report_id":")" + reportID + R"("})"),
         UploadError(UploadError::invalidResponse)},
        {HttpsReply::withStatus(400), UploadError(UploadError::invalidRequest)},
        {HttpsReply::withStatus(401), UploadError(UploadError::invalidToken)},
        {HttpsReply::withStatus(403), UploadError(UploadError::accountUnavailable)},
        {HttpsReply::withStatus(415), UploadError(UploadError::unsupportedMediaType)},
        {HttpsReply::withStatus(429).withHeader("Retry-After", "  120 "), UploadError::rateLimitedFor(120)},
        {HttpsReply::withStatus(429).withHeader("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"),
         UploadError::rateLimitedFor(std::nullopt)},
        {HttpsReply::withStatus(429).withHeader("Retry-After", "604800"), UploadError::rateLimitedFor(86'400)},
        {HttpsReply::withStatus(503), UploadError(UploadError::unavailable)},
        {HttpsReply::withStatus(500), UploadError(UploadError::invalidResponse)},
        // Longer than any receipt: the answer is cut off and counts as a wrong one.
        {HttpsReply::json(201, std::string(65'537, ' ')).asChunks(4096), UploadError(UploadError::invalidResponse)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.status);
        // The script holds a single text, so an upload that wrongly retried would run into the
        // logic_error of the empty script and not into the expected UploadError.
        ScriptedSnapshots snapshots({logOf(100)});
        server_.enqueue(c.reply);
        EXPECT_EQ(failureOf(uploadWith(snapshots)), c.error);
    }
}

TEST_F(DiagnosticLogUploadTest, RedirectsAreNeverFollowed) {
    HttpsTestServer target;
    // The target holds a valid receipt ready, so that a followed redirect could show up as a
    // successful upload. The count after the loop confirms that no request got there.
    target.setDefaultReply(HttpsReply::json(201, receipt));
    for (const int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        ScriptedSnapshots snapshots({logOf(100)});
        server_.enqueue(HttpsReply::redirect(status, target.url("/api/v2/logs")));
        EXPECT_EQ(failureOf(uploadWith(snapshots)), UploadError(UploadError::invalidResponse));
    }
    EXPECT_EQ(target.requestCount(), 0u);
}

TEST_F(DiagnosticLogUploadTest, SizeRefusalRetriesOnceWithAStrictlyShorterLog) {
    struct Case {
        const char* what;
        std::deque<ScriptedSnapshots::Snapshot> snapshots;
        std::vector<HttpsReply> replies;
        std::optional<UploadError> error;  // none: the report ID
        std::size_t requests;
    };
    // The first snapshot may have up to 131,072 bytes and the retry up to 65,536, with both bounds
    // included. After a 413, a second text of 65,000 bytes is sent, while one of 40,000 after
    // 40,000 is not, since it is no shorter. A retry that cannot be made reports tooLarge, the
    // answer to the first request, even when the second snapshot fails with noLogs. A text of
    // 131,073 bytes is refused before any request.
    const Case cases[] = {
        {"retry accepted",
         {logOf(100'000), logOf(65'000)},
         {HttpsReply::withStatus(413), HttpsReply::json(201, receipt)},
         std::nullopt,
         2},
        {"refused twice, no third request",
         {logOf(100'000), logOf(65'536)},
         {HttpsReply::withStatus(413), HttpsReply::withStatus(413)},
         UploadError(UploadError::tooLarge),
         2},
        {"retry would send the same log",
         {logOf(40'000), logOf(40'000)},
         {HttpsReply::withStatus(413)},
         UploadError(UploadError::tooLarge),
         1},
        {"retry would send a longer log",
         {logOf(40'000), logOf(40'100)},
         {HttpsReply::withStatus(413)},
         UploadError(UploadError::tooLarge),
         1},
        {"nothing left for the retry",
         {logOf(100'000), noLogs()},
         {HttpsReply::withStatus(413)},
         UploadError(UploadError::tooLarge),
         1},
        {"nothing to send", {noLogs()}, {}, UploadError(UploadError::noLogs), 0},
        {"empty snapshot", {std::string()}, {}, UploadError(UploadError::tooLarge), 0},
        {"snapshot over its limit", {logOf(131'073)}, {}, UploadError(UploadError::tooLarge), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A server for each case keeps the request count and any unused replies from carrying over
        // to the next one. uploadWith() does not fit here, because it trusts the fixture's server.
        HttpsTestServer server;
        for (const auto& reply : c.replies) server.enqueue(reply);
        // The script is copied, as the provider empties its own queue while the case's texts are
        // still needed for the comparison below.
        ScriptedSnapshots snapshots(c.snapshots);
        http::SessionConfig config = DiagnosticLogUpload::defaultSessionConfig();
        config.testCertificateAuthorityFile = server.authorityFile();
        const DiagnosticLogUpload upload(http::Session(config, std::make_shared<NoRedirectDelegate>()),
                                         snapshots.provider());
        const auto to = *DiagnosticLogUpload::Destination::make(server.url(""), std::nullopt, {});

        // Stays empty when the send succeeds, so one comparison with the case covers both
        // outcomes.
        std::optional<UploadError> error;
        try {
            EXPECT_EQ(upload.sendBlocking(to, "1.0"), reportID);
        } catch (const UploadError& failure) {
            error = failure;
        }

        EXPECT_EQ(error, c.error);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.requests);
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const auto sentLog = nlohmann::json::parse(requests[i].body)["log"].get<std::string>();
            // Request number i must carry snapshot number i. The loop covers sent requests only,
            // so it does not touch the entries that hold a failure.
            EXPECT_EQ(sentLog, std::get<std::string>(c.snapshots[i]));
            EXPECT_LE(sentLog.size(), i == 0 ? 131'072u : 65'536u);
        }
        const auto limits = snapshots.limits();
        EXPECT_EQ(limits.front(), 131'072);
        // Some cases stop after one snapshot. Where a second was asked for, its limit must be the
        // smaller one, even if no second request followed.
        if (limits.size() > 1) {
            EXPECT_EQ(limits[1], 65'536);
        }
    }
}

TEST_F(DiagnosticLogUploadTest, OtherFailuresPassThroughUnchanged) {
    // A type known only to this test, so catching it proves that the upload neither replaced nor
    // wrapped the provider's exception.
    struct ProviderFault : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    ScriptedSnapshots failing({std::make_exception_ptr(ProviderFault("disk"))});
    EXPECT_THROW(uploadWith(failing).sendBlocking(destination(), "1.0"), ProviderFault);

    ScriptedSnapshots snapshots({logOf(10)});
    server_.enqueue(HttpsReply::closeWithoutAnswer());
    // Written out as try and catch because the error code has to be checked too, not just the
    // exception type.
    try {
        uploadWith(snapshots).sendBlocking(destination(), "1.0");
        ADD_FAILURE() << "the upload succeeded";
    } catch (const http::TransportError& error) {
        EXPECT_EQ(error.code(), http::URLErrorCode::networkConnectionLost);
    }
}

TEST_F(DiagnosticLogUploadTest, SendRunsOffTheExecutorThreadAndResumesOnIt) {
    ScriptedSnapshots snapshots({logOf(100), logOf(100)});
    server_.enqueue(HttpsReply::json(201, receipt));
    server_.enqueue(HttpsReply::withStatus(401));
    ManualExecutor executor;
    std::optional<std::string> reportIDReceived;
    std::optional<UploadError> failure;
    std::thread::id resumedOn;
    bool done = false;
    {
        // The caller's instance may go away once the upload has started.
        const auto upload = std::make_unique<DiagnosticLogUpload>(uploadWith(snapshots));
        // The task is created while the closure is being built, when the upload still exists, and
        // is then moved into the coroutine. The unique_ptr is gone at the end of this block,
        // before runUntil() below waits for the result. The locals captured by reference must live
        // until done is set.
        spawn(executor, [&, task = upload->send(destination(), "2.4.1")]() mutable -> Task<void> {
            reportIDReceived = co_await std::move(task);
            try {
                // This temporary upload lives until the whole co_await expression ends, so it is
                // still there when the 401 arrives as an exception.
                co_await uploadWith(snapshots).send(destination(), "2.4.1");
            } catch (const UploadError& error) {
                failure = error;
            }
            resumedOn = std::this_thread::get_id();
            done = true;
        });
    }

    // The executor is driven from the test's own thread, which is why the thread ID noted after
    // the last co_await can be compared with this one. The ten seconds keep a task that never
    // finishes from hanging the run.
    ASSERT_TRUE(executor.runUntil([&] { return done; }, std::chrono::seconds(10)));
    EXPECT_EQ(reportIDReceived, reportID);
    EXPECT_EQ(failure, UploadError(UploadError::invalidToken));
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

// The upload as the windows make it: the default session and the shared log's snapshot. The shared
// log of this program lives in a folder of its own, and the product's session trusts the loopback
// server through the process-wide test authority.
TEST(DiagnosticLogUploadDefaultPath, SendsTheSharedLogAndTakesARedirectAsTheAnswer) {
    // Static, so that the folder outlasts this test: the shared log configured with it belongs to
    // the whole process.
    static testing::TempRoot root;
    DiagnosticLog::configureShared({.folder = root.path() / "Logs"});
    auto& log = DiagnosticLog::shared();
    log.recordDeviceCode("0a9f");
    log.record("upload.default", {{"step", "1"}});
    // Taken before any upload. The comparison at the end therefore also requires that the refused
    // uploads leave the log's snapshot as it was.
    const std::string snapshot = log.uploadSnapshot(DiagnosticLogUpload::firstLimit);

    HttpsTestServer server;
    HttpsTestServer target;
    http::setTestCertificateAuthorityFile(server.authorityFile());
    target.setDefaultReply(HttpsReply::json(201, receipt));
    const DiagnosticLogUpload upload(std::nullopt);
    const auto to = *DiagnosticLogUpload::Destination::make(server.url(""), "token", {});

    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server.enqueue(HttpsReply::redirect(status, target.url("/api/v2/logs")));
        try {
            upload.sendBlocking(to, "1.0");
            ADD_FAILURE() << "the redirect was taken for an answer";
        } catch (const UploadError& error) {
            EXPECT_EQ(error, UploadError(UploadError::invalidResponse));
        }
    }
    EXPECT_EQ(target.requestCount(), 0u);

    server.enqueue(HttpsReply::json(201, receipt));
    EXPECT_EQ(upload.sendBlocking(to, "1.0"), reportID);
    const auto requests = server.requests();
    // Five redirects, each answered without a second request, plus the accepted upload make six.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(nlohmann::json::parse(requests.back().body)["log"], snapshot);
    // The authority is process-wide, so it is cleared for the tests that run after this one.
    http::setTestCertificateAuthorityFile("");
}

TEST(DiagnosticLogUploadSession, DefaultSessionKeepsTheUploadTimeLimitsAndAnswerCap) {
    const auto config = DiagnosticLogUpload::defaultSessionConfig();
    EXPECT_EQ(config.requestIdleTimeout, std::chrono::seconds(15));
    EXPECT_EQ(config.resourceTimeout, std::chrono::seconds(25));
    // The same cap that the answer of 65,537 bytes exceeds by one in the test of refusing answers;
    // change both together.
    EXPECT_EQ(config.maxResponseBytes, 65'536u);
    EXPECT_TRUE(config.testCertificateAuthorityFile.empty());
    EXPECT_FALSE(config.proxy.proxyURL().has_value());
}

}  // namespace
}  // namespace velora
