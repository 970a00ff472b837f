/*
 * Exercises whole transfers through Session against loopback HTTPS servers: what goes out on the
 * wire, how redirects are treated, where the size and time limits bite, and which URL error code
 * each kind of failure gives. A test sets up the server's replies first, then builds a session
 * that trusts the server's authority, performs the transfer and compares both the response and
 * what the server recorded. Most sessions refuse redirects through a delegate; those that are
 * meant to follow them are built without one. Failures are read through failureCode, which turns
 * the thrown error into a number to compare.
 */
#include "platform/http/Session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "testsupport/https/HttpsTestServer.h"

namespace velora::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpsReply;
using testing::HttpsTestServer;

// Returning nothing ends the transfer with the redirect answer as its result. It keeps no state,
// so sharing it between transfers is harmless.
class RefuseRedirects : public TaskDelegate {
public:
    std::optional<Request> willPerformHTTPRedirection(const Response&, const Request&) const override {
        return std::nullopt;
    }
};

// The limits are far below the defaults of a minute and a week, so a transfer that hangs fails its
// test within seconds. Tests of a single limit lower it further.
SessionConfig trusting(const HttpsTestServer& server) {
    SessionConfig config;
    config.requestIdleTimeout = 5s;
    config.resourceTimeout = 10s;
    config.testCertificateAuthorityFile = server.authorityFile();
    return config;
}

Session refusingSession(SessionConfig config) {
    return Session(std::move(config), std::make_shared<RefuseRedirects>());
}

// The URL error code of the transfer, which must fail.
long failureCode(const std::function<void()>& transfer) {
    // Only a TransportError is turned into a code; other exceptions reach the test framework.
    // Falling out of the try block means the transfer succeeded, which is recorded as a failure,
    // and the 0 returned then matches no expected code.
    try {
        transfer();
    } catch (const TransportError& error) {
        EXPECT_EQ(error.domain(), "NSURLErrorDomain");
        return error.code();
    }
    ADD_FAILURE() << "the transfer succeeded";
    return 0;
}

Request get(std::string url) {
    return Request{.url = std::move(url)};
}

