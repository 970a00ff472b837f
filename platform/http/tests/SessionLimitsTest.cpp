/*
 * Runs transfers against a loopback HTTPS server to pin down the size cap, the time limits a
 * request sets for itself and the say a delegate of one transfer has. Each test queues its replies
 * before the transfer that consumes them, builds a session on the settings of trustingOrigin and
 * judges the response or the error code. The time checks bracket the elapsed time, so that a pass
 * shows which limit ended the transfer and not just that one did.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/http/Session.h"
#include "testsupport/https/HttpsTestServer.h"

namespace velora::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpsReply;
using testing::HttpsTestServer;

// Refuses redirects, so the redirect answer itself becomes the result, and records what it was
// told. The delegate's methods are const, hence the mutable fields. They are read after perform
// has returned, by which time the metrics have been delivered.
class Observer : public TaskDelegate {
public:
    std::optional<Request> willPerformHTTPRedirection(const Response&, const Request&) const override {
        ++redirects;
        return std::nullopt;
    }
    void didFinishCollecting(const TaskMetrics& collected) const override {
        ++deliveries;
        metrics = collected;
    }

    mutable int redirects = 0;
    mutable int deliveries = 0;
    mutable TaskMetrics metrics;
};

// These limits are the yardstick for the tests below: a request's own limit must end a transfer
// clearly sooner than 5 s of silence or 10 s in all.
SessionConfig trustingOrigin(const HttpsTestServer& server) {
    SessionConfig config;
    config.requestIdleTimeout = 5s;
    config.resourceTimeout = 10s;
    config.testCertificateAuthorityFile = server.authorityFile();
    config.testResolveOverrides = {server.resolveOverride("origin.velora.test")};
    return config;
}

// Other exception types pass through to the test framework. The 0 after a recorded failure equals
// none of the error codes, so the caller's comparison fails as well.
long failureCode(const Session& session, const Request& request) {
    try {
        session.perform(request);
    } catch (const TransportError& error) {
        return error.code();
    }
    ADD_FAILURE() << "the transfer succeeded";
    return 0;
}

TEST(SessionLimitsTest, NamedOriginReachesTheLoopbackServerThroughItsOverride) {
    HttpsTestServer server;
    server.enqueue(HttpsReply::json(200, "{}"));
    const Session session(trustingOrigin(server), nullptr);

    const Response response = session.perform(Request{.url = server.url("origin.velora.test", "/api/v2/login")});

    EXPECT_EQ(response.status, 200);
    // The override changes only the address connected to; the Host header still carries the name
    // and port from the URL.
    EXPECT_EQ(server.requests().at(0).header("Host"), "origin.velora.test:" + std::to_string(server.port()));
}

TEST(SessionLimitsTest, OversizeMarkKeepsOneBytePastTheCapAndTheStatus) {
    HttpsTestServer server;
    SessionConfig config = trustingOrigin(server);
    config.maxResponseBytes = 1000;
    config.markOversize = true;
    const Session session(config, nullptr);

    struct Case {
        int status;
        std::size_t length;
        bool chunked;
        bool oversize;
        std::size_t kept;
    };
    // With a cap of 1000, a body of exactly 1000 bytes is whole and unmarked, while 1001 bytes are
    // kept in full yet marked. Of 50,000 bytes in chunks of 700, the 1001st falls inside the
    // second chunk, so the cut must not depend on chunk borders. The error statuses show that the
    // mark leaves the status alone.
    for (const Case& c : {Case{200, 1000, false, false, 1000}, Case{503, 1001, false, true, 1001},
                          Case{200, 50'000, true, true, 1001}, Case{429, 50'000, false, true, 1001}}) {
        HttpsReply reply = HttpsReply::withStatus(c.status, std::string(c.length, 'x'));
        server.enqueue(c.chunked ? reply.asChunks(700) : reply);
        const Response response = session.perform(Request{.url = server.url("/")});
        EXPECT_EQ(response.status, c.status) << c.length;
        EXPECT_EQ(response.oversize, c.oversize) << c.length;
        EXPECT_EQ(response.bytesReceived, c.kept) << c.length;
        EXPECT_EQ(response.body.size(), c.kept) << c.length;
    }
}

TEST(SessionLimitsTest, WithoutTheMarkAnOversizeBodyStaysAnError) {
    HttpsTestServer server;
    SessionConfig config = trustingOrigin(server);
    config.maxResponseBytes = 1000;
    const Session session(config, nullptr);
    // A chunked answer announces no length, so the excess shows only when the 1001st byte is
    // counted.
    server.enqueue(HttpsReply::withStatus(200, std::string(1001, 'x')).asChunks(100));

    EXPECT_EQ(failureCode(session, Request{.url = server.url("/")}), URLErrorCode::dataLengthExceedsMaximum);
}

TEST(SessionLimitsTest, RequestLimitsTakeThePlaceOfTheSessions) {
    HttpsTestServer server;
    const Session session(trustingOrigin(server), nullptr);

    // A drip that is never idle for long ends at the request's total limit.
    server.enqueue(HttpsReply::withStatus(200, std::string(200, 'x')).inPieces(1, 50ms));
    // 200 bytes sent singly, 50 ms apart, need about 10 s, and no gap comes near the idle limit of
    // 5 s. Only the request's 1.5 s can end this early; the lower bound leaves 100 ms for timer
    // slack.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureCode(session, Request{.url = server.url("/"), .totalTimeout = 1500ms}), URLErrorCode::timedOut);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 5s);

    // Silence after the request ends at the request's idle limit, well before the session's.
    server.enqueue(HttpsReply::withStatus(200, "late").afterDelay(8s));
    const auto idleStarted = std::chrono::steady_clock::now();
    EXPECT_EQ(failureCode(session, Request{.url = server.url("/"), .idleTimeout = 1s}), URLErrorCode::timedOut);
    // The session's own idle limit would take 5 s and the answer 8 s, so ending within 4 s points
    // to the request's 1 s.
    EXPECT_LT(std::chrono::steady_clock::now() - idleStarted, 4s);
}

TEST(SessionLimitsTest, TaskDelegateDecidesRedirectsAndHearsHowFarTheTransferGot) {
    HttpsTestServer server;
    server.enqueue(HttpsReply::redirect(302, server.url("/elsewhere"), "moved"));
    const Session session(trustingOrigin(server), nullptr);  // would follow on its own

    Observer answered;
    // The delegate passed here outranks the session's default of following, so the queued 302
    // comes back and /elsewhere is never requested.
    const Response response = session.perform(Request{.url = server.url("origin.velora.test", "/")}, answered);
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(answered.redirects, 1);
    EXPECT_EQ(server.requestCount(), 1u);
    ASSERT_EQ(answered.deliveries, 1);
    ASSERT_EQ(answered.metrics.transactions.size(), 1u);
    EXPECT_TRUE(answered.metrics.transactions[0].domainLookupEnd.has_value());
    EXPECT_TRUE(answered.metrics.transactions[0].connectStart.has_value());
    EXPECT_TRUE(answered.metrics.transactions[0].requestStart.has_value());
    EXPECT_GT(answered.metrics.countOfBytesSent, 0);

    // A name nobody resolves: the transfer fails before any connection, and the metrics say so.
    Observer unresolved;
    // The inner catch checks the code and rethrows, so that the outer macro can still check the
    // exception's type.
    EXPECT_THROW(
        {
            try {
                session.perform(Request{.url = "https://nowhere.invalid/"}, unresolved);
            } catch (const TransportError& error) {
                EXPECT_EQ(error.code(), URLErrorCode::cannotFindHost);
                throw;
            }
        },
        TransportError);
    ASSERT_EQ(unresolved.deliveries, 1);
    // The failed attempt still counts as a transaction, but one whose phases have no times.
    ASSERT_EQ(unresolved.metrics.transactions.size(), 1u);
    EXPECT_FALSE(unresolved.metrics.transactions[0].domainLookupEnd.has_value());
    EXPECT_FALSE(unresolved.metrics.transactions[0].connectStart.has_value());
    EXPECT_FALSE(unresolved.metrics.transactions[0].requestStart.has_value());
    EXPECT_EQ(unresolved.metrics.countOfBytesSent, 0);
}

}  // namespace
}  // namespace velora::http
