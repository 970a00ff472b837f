#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "VeloraClient/account/LoginDNSFallback.h"
#include "VeloraClient/account/LoginDNSMetrics.h"
#include "VeloraClient/account/VeloraError.h"
#include "VeloraClient/account/tests/AccountTestSupport.h"
#include "platform/http/TransportError.h"
#include "runtime/CancellationError.h"
#include "testsupport/Eventually.h"
#include "testsupport/https/DohResponder.h"
#include "testsupport/https/HttpsTestServer.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using http::TransportError;
using http::URLErrorCode::cannotFindHost;
using http::URLErrorCode::dnsLookupFailed;
using http::URLErrorCode::timedOut;
using LoginDNSFallback::TransferError;
using testing::RecordedEvents;

http::Request loginRequest(std::string url = "https://login.velora.test/api/v2/login") {
    return http::Request{.url = std::move(url), .method = "POST", .body = toBytes("{}"), .idleTimeout = 10s};
}

DNSBackupEndpoint backup(std::string_view host, std::int64_t port = 443) {
    return *DNSBackupEndpoint::make(host, port, "/dns-query");
}

TEST(LoginDNSFallbackRulesTest, AcceptsOnlyAnHttpsPostToAHostName) {
    struct Case {
        std::string url;
        std::string method;
        bool accepted;
    };
    const Case cases[] = {
        {"https://login.velora.test/api/v2/login", "POST", true},
        {"HTTPS://login.velora.test/api/v2/login", "POST", true},
        {"https://127.0.0.1/api/v2/login", "POST", false},
        {"https://[::1]:8443/api/v2/login", "POST", false},
        {"http://login.velora.test/api/v2/login", "POST", false},
        {"https://login.velora.test/api/v2/login", "GET", false},
        {"https://login.velora.test/api/v2/login", "", false},
        {"https://user@login.velora.test/", "POST", false},
        {"https://user:secret@login.velora.test/", "POST", false},
        {"https://[]/", "POST", false},
        {"", "POST", false},
    };
    for (const Case& c : cases) {
        http::Request request = loginRequest(c.url);
        request.method = c.method;
        EXPECT_EQ(LoginDNSFallback::accepts(request), c.accepted) << c.url << " " << c.method;
    }
    http::Request empty = loginRequest();
    empty.body.clear();
    EXPECT_TRUE(LoginDNSFallback::accepts(empty));
}

TEST(LoginDNSFallbackRulesTest, RetriesAfterLookupFailuresAndEarlyTimeOuts) {
    struct Case {
        std::string domain;
        long code;
        bool flag;
        bool retry;
    };
    const std::string url = TransportError::urlErrorDomain;
    const Case cases[] = {
        {url, cannotFindHost, false, true},  {url, cannotFindHost, true, true},
        {url, dnsLookupFailed, false, true}, {url, timedOut, true, true},
        {url, timedOut, false, false},       {url, -1004, true, false},
        {url, -1200, true, false},           {"OtherDomain", cannotFindHost, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LoginDNSFallback::shouldRetry(TransportError(c.domain, c.code, "x"), c.flag), c.retry)
            << c.domain << " " << c.code << " " << c.flag;
    }
    EXPECT_FALSE(LoginDNSFallback::shouldRetry(VeloraError(VeloraError::invalidResponse), true));
}

TEST(LoginDNSMetricsTest, FlagSaysWhetherTheTransferEndedBeforeAnyConnection) {
    using Transaction = http::TaskMetrics::Transaction;
    struct Case {
        const char* what;
        http::TaskMetrics metrics;
        bool before;
    };
    const Case cases[] = {
        {"nothing happened", {0, {}}, true},
        {"lookup never ended", {0, {Transaction{}}}, true},
        {"lookup ended", {0, {Transaction{.domainLookupEnd = 3ms}}}, false},
        {"connecting", {0, {Transaction{.connectStart = 3ms}}}, false},
        {"request started", {0, {Transaction{.requestStart = 3ms}}}, false},
        {"reused connection", {0, {Transaction{.reusedConnection = true}}}, false},
        {"bytes sent", {12, {Transaction{}}}, false},
    };
    for (const Case& c : cases) {
        const LoginDNSMetrics metrics;
        EXPECT_FALSE(metrics.timedOutBeforeConnection()) << "before delivery";
        metrics.didFinishCollecting(c.metrics);
        EXPECT_EQ(metrics.timedOutBeforeConnection(), c.before) << c.what;
        EXPECT_FALSE(metrics.willPerformHTTPRedirection({}, {}).has_value());
    }
}

