/*
 * Runs the login transfer against a local HTTPS server and a local DNS-over-HTTPS responder, and
 * calls the receive callback and the version check directly. In the fixture tests a reply is
 * queued or the resolver's behaviour set first, then a blocking post returns the result, and
 * finally the record and what both servers saw are compared. The login name is looked up through
 * the responder, and the server's own authority file is passed in so that certificate checks stay
 * on. Results are held in an owner that frees the body when its scope ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "VeloraClient/login-transfer/TesmoraLoginTransfer.h"
#include "VeloraClient/login-transfer/TesmoraLoginTransferInternals.h"
#include "testsupport/https/DohResponder.h"
#include "testsupport/https/HttpsTestServer.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using testing::DohResponder;
using testing::HttpsReply;
using testing::HttpsTestServer;

// Written out here instead of taken from TESMORA_LOGIN_BODY_LIMIT, so changing the macro alone
// makes the size tests fail.
constexpr std::size_t limit = 8'388'608;

// Owns one result, released exactly once.
struct Result {
    explicit Result(TesmoraLoginHTTPResponse response) : record(response) {}
    ~Result() { tesmora_login_free_response(record); }
    // A copy would hold the same body pointer and free it a second time. Returning a Result from
    // post still works, because the value is constructed directly in the caller's variable.
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    // Uses the recorded length, since the body has no terminator. A NULL body reads as an empty
    // string, so tests that care about the difference look at the record itself.
    std::string body() const {
        return record.body == nullptr ? std::string()
                                      : std::string(reinterpret_cast<const char*>(record.body), record.length);
    }

    TesmoraLoginHTTPResponse record;
};

class LoginTransferTest : public ::testing::Test {
protected:
    std::string loginURL() const { return login.url("login.velora.test", "/api/v2/login"); }

    // The total time-out comes before the connect time-out here, the reverse of the transfer's own
    // parameter order.
    Result post(const std::string& body, long timeoutMs = 10'000, long connectMs = 4'000) {
        return Result(tesmora_login_with_doh_trusting(loginURL().c_str(), resolver.url().c_str(),
                                                      reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                                                      connectMs, timeoutMs, login.authorityFile().c_str()));
    }

    // GoogleTest builds a new fixture for each test, so request counts, queued replies and
    // resolver settings do not carry over.
    HttpsTestServer login;
    DohResponder resolver;
};

TEST_F(LoginTransferTest, PostsTheExactBodyAsJsonToTheResolvedHost) {
    login.enqueue(HttpsReply::json(200, R"({"status":1})"));
    // The spaces around and inside the password would reveal any trimming or re-encoding on the
    // way.
    const std::string body = R"({"email":"a@b.c","passwd":" p w "})";

    const Result result = post(body);

    EXPECT_EQ(result.record.error, 0);
    EXPECT_EQ(result.record.status, 200);
    EXPECT_FALSE(result.record.resolution_failed);
    EXPECT_EQ(result.body(), R"({"status":1})");
    ASSERT_EQ(login.requestCount(), 1u);
    const auto request = login.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v2/login");
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Host"), "login.velora.test:" + std::to_string(login.port()));
    const auto queries = resolver.queries();
    // Looks for the A query anywhere in the list, as libcurl may also ask for other record types
    // and the order is not fixed.
    EXPECT_NE(std::find(queries.begin(), queries.end(), "login.velora.test/A"), queries.end());
}

// An HTTP error status is not a transfer error: error stays 0 and the caller judges the status.
// The redirect points back at the same server, so following it would add a fourth request to the
// count checked at the end.
TEST_F(LoginTransferTest, EveryStatusIsAnAnswerAndRedirectsAreNotFollowed) {
    struct Case {
        HttpsReply reply;
        long status;
        std::string body;
    };
    const Case cases[] = {
        {HttpsReply::redirect(302, login.url("login.velora.test", "/elsewhere"), "moved"), 302, "moved"},
        {HttpsReply::json(401, R"({"status":0,"code":"invalid_credentials"})"), 401,
         R"({"status":0,"code":"invalid_credentials"})"},
        {HttpsReply::withStatus(503, "busy"), 503, "busy"},
    };
    for (const Case& c : cases) {
        login.enqueue(c.reply);
        const Result result = post("{}");
        EXPECT_EQ(result.record.error, 0) << c.status;
        EXPECT_EQ(result.record.status, c.status);
        EXPECT_EQ(result.body(), c.body);
    }
    EXPECT_EQ(login.requestCount(), 3u);
}

TEST_F(LoginTransferTest, BodyIsCappedAtEightMebibytes) {
    login.enqueue(HttpsReply::withStatus(200, std::string(limit, 'a')).asChunks(100'000));
    {
        // The longer time-out leaves room for eight mebibytes on a slow machine.
        const Result result = post("{}", 30'000);
        EXPECT_EQ(result.record.error, 0);
        EXPECT_EQ(result.record.length, limit);
    }
    login.enqueue(HttpsReply::withStatus(200, std::string(limit + 1, 'a')).asChunks(100'000));
    {
        const Result result = post("{}", 30'000);
        // 23 is CURLE_WRITE_ERROR, raised when the callback refuses the chunk that would pass the
        // limit. That chunk is dropped whole, so the earlier ones remain as a partial body, and
        // the status had already arrived with the headers.
        EXPECT_EQ(result.record.error, 23);
        EXPECT_FALSE(result.record.resolution_failed);
        EXPECT_EQ(result.record.status, 200);
        EXPECT_LE(result.record.length, limit);
        EXPECT_GT(result.record.length, 0u);
    }
}

TEST_F(LoginTransferTest, AnswerWithoutBodyLeavesTheBodyNull) {
    login.enqueue(HttpsReply::withStatus(204));
    const Result result = post("{}");
    EXPECT_EQ(result.record.error, 0);
    EXPECT_EQ(result.record.status, 204);
    EXPECT_EQ(result.record.body, nullptr);
    EXPECT_EQ(result.record.length, 0u);
}

TEST_F(LoginTransferTest, EmptyBodyWithoutPointerIsAPostOfNothing) {
    login.enqueue(HttpsReply::json(200, "{}"));
    // Bypasses the helper, whose std::string would supply a non-null pointer even for an empty
    // body. Given NULL post fields, libcurl would read the body through its read callback instead.
    const Result result(tesmora_login_with_doh_trusting(loginURL().c_str(), resolver.url().c_str(), nullptr, 0, 4000,
                                                        10'000, login.authorityFile().c_str()));
    EXPECT_EQ(result.record.error, 0);
    ASSERT_EQ(login.requestCount(), 1u);
    EXPECT_EQ(login.requests()[0].method, "POST");
    EXPECT_EQ(login.requests()[0].header("Content-Length"), "0");
    EXPECT_EQ(login.requests()[0].body, "");
}

TEST_F(LoginTransferTest, ResolverFailuresAreResolutionFailures) {
    for (const auto behaviour : {DohResponder::Behaviour::nxdomain, DohResponder::Behaviour::servfail}) {
        resolver.setBehaviour(behaviour);
        const Result result = post("{}");
        // 6 is CURLE_COULDNT_RESOLVE_HOST. Both a name that does not exist and a resolver that
        // reports its own failure end this way, before the login server is contacted.
        EXPECT_EQ(result.record.error, 6);
        EXPECT_TRUE(result.record.resolution_failed);
        EXPECT_EQ(result.record.status, 0);
    }
    EXPECT_EQ(login.requestCount(), 0u);
}

TEST_F(LoginTransferTest, TimeOutBeforeResolvingIsAResolutionFailureAndAfterSendingIsNot) {
    resolver.setBehaviour(DohResponder::Behaviour::silent);
    {
        // The resolver never answers, so the 600 ms run out with no lookup time and no request
        // byte recorded. Error 28, CURLE_OPERATION_TIMEDOUT, then counts as a resolution failure.
        const Result result = post("{}", 600);
        EXPECT_EQ(result.record.error, 28);
        EXPECT_TRUE(result.record.resolution_failed);
    }
    resolver.setBehaviour(DohResponder::Behaviour::answer);
    // The 20 s delay far exceeds the 1 s time-out below, so the request has left but no answer
    // comes. The error is 28 again, and only the bytes already sent keep the flag false.
    login.enqueue(HttpsReply::withStatus(200, "late").afterDelay(20s));
    {
        const Result result = post("{}", 1'000);
        EXPECT_EQ(result.record.error, 28);
        EXPECT_FALSE(result.record.resolution_failed);
    }
    EXPECT_EQ(login.requestCount(), 1u);
}

TEST_F(LoginTransferTest, LyingResolverEndsInATransportFailure) {
    // Nothing listens there; the login host's certificate would not match anything that did.
    resolver.setAddress("login.velora.test", "127.0.0.2");
    const Result result = post("{}");
    EXPECT_NE(result.record.error, 0);
    // The resolver did give an address, a wrong one, so this must not look like a failed lookup.
    EXPECT_NE(result.record.error, 6);
    EXPECT_FALSE(result.record.resolution_failed);
    EXPECT_EQ(login.requestCount(), 0u);
}

TEST_F(LoginTransferTest, ProxyEnvironmentIsIgnored) {
    // libcurl's resolver sub-transfers read the environment on their own, so the resolver's
    // address is exempted; the login host is not, and only the transfer's options keep it direct.
    const char* names[] = {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    // Any use of this proxy address would keep the request from reaching the login server, so the
    // 200 below shows a direct connection.
    for (const char* name : names) setenv(name, "http://127.0.0.1:9", 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
    login.enqueue(HttpsReply::json(200, "{}"));
    const Result result = post("{}");
    // Cleared before the expectations, because the environment belongs to the whole process and
    // later tests would inherit it.
    for (const char* name : names) unsetenv(name);
    unsetenv("NO_PROXY");
    EXPECT_EQ(result.record.error, 0);
    EXPECT_EQ(result.record.status, 200);
    EXPECT_EQ(login.requestCount(), 1u);
}

TEST(LoginTransferReleaseTest, FreeAcceptsANullBodyAndAPartialOne) {
    tesmora_login_free_response(TesmoraLoginHTTPResponse{});
    TesmoraLoginHTTPResponse partial{};
    partial.body = static_cast<unsigned char*>(std::malloc(10));
    partial.length = 10;
    partial.error = 23;
    tesmora_login_free_response(partial);  // the sanitizer build reports a leak or a double free
}

TEST(LoginTransferReceiveTest, ChunksGrowTheBufferUpToTheLimitAndNoFurther) {
    TesmoraLoginHTTPResponse record{};
    TesmoraLoginReceiveState state{&record, 0};
    std::string chunk(10'000, 'z');

    EXPECT_EQ(tesmora_login_receive_body(chunk.data(), 1, 10'000, &state), 10'000u);
    EXPECT_EQ(state.capacity, 16'384u);
    // Size and count are swapped compared with the first call; only their product matters.
    EXPECT_EQ(tesmora_login_receive_body(chunk.data(), 10'000, 1, &state), 10'000u);
    EXPECT_EQ(state.capacity, 32'768u);  // doubled
    EXPECT_EQ(record.length, 20'000u);
    // An empty chunk takes nothing and changes nothing.
    EXPECT_EQ(tesmora_login_receive_body(chunk.data(), 0, 5, &state), 0u);
    EXPECT_EQ(tesmora_login_receive_body(chunk.data(), 5, 0, &state), 0u);
    EXPECT_EQ(record.length, 20'000u);
    // A size whose product would wrap around is refused before multiplying.
    EXPECT_EQ(tesmora_login_receive_body(chunk.data(), SIZE_MAX / 2 + 1, 2, &state), 0u);
    // On 64 bits the product would wrap to 0 and pass for an empty chunk. The division allows 0
    // items of that size, and 2 is more than 0.
    EXPECT_EQ(record.length, 20'000u);

    // Fill to exactly the limit, then one byte more is refused.
    std::string rest(limit - record.length, 'y');
    // Doubling 32,768 gives only 65,536, so the capacity jumps straight to the 8,388,608 bytes
    // needed.
    EXPECT_EQ(tesmora_login_receive_body(rest.data(), 1, rest.size(), &state), rest.size());
    EXPECT_EQ(record.length, limit);
    EXPECT_EQ(state.capacity, limit);
    EXPECT_EQ(tesmora_login_receive_body(chunk.data(), 1, 1, &state), 0u);
    EXPECT_EQ(record.length, limit);
    // The first and last bytes show that growing kept the early chunks and that the final one
    // landed right at the end.
    EXPECT_EQ(record.body[0], 'z');
    EXPECT_EQ(record.body[limit - 1], 'y');
    tesmora_login_free_response(record);
}

TEST(LoginTransferReceiveTest, ResolverVerificationNeedsVersion7_76) {
    // One below 7.76.0, the boundary itself, and a later version, 7.88.1.
    EXPECT_FALSE(tesmora_login_sets_doh_verification(0x074bff));
    EXPECT_TRUE(tesmora_login_sets_doh_verification(0x074c00));
    EXPECT_TRUE(tesmora_login_sets_doh_verification(0x075801));
}

}  // namespace
}  // namespace velora