TEST(SessionTest, PostSendsExactlyTheRequestAndReturnsTheAnswer) {
    HttpsTestServer server;
    server.enqueue(HttpsReply::json(201, R"({"report":"7"})").withHeader("X-Answer", "yes"));
    const Session session = refusingSession(trusting(server));

    const Response response =
        session.perform(Request{.url = server.url("/api/v2/logs?x=1"),
                                .method = "POST",
                                .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
                                .body = toBytes(R"({"log":"a\nb"})")});

    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(toString(response.body), R"({"report":"7"})");
    EXPECT_EQ(response.headers.value("x-answer"), "yes");
    ASSERT_EQ(server.requestCount(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v2/logs?x=1");
    // In the raw string, \n is a backslash and a letter, not a line break. The body must arrive
    // with those two characters untouched.
    EXPECT_EQ(request.body, R"({"log":"a\nb"})");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer t");
    // An Expect header would ask the server for an interim go-ahead before the body is sent, and
    // the caller did not put one in the request.
    EXPECT_FALSE(request.header("Expect").has_value());
}

TEST(SessionTest, PostWithoutContentTypeGetsNoneAddedByTheLibrary) {
    HttpsTestServer server;
    server.setDefaultReply(HttpsReply::withStatus(204));
    const Session session = refusingSession(trusting(server));

    EXPECT_EQ(session.perform(Request{.url = server.url("/"), .method = "POST", .body = toBytes("x")}).status, 204);
    // For a POST without a Content-Type, libcurl by default adds the one for URL-encoded forms,
    // which would mislabel the body.
    EXPECT_FALSE(server.requests().at(0).header("Content-Type").has_value());
}

TEST(SessionTest, CookiesAreNeitherStoredNorSent) {
    HttpsTestServer server;
    // Path=/ makes the cookie valid for /second too, so a client that stored it would send it
    // there and the last check would catch it.
    server.setDefaultReply(HttpsReply::withStatus(200).withHeader("Set-Cookie", "session=abc; Path=/"));
    const Session session = refusingSession(trusting(server));

    session.perform(get(server.url("/first")));
    session.perform(get(server.url("/second")));

    ASSERT_EQ(server.requestCount(), 2u);
    EXPECT_FALSE(server.requests()[1].header("Cookie").has_value());
}

// The five statuses differ in whether a followed POST would keep its method. Refusal must treat
// them alike: the body and Location of the redirect reach the caller, and the second server, there
// only to notice a stray request, sees none.
TEST(SessionTest, RefusedRedirectIsTheResultAndItsTargetSeesNoRequest) {
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        HttpsTestServer server;
        HttpsTestServer target;
        server.enqueue(HttpsReply::redirect(status, target.url("/elsewhere"), "moved"));
        const Session session = refusingSession(trusting(server));

        const Response response =
            session.perform(Request{.url = server.url("/"), .method = "POST", .body = toBytes("{}")});

        EXPECT_EQ(response.status, status);
        EXPECT_EQ(toString(response.body), "moved");
        EXPECT_EQ(response.headers.value("Location"), target.url("/elsewhere"));
        EXPECT_EQ(server.requestCount(), 1u);
        EXPECT_EQ(target.requestCount(), 0u);
    }
}

TEST(SessionTest, SessionWithoutDelegateFollowsRedirectsLikeThePlatform) {
    HttpsTestServer server;
    server.enqueue(HttpsReply::redirect(302, server.url("/next"), "moved"));
    server.enqueue(HttpsReply::withStatus(200, "arrived"));
    const Session session(trusting(server), nullptr);

    const Response response = session.perform(Request{.url = server.url("/"), .method = "POST", .body = toBytes("{}")});

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(toString(response.body), "arrived");
    ASSERT_EQ(server.requestCount(), 2u);
    // On a 302, a followed POST turns into a GET, as browsers and the platform do.
    EXPECT_EQ(server.requests()[1].method, "GET");
    EXPECT_EQ(server.requests()[1].target, "/next");
}

TEST(SessionTest, FollowedRedirectKeepsCredentialsOnlyOnTheSameOrigin) {
    HttpsTestServer server;
    HttpsTestServer other;
    // The chain runs from / to /same on the first server, then to /other on the second. A 307
    // leaves the request as it was, so a missing Authorization header at the end can only come
    // from the change of origin.
    server.enqueue(HttpsReply::redirect(307, server.url("/same")));
    server.enqueue(HttpsReply::redirect(307, other.url("/other")));
    other.setDefaultReply(HttpsReply::withStatus(200, "done"));
    // The authority file of the first server has to vouch for the second one as well, or the last
    // hop would end in a TLS error instead of a 200.
    const Session session(trusting(server), nullptr);

    EXPECT_EQ(session.perform(Request{.url = server.url("/"), .headers = {{"Authorization", "Bearer t"}}}).status, 200);

    ASSERT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(server.requests()[1].header("Authorization"), "Bearer t");
    ASSERT_EQ(other.requestCount(), 1u);
    EXPECT_FALSE(other.requests()[0].header("Authorization").has_value());
}

// A declared length can give an oversize body away as soon as the headers are in. Chunked answers
// and those ended by closing the connection announce none, so there the bytes must be counted as
// they arrive. The same cap has to hold in either case.
TEST(SessionTest, BodyCapHoldsWhileStreamingWhateverTheFraming) {
    struct Case {
        const char* name;
        HttpsReply reply;
        bool accepted;
    };
    // The cap below is 1000 bytes: this body fills it and must pass, and the next one is the
    // shortest that must fail.
    const std::string atCap(1000, 'a');
    const std::string overCap(1001, 'a');
    const Case cases[] = {
        {"exactly the cap", HttpsReply::withStatus(200, atCap), true},
        {"exactly the cap, chunked", HttpsReply::withStatus(200, atCap).asChunks(100), true},
        {"one byte over, declared length", HttpsReply::withStatus(200, overCap), false},
        {"one byte over, chunked", HttpsReply::withStatus(200, overCap).asChunks(100), false},
        {"one byte over, ended by close", HttpsReply::withStatus(200, overCap).withoutLength(), false},
        {"far over, length understated by the stream",
         HttpsReply::withStatus(200, std::string(1 << 20, 'b')).asChunks(4096), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer server;
        server.enqueue(c.reply);
        SessionConfig config = trusting(server);
        config.maxResponseBytes = 1000;
        const Session session = refusingSession(config);
        if (c.accepted) {
            EXPECT_EQ(session.perform(get(server.url())).body.size(), 1000u);
        } else {
            EXPECT_EQ(failureCode([&] { session.perform(get(server.url())); }), URLErrorCode::dataLengthExceedsMaximum);
        }
    }
}

TEST(SessionTest, ChunkedAndSlowButSteadyAnswersArriveWhole) {
    HttpsTestServer server;
    std::string body;
    // Ten pieces of 8 bytes and two of 9 make a body of 98 bytes, whose numbered parts would
    // reveal a lost or swapped chunk.
    for (int i = 0; i < 12; ++i) body += "piece-" + std::to_string(i) + ";";
    server.enqueue(HttpsReply::withStatus(200, body).asChunks(7));
    // Sent 10 bytes at a time, 98 bytes take at least ten pieces, so the gaps of 100 ms add up to
    // 900 ms or more. That exceeds the idle limit of 700 ms set below, which passes only if each
    // arrival restarts the idle clock.
    server.enqueue(HttpsReply::withStatus(200, body).asChunks(10).inPieces(10, 100ms));
    SessionConfig config = trusting(server);
    config.requestIdleTimeout = 700ms;
    const Session session = refusingSession(config);

    EXPECT_EQ(toString(session.perform(get(server.url())).body), body);
    // Longer in all than the idle limit, but never silent that long.
    EXPECT_EQ(toString(session.perform(get(server.url())).body), body);
}

TEST(SessionTest, SilenceLongerThanTheIdleLimitTimesOut) {
    // Silence is tried in both places it can occur: before the answer begins, and in the middle of
    // a body after 10 of its 100 bytes.
    const HttpsReply silences[] = {
        HttpsReply::withStatus(200, "late").afterDelay(5s),
        HttpsReply::withStatus(200, std::string(100, 'x')).stallingAfter(10),
    };
    for (const auto& silence : silences) {
        HttpsTestServer server;
        server.enqueue(silence);
        SessionConfig config = trusting(server);
        config.requestIdleTimeout = 300ms;
        const Session session = refusingSession(config);

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failureCode([&] { session.perform(get(server.url())); }), URLErrorCode::timedOut);
        // Three seconds is less than the reply's delay of 5 s and the whole-transfer limit of 10
        // s, so neither can have ended the transfer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
}

TEST(SessionTest, WholeTransferLimitEndsASteadyTrickle) {
    HttpsTestServer server;
    // One byte every 50 ms makes 100 bytes last about 5 s. The gaps stay far below the idle limit
    // of 1 s, which leaves the 600 ms limit to end the transfer, after some twelve bytes at most.
    server.enqueue(HttpsReply::withStatus(200, std::string(100, 'x')).inPieces(1, 50ms));
    SessionConfig config = trusting(server);
    config.requestIdleTimeout = 1s;
    config.resourceTimeout = 600ms;
    const Session session = refusingSession(config);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureCode([&] { session.perform(get(server.url())); }), URLErrorCode::timedOut);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound, with 50 ms of slack, rules out an early failure; the upper one rules out
    // that the trickle was allowed to finish.
    EXPECT_GE(elapsed, 550ms);
    EXPECT_LT(elapsed, 3s);
}

TEST(SessionTest, CancellationEndsAStalledTransfer) {
    HttpsTestServer server;
    // After one byte the server goes quiet, so the transfer is waiting when the stop request
    // comes. If the request went unheeded, the idle limit of 5 s would give timedOut instead.
    server.enqueue(HttpsReply::withStatus(200, std::string(100, 'x')).stallingAfter(1));
    const Session session = refusingSession(trusting(server));
    std::stop_source stop;
    // Declared after the stop source it refers to, the thread is destroyed first, and a jthread
    // joins on destruction, so the reference stays valid.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });

    EXPECT_EQ(failureCode([&] { session.perform(get(server.url()), stop.get_token()); }), URLErrorCode::cancelled);
}

// Finds a port that refuses connections. Binding to port 0 lets the system choose a free one,
// getsockname reads back which, and closing the socket gives it up without ever having listened.
// The result holds as long as nothing else binds that port.
int closedLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

TEST(SessionTest, TransfersWithoutAnAnswerFailWithTheirUrlErrorCode) {
    HttpsTestServer server;
    // A second, independent authority: its file is valid, but it did not sign the server's
    // certificate.
    const testing::TestCertificates otherAuthorityCertificates;
    server.setDefaultReply(HttpsReply::closeWithoutAnswer());

    // Without a file of its own, the session falls back to the system's store, which does not know
    // the test authority.
    SessionConfig systemTrust = trusting(server);
    systemTrust.testCertificateAuthorityFile.clear();
    SessionConfig otherAuthority = trusting(server);
    otherAuthority.testCertificateAuthorityFile = otherAuthorityCertificates.authorityFile();

    struct Case {
        const char* name;
        SessionConfig config;
        std::string url;
        long code;
    };
    // The cases fail at successive stages: name lookup, connection, certificate checks, the scheme
    // of the URL and, last, the answer itself. The host name case trusts the right authority and
    // reaches the same server as localhost, so only the name can be at fault.
    const Case cases[] = {
        {"host that does not resolve", trusting(server), "https://no-such-host.invalid/", URLErrorCode::cannotFindHost},
        {"refused connection", trusting(server), "https://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/",
         URLErrorCode::cannotConnectToHost},
        {"certificate of an unknown authority", systemTrust, server.url(),
         URLErrorCode::serverCertificateHasUnknownRoot},
        {"certificate of another authority", otherAuthority, server.url(),
         URLErrorCode::serverCertificateHasUnknownRoot},
        {"name the certificate does not cover", trusting(server),
         "https://localhost:" + std::to_string(server.port()) + "/", URLErrorCode::serverCertificateUntrusted},
        {"plain http", trusting(server), "http://127.0.0.1:" + std::to_string(server.port()) + "/",
         URLErrorCode::unsupportedURL},
        {"connection closed without an answer", trusting(server), server.url(), URLErrorCode::networkConnectionLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Session session = refusingSession(c.config);
        EXPECT_EQ(failureCode([&] { session.perform(get(c.url)); }), c.code);
    }
    // The server hangs up only once it has a request, which happens in the last case alone. The
    // TLS failures stop before a request is sent, so a higher count would mean that data went to a
    // peer that failed verification.
    EXPECT_EQ(server.requestCount(), 1u) << "only the trusted https request reaches the server";
}

TEST(SessionTest, ProxyEnvironmentVariablesAreIgnored) {
    HttpsTestServer server;
    server.setDefaultReply(HttpsReply::withStatus(200, "direct"));
    // Nothing listens on this port, so a transfer that went through the proxy would fail to
    // connect and never return "direct".
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(closedLoopbackPort());
    // libcurl reads its proxy from these variables, in lower and upper case, unless it is told
    // otherwise.
    setenv("https_proxy", deadProxy.c_str(), 1);
    setenv("HTTPS_PROXY", deadProxy.c_str(), 1);
    setenv("ALL_PROXY", deadProxy.c_str(), 1);
    const Session session = refusingSession(trusting(server));

    const auto body = toString(session.perform(get(server.url())).body);
    // The environment belongs to the whole process, so the variables are removed before the result
    // is judged and do not carry over into later tests.
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    unsetenv("ALL_PROXY");
    EXPECT_EQ(body, "direct");
}

}  // namespace
}  // namespace velora::http