// A scripted stand-in for the libcurl attempt, on a virtual uptime.
class ScriptedFallback : public ::testing::Test {
protected:
    using Step = std::function<http::Response(long timeoutMs)>;

    LoginDNSFallback::Environment environment() {
        return LoginDNSFallback::Environment{
            .transfer =
                [this](const std::string& url, const Bytes& body, const std::string& resolver, long timeoutMs,
                       std::stop_token) {
                    if (++running > 1) overlapped = true;
                    Step step;
                    {
                        std::lock_guard lock(mutex);
                        calls.push_back({url, toString(body), resolver, timeoutMs});
                        step = steps.at(calls.size() - 1);
                    }
                    struct Leave {
                        std::atomic<int>& count;
                        ~Leave() { --count; }
                    } leave{running};
                    return step(timeoutMs);
                },
            .uptime = [this] { return Duration(uptimeNs.load()); },
            .record = events.recorder(),
        };
    }

    testing::Outcome<http::Response> load(std::vector<DNSBackupEndpoint> backups,
                                          http::Request request = loginRequest()) {
        return testing::run(executor, LoginDNSFallback::load(std::move(request), std::move(backups), environment()));
    }

    static Step answer(long status, std::string body) {
        return [status, body](long) {
            http::Response response;
            response.status = status;
            response.body = toBytes(body);
            return response;
        };
    }
    static Step fail(int code, bool resolution) {
        return [code, resolution](long) -> http::Response { throw TransferError(code, resolution); };
    }

    struct Call {
        std::string url;
        std::string body;
        std::string resolver;
        long timeoutMs;
    };

    ManualExecutor executor;
    RecordedEvents events;
    std::mutex mutex;
    std::vector<Step> steps;
    std::vector<Call> calls;
    std::atomic<long long> uptimeNs{std::chrono::duration_cast<std::chrono::nanoseconds>(1000s).count()};
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
};

TEST_F(ScriptedFallback, ResolutionFailureMovesOnToTheNextResolver) {
    steps = {fail(6, true), answer(200, R"({"status":1})")};

    const auto outcome = load({backup("192.0.2.53"), backup("192.0.2.54", 8443)});

    ASSERT_TRUE(outcome.value) << "failed";
    EXPECT_EQ(outcome.value->status, 200);
    EXPECT_EQ(toString(outcome.value->body), R"({"status":1})");
    EXPECT_TRUE(outcome.value->headers.empty());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].resolver, "https://192.0.2.53:443/dns-query");
    EXPECT_EQ(calls[1].resolver, "https://192.0.2.54:8443/dns-query");
    EXPECT_EQ(calls[1].url, "https://login.velora.test/api/v2/login");
    EXPECT_EQ(calls[1].body, "{}");
    EXPECT_EQ(events.names(),
              (std::vector<std::string>{"login.dnsBackupAttempt", "login.dnsBackupFailed", "login.dnsBackupAttempt"}));
    const auto failed = events.named("login.dnsBackupFailed").at(0).fields;
    EXPECT_EQ(failed, (DiagnosticLog::Fields{{"code", "6"}, {"resolver", "192***2.53:443"}, {"stage", "dns"}}));
    EXPECT_FALSE(overlapped);
}

TEST_F(ScriptedFallback, TransportFailureEndsTheFallbackAtOnce) {
    steps = {fail(35, false), answer(200, "{}")};

    const auto outcome = load({backup("192.0.2.53"), backup("192.0.2.54")});

    const auto error = testing::errorOf<TransferError>(outcome);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 35);
    EXPECT_STREQ(error->what(), "Login DoH transfer failed (libcurl 35).");
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(events.named("login.dnsBackupFailed").at(0).fields.at("stage"), "transport");
}

TEST_F(ScriptedFallback, LastResolutionFailureIsTheErrorWhenEveryResolverFails) {
    steps = {fail(6, true), fail(28, true)};

    const auto outcome = load({backup("192.0.2.53"), backup("192.0.2.54")});

    const auto error = testing::errorOf<TransferError>(outcome);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 28);
    EXPECT_TRUE(error->resolutionFailed());
    EXPECT_EQ(events.named("login.dnsBackupFailed").size(), 2u);
}

TEST_F(ScriptedFallback, OneBudgetForTheWholeFallback) {
    // The first attempt uses 9.5 s of the request's 10 s; the second gets what is left.
    steps = {[this](long) -> http::Response {
                 uptimeNs += std::chrono::duration_cast<std::chrono::nanoseconds>(9500ms).count();
                 throw TransferError(28, true);
             },
             answer(200, "{}"), answer(200, "{}")};

    const auto outcome = load({backup("192.0.2.53"), backup("192.0.2.54"), backup("192.0.2.55")});

    ASSERT_TRUE(outcome.value);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].timeoutMs, 10'000);
    EXPECT_EQ(calls[1].timeoutMs, 500);

    // A budget spent before an attempt ends the loop with the last resolution failure.
    calls.clear();
    events.clear();
    steps = {[this](long) -> http::Response {
        uptimeNs += std::chrono::duration_cast<std::chrono::nanoseconds>(10s).count();
        throw TransferError(6, true);
    }};
    const auto spent = load({backup("192.0.2.53"), backup("192.0.2.54")});
    EXPECT_EQ(testing::errorOf<TransferError>(spent)->code(), 6);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ScriptedFallback, NothingToTryIsALookupFailureWithoutEvents) {
    const auto empty = load({});
    EXPECT_EQ(testing::errorOf<TransportError>(empty)->code(), dnsLookupFailed);

    http::Request noTime = loginRequest();
    noTime.idleTimeout = 0s;
    const auto spent = load({backup("192.0.2.53")}, noTime);
    EXPECT_EQ(testing::errorOf<TransportError>(spent)->code(), dnsLookupFailed);

    const auto refused = load({backup("192.0.2.53")}, loginRequest("https://127.0.0.1/api/v2/login"));
    EXPECT_EQ(testing::errorOf<TransportError>(refused)->code(), http::URLErrorCode::unsupportedURL);

    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(events.all().empty());
}

TEST_F(ScriptedFallback, AnswerWithoutHttpStatusEndsWithInvalidResponse) {
    steps = {[](long) -> http::Response { throw VeloraError(VeloraError::invalidResponse); }, answer(200, "{}")};

    const auto outcome = load({backup("192.0.2.53"), backup("192.0.2.54")});

    EXPECT_EQ(testing::errorOf<VeloraError>(outcome), VeloraError(VeloraError::invalidResponse));
    EXPECT_EQ(events.names(), std::vector<std::string>{"login.dnsBackupAttempt"});
}

TEST_F(ScriptedFallback, Ipv6ResolverIsWrittenInBracketsAndMasked) {
    steps = {answer(503, "busy")};

    const auto outcome = load({backup("2001:db8::53")});

    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->status, 503);  // the status is the caller's to judge
    EXPECT_EQ(calls.at(0).resolver, "https://[2001:db8::53]:443/dns-query");
    EXPECT_EQ(events.all().at(0).fields.at("resolver"), "[200*****::53]:443");
}

TEST_F(ScriptedFallback, CancellationIsNoticedBeforeAndAfterEachAttempt) {
    // Cancelled before it starts: nothing is tried.
    {
        testing::Outcome<http::Response> outcome;
        TaskHandle handle = testing::start(
            executor, LoginDNSFallback::load(loginRequest(), {backup("192.0.2.53")}, environment()), outcome);
        handle.cancel();
        ASSERT_TRUE(executor.runUntil([&] { return outcome.finished; }, 10s));
        EXPECT_TRUE(testing::errorOf<CancellationError>(outcome));
        EXPECT_TRUE(calls.empty());
    }
    // Cancelled while an attempt runs: the attempt ends, its failure is neither recorded nor acted on.
    TaskHandle running;
    steps = {[&running](long) -> http::Response {
                 running.cancel();
                 throw TransferError(6, true);
             },
             answer(200, "{}")};
    testing::Outcome<http::Response> outcome;
    running = testing::start(
        executor, LoginDNSFallback::load(loginRequest(), {backup("192.0.2.53"), backup("192.0.2.54")}, environment()),
        outcome);
    ASSERT_TRUE(executor.runUntil([&] { return outcome.finished; }, 10s));
    EXPECT_TRUE(testing::errorOf<CancellationError>(outcome));
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(events.names(), std::vector<std::string>{"login.dnsBackupAttempt"});
}

// The real libcurl attempt against loopback resolvers and a login server.
class RealFallback : public ::testing::Test {
protected:
    testing::Outcome<http::Response> load(std::vector<DNSBackupEndpoint> backups, std::chrono::seconds budget = 10s) {
        LoginDNSFallback::Environment environment = LoginDNSFallback::Environment::standard();
        environment.transfer = LoginDNSFallback::libcurlTransfer(login.authorityFile());
        environment.record = events.recorder();
        http::Request request = loginRequest(login.url("login.velora.test", "/api/v2/login"));
        request.idleTimeout = budget;
        return testing::run(executor, LoginDNSFallback::load(request, std::move(backups), environment));
    }
    DNSBackupEndpoint backupOf(const testing::DohResponder& resolver) { return backup("127.0.0.1", resolver.port()); }

    ManualExecutor executor;
    RecordedEvents events;
    ::velora::testing::HttpsTestServer login;
    testing::DohResponder first;
    testing::DohResponder second;
};

TEST_F(RealFallback, RefusingResolverIsSkippedAndEveryStatusComesBack) {
    first.setBehaviour(testing::DohResponder::Behaviour::nxdomain);
    login.enqueue(testing::HttpsReply::redirect(302, "https://elsewhere.velora.test/", "moved"));

    const auto outcome = load({backupOf(first), backupOf(second)});

    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->status, 302);
    EXPECT_EQ(toString(outcome.value->body), "moved");
    EXPECT_EQ(login.requestCount(), 1u);
    EXPECT_EQ(events.named("login.dnsBackupFailed").at(0).fields.at("code"), "6");
    EXPECT_EQ(events.named("login.dnsBackupFailed").at(0).fields.at("stage"), "dns");
}

TEST_F(RealFallback, LyingResolverEndsTheFallback) {
    first.setAddress("login.velora.test", "127.0.0.2");
    login.enqueue(testing::HttpsReply::json(200, "{}"));

    const auto outcome = load({backupOf(first), backupOf(second)});

    const auto error = testing::errorOf<TransferError>(outcome);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->resolutionFailed());
    EXPECT_TRUE(second.queries().empty());
    EXPECT_EQ(login.requestCount(), 0u);
}

TEST_F(RealFallback, SilentResolversCannotOutlastTheBudget) {
    first.setBehaviour(testing::DohResponder::Behaviour::silent);
    second.setBehaviour(testing::DohResponder::Behaviour::silent);

    const auto started = std::chrono::steady_clock::now();
    const auto outcome = load({backupOf(first), backupOf(second)}, 2s);
    const auto took = std::chrono::steady_clock::now() - started;

    const auto error = testing::errorOf<TransferError>(outcome);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 28);
    EXPECT_TRUE(error->resolutionFailed());
    EXPECT_LT(took, 4s);
    EXPECT_GE(took, 1900ms);
}

TEST_F(RealFallback, CancellingStopsTheRunningAttempt) {
    // The login server holds the request far past the wait below.
    login.enqueue(testing::HttpsReply::json(200, "{}").afterDelay(300s));
    LoginDNSFallback::Environment environment = LoginDNSFallback::Environment::standard();
    environment.transfer = LoginDNSFallback::libcurlTransfer(login.authorityFile());
    environment.record = events.recorder();
    http::Request request = loginRequest(login.url("login.velora.test", "/api/v2/login"));
    request.idleTimeout = 120s;
    testing::Outcome<http::Response> outcome;
    const TaskHandle handle = testing::start(
        executor, LoginDNSFallback::load(request, {backupOf(first), backupOf(second)}, environment), outcome);
    ASSERT_TRUE(testing::eventuallyOn(
        executor, [&] { return login.requestCount() > 0; }, 10s));
    handle.cancel();

    // Long before the attempt's own time-out.
    ASSERT_TRUE(executor.runUntil([&] { return outcome.finished; }, 10s));
    EXPECT_TRUE(testing::errorOf<CancellationError>(outcome));
    EXPECT_TRUE(second.queries().empty());
    EXPECT_TRUE(events.named("login.dnsBackupFailed").empty());
}

}  // namespace
}  // namespace velora
