/*
 * Runs sign-ins, refreshes, restores and cancellations of a VeloraService against local TLS
 * servers, then checks what it publishes, what the servers were asked and which events were
 * recorded. A test registers a subscription document, queues a login reply carrying its sealed
 * address, builds a service whose session maps the test names to those servers, and drives the
 * task on a manual executor. Queued login replies are used up in order, so they must be queued in
 * the order the sign-in will ask for them. Servers, documents and events last for a whole test, so
 * tests that loop over cases usually build a new service per case and clear the events or count
 * from a baseline.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "VeloraClient/account/LoginDNSFallback.h"
#include "VeloraClient/account/VeloraService.h"
#include "VeloraClient/account/tests/AccountTestSupport.h"
#include "VeloraClient/account/tests/ServiceDevice.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Random.h"
#include "runtime/CancellationError.h"
#include "runtime/TaskHandle.h"
#include "testsupport/Eventually.h"
#include "testsupport/https/DohResponder.h"
#include "testsupport/https/HttpsTestServer.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using ::velora::testing::DohResponder;
using ::velora::testing::HttpsReply;
using ::velora::testing::HttpsTestServer;
using ::velora::testing::RecordedEvents;

// The outer and inner spaces matter: the login body must carry them unchanged, although the e-mail
// beside it is trimmed.
constexpr const char* password = " Secr3t pass ";
// Goes into the replies built by accepted(), so that the secrets test can search the recorded
// events and messages for it.
constexpr const char* ownerToken = "TokenTokenTokenTokenTokenTokenTokenTokenTokenTokenTokenToken1234";

// Builds one link per line, each ended by a newline, so texts can be joined or cut at line ends; a
// count of 0 gives an empty text. The part after # repeats the host's first label, which lets the
// outboundServer stub pick out n1 and n2 by name.
std::string nodeLines(int count, std::string_view prefix = "n") {
    std::string text;
    for (int i = 0; i < count; ++i) {
        // The single digit from i % 10 completes the last group of the id to twelve characters.
        // From the eleventh link on the ids repeat, while host and name stay distinct.
        text += "vless://0b4a1c5e-8c1d-4c5a-9f61-2a7a1d9c2b7" + std::to_string(i % 10) + "@" + std::string(prefix) +
                std::to_string(i) + ".nodes.example:443?security=tls&type=tcp#" + std::string(prefix) +
                std::to_string(i) + "\n";
    }
    return text;
}

// Loopback login origins, a subscription server and a DoH resolver, with a service that reaches
// them under their names.
class AccountServiceTest : public ::testing::Test {
protected:
    // The 32 random bytes are an AES-256 key shared by serve(), which seals addresses, and by the
    // service's EnlinkDecoder, which opens them. The handler looks a path up when the request
    // arrives, so a document may be registered or replaced after the server has started; an
    // unknown path gets 404.
    AccountServiceTest() : key(crypto::randomBytes(32)) {
        subscriptions.setHandler([this](const ::velora::testing::RecordedRequest& request) {
            std::lock_guard lock(mutex);
            const auto found = documents.find(request.target);
            return found == documents.end() ? HttpsReply::withStatus(404) : found->second;
        });
    }

    // The result ends in a slash, and loginBaseURL() is compared with that whole text.
    std::string origin(const HttpsTestServer& server, std::string_view host) const { return server.url(host, "/"); }

    // The domain configuration: the given origins, in order, and the resolver as the only backup.
    DomainConfiguration configuration(const std::vector<std::string>& origins) const {
        std::string list;
        // Quotes the addresses and puts a comma before all but the first: a and b become "a","b",
        // and an empty list stays empty. Nothing is escaped, so an address must not contain a
        // quote or backslash.
        for (const auto& url : origins) list += (list.empty() ? "" : ",") + ("\"" + url + "\"");
        // The jU address is the one a fresh service gives as its renewal destination. The
        // resolver's port is known only at run time, so the text is built for each call.
        const std::string text =
            "{\"oU\":[" + list + "],\"sU\":\"https://shop.velora.test\",\"jU\":\"https://www.velora.test\"," +
            "\"dnsBackup\":[\"https://127.0.0.1:" + std::to_string(resolver.port()) + "/dns-query\"]}";
        return DomainConfiguration::decode(toBytes(text));
    }

    // Builds a service on the production session settings with two changes: the test authority is
    // trusted, and three names lead to the local servers. login3.velora.test is deliberately not
    // among them, which is what the DNS fallback tests depend on. The callbacks capture the
    // fixture, so the service must not outlive the test.
    std::shared_ptr<VeloraService> service(std::vector<std::string> origins, bool withFallback = false,
                                           VeloraService::RequestLimits limits = {}) {
        http::SessionConfig config = VeloraService::sessionConfiguration();
        // The session takes a single authority file, so login1's has to vouch for login2 and the
        // subscription server as well.
        config.testCertificateAuthorityFile = login1.authorityFile();
        config.testResolveOverrides = {login1.resolveOverride("login1.velora.test"),
                                       login2.resolveOverride("login2.velora.test"),
                                       subscriptions.resolveOverride("sub.velora.test")};
        // Designated initializers have to follow the order in which the members are declared.
        // loginDNSFallback is left unset here and filled in below only on request, so that tests
        // can compare a service with and without it.
        VeloraService::Dependencies dependencies{
            .deviceProvider = [] { return testing::serviceDevice(); },
            .session = VeloraService::makeSession(config),
            .enlinkDecoder = EnlinkDecoder(crypto::base64Encode(key)),
            .domainProvider = [this, origins] { return configuration(origins); },
            .record = events.recorder(),
            .outboundServer = [](const VeloraNode& node) -> std::optional<VeloraService::OutboundSummary> {
                // Makes three nodes show three outcomes in the nodes.parsed event: n0 is
                // summarised, n1 throws and is missing from the server list though it still counts
                // as a node, and n2 is reported with dropped plugin options.
                if (node.name == "n1") throw std::runtime_error("unsupported");
                return VeloraService::OutboundSummary(node.name + ".nodes.example", node.name == "n2");
            },
            .limits = limits,
        };
        if (withFallback) {
            // Runs the real fallback with its standard environment, replacing just two parts: the
            // transfer, which must trust the test authority, and the recorder, so that the
            // fallback's events land in the same list as the service's.
            dependencies.loginDNSFallback = [this](http::Request request, std::vector<DNSBackupEndpoint> backups) {
                LoginDNSFallback::Environment environment = LoginDNSFallback::Environment::standard();
                environment.transfer = LoginDNSFallback::libcurlTransfer(login1.authorityFile());
                environment.record = events.recorder();
                return LoginDNSFallback::load(std::move(request), std::move(backups), std::move(environment));
            };
        }
        return VeloraService::make(std::move(dependencies));
    }

    // A subscription address served with `reply`, sealed as the account's Enlink.
    std::string serve(const std::string& path, HttpsReply reply) {
        // Needed because the subscription server's handler reads the map on its own thread while a
        // test may be adding documents.
        std::lock_guard lock(mutex);
        // Replaces an earlier reply under the same path. Two downloads that should answer
        // differently within one sign-in therefore need two paths.
        documents[path] = std::move(reply);
        return "v1." +
               crypto::base64Encode(crypto::aesGcmSeal(key, toBytes(subscriptions.url("sub.velora.test", path))));
    }

    // Builds the JSON of a successful login by hand, without escaping, so names must be plain
    // text. A name of nullopt leaves the field out altogether, which the account comparison treats
    // differently from a different name; level 0 stands for an account without a plan.
    static std::string accepted(const std::string& enlink, std::optional<std::string> name = "alice", int level = 1) {
        std::string reply = R"({"status":1,"level":)" + std::to_string(level) + R"(,"token":")" + ownerToken +
                            R"(","Enlink":")" + enlink + "\"";
        if (name) reply += R"(,"name":")" + *name + "\"";
        return reply + "}";
    }

    bool login(VeloraService& target, std::string email = "  Alice@Example.COM\n", int* authenticated = nullptr) {
        auto outcome = testing::run(executor, target.login(email, password, [authenticated](const Bytes&) {
            if (authenticated) ++*authenticated;
        }));
        // A refused or failed sign-in has to come back as false, not as an exception. EXPECT is
        // used because googletest's ASSERT macros return without a value and so do not compile in
        // a function returning bool.
        EXPECT_FALSE(outcome.error);
        return outcome.value.value_or(false);
    }

    // Lets a test decide when the service's jobs run, down to one job at a time, which makes
    // cancellation points repeatable.
    ManualExecutor executor;
    // Shared by the services of one test, so a count covers all of them unless the test clears it
    // in between.
    RecordedEvents events;
    // The servers' threads read these until the servers stop, so they are declared first.
    Bytes key;
    // Guards documents, which the test's thread writes and the subscription server's thread reads.
    std::mutex mutex;
    std::map<std::string, HttpsReply> documents;
    HttpsTestServer login1;
    HttpsTestServer login2;
    HttpsTestServer subscriptions;
    DohResponder resolver;
};

TEST_F(AccountServiceTest, FreshServiceHasNothingAndRenewsOnTheWebsite) {
    const auto fresh = service({origin(login1, "login1.velora.test")});
    EXPECT_FALSE(fresh->account());
    EXPECT_TRUE(fresh->nodes().empty());
    EXPECT_FALSE(fresh->selectedNodeID());
    EXPECT_FALSE(fresh->busy());
    EXPECT_EQ(fresh->message(), "");
    EXPECT_FALSE(fresh->renewalURL());
    // Without an account there is no renewal address of its own, so the destination falls back to
    // the configured website.
    EXPECT_EQ(fresh->renewalDestination(),
              (RenewalDestination{RenewalDestination::website, "https://www.velora.test"}));
}

TEST_F(AccountServiceTest, SignInWalksTheHttpsOriginsInOrderAndPublishesTheNodes) {
    // The http origin never sees the credentials; the first https origin is busy three times.
    const std::string plain = "http://login0.velora.test:" + std::to_string(login1.port());
    // Three is the number of attempts an origin gets. One 503 fewer and login1 would be asked a
    // third time with nothing queued for it, instead of the walk moving on to login2.
    for (int i = 0; i < 3; ++i) login1.enqueue(HttpsReply::withStatus(503, "busy"));
    login2.enqueue(HttpsReply::json(200, accepted(serve("/s/1", HttpsReply::withStatus(200, nodeLines(3))))));
    const auto signedIn = service({plain, origin(login1, "login1.velora.test"), origin(login2, "login2.velora.test")});

    EXPECT_TRUE(login(*signedIn));

    EXPECT_EQ(signedIn->nodes().size(), 3u);
    EXPECT_EQ(signedIn->selectedNodeID(), signedIn->nodes().front().id);
    EXPECT_EQ(signedIn->nodeUpdateOutcome(), NodeUpdateOutcome::updated);
    // The origin that accepted the sign-in is remembered, not the first one in the configuration.
    EXPECT_EQ(signedIn->loginBaseURL(), origin(login2, "login2.velora.test"));
    EXPECT_TRUE(signedIn->lastLoginSucceeded());
    EXPECT_FALSE(signedIn->busy());
    EXPECT_EQ(signedIn->account()->name, "alice");
    EXPECT_EQ(login1.requestCount(), 3u);
    const auto request = login2.requests().at(0);
    EXPECT_EQ(request.target, "/api/v2/login");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The e-mail was passed with spaces, capitals and a newline and arrives trimmed and in lower
    // case. The password check below includes the quotes, so a trimmed password would fail it.
    EXPECT_NE(request.body.find("\"alice@example.com\""), std::string::npos);
    EXPECT_NE(request.body.find(std::string("\"") + password + "\""), std::string::npos);

    const auto skipped = events.named("login.originSkipped");
    ASSERT_EQ(skipped.size(), 1u);
    // Entries are numbered from 1 by their place in the configuration, and a skipped one keeps its
    // number. That is why login2, the second https origin, appears as entry 3 further down.
    EXPECT_EQ(skipped[0].fields.at("entry"), "1");
    // Each of login1's three failures records a retry, including the last, after which the next
    // origin follows.
    EXPECT_EQ(events.named("login.retry").size(), 3u);
    const auto attempts = events.named("login.attempt");
    // Three attempts at login1 and one at login2. The assertion stops the test here if there are
    // fewer, since index 3 is read next.
    ASSERT_EQ(attempts.size(), 4u);
    EXPECT_EQ(attempts[3].fields.at("entry"), "3");
    EXPECT_EQ(attempts[3].fields.at("attempt"), "1");
    const auto parsed = events.named("nodes.parsed");
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].fields.at("count"), "3");
    // Host names are masked between the first three and the last four characters: n0.nodes.example
    // has 16, so nine become stars. n1 is absent because its summary threw.
    EXPECT_EQ(parsed[0].fields.at("servers"), "n0.*********mple, n2.*********mple");
    EXPECT_EQ(parsed[0].fields.at("droppedPluginOptions"), "1") << "n2 connects without some plugin options";
}

TEST_F(AccountServiceTest, CredentialRejectionEndsTheWalkWithTheServersReason) {
    // The text is two spaces, 600 letters and two spaces, and the message must be exactly 500
    // letters. That fixes the order of the steps: cutting to 500 before trimming would leave only
    // 498.
    const std::string reason = "  " + std::string(600, 'r') + "  ";
    login1.enqueue(HttpsReply::json(200, R"({"status":0,"code":"invalid_credentials","reason":")" + reason + "\"}"));
    const auto rejected = service({origin(login1, "login1.velora.test"), origin(login2, "login2.velora.test")});

    EXPECT_FALSE(login(*rejected));

    EXPECT_TRUE(rejected->credentialsRejected());
    // The walk ended before any subscription was looked at, so there is no node result, not even a
    // failed one.
    EXPECT_FALSE(rejected->nodeUpdateOutcome());
    EXPECT_FALSE(rejected->loginRequiresSignOut());  // no HTTP status for a rejection inside a 200
    EXPECT_EQ(rejected->message(), std::string(500, 'r'));
    // A refusal of the credentials is final: login2 would give the same answer, so it must not
    // receive them.
    EXPECT_EQ(login2.requestCount(), 0u);
    EXPECT_EQ(events.named("login.credentialsRejected").size(), 1u);
    EXPECT_FALSE(rejected->busy());
}

TEST_F(AccountServiceTest, RefusedRepliesFollowTheStatusRules) {
    // One row per kind of reply, with what the service must make of it. rejectedEvents counts
    // refusals read from the envelope, failedExchanges counts exchanges that failed as HTTP; a
    // reply can be both, either or neither.
    struct Case {
        const char* what;
        HttpsReply reply;
        int loginOneRequests;  // 1 when the walk ends at once, 3 when it moves on
        std::optional<VeloraError> deviceError;
        bool signOut;
        std::size_t rejectedEvents;
        std::size_t failedExchanges;
    };
    // A coded refusal under 401, 403 or 429 ends the walk after one request, and a 429 does so
    // even without an envelope. The other rows are tried three times, including a 401 or 201 whose
    // body claims success. Garbage and 70 nested brackets arrive intact under 200 and fail only
    // when read, so they record no api.failed. The oversize body, one byte above 8 MiB
    // (8,388,608), does count as failed on each of its three attempts.
    const Case cases[] = {
        {"rate limited", HttpsReply::json(429, R"({"status":0,"code":"rate_limited","reason":"slow down"})"), 1,
         std::nullopt, false, 1, 1},
        {"429 without envelope", HttpsReply::withStatus(429, "no"), 1, std::nullopt, false, 0, 1},
        {"device limit", HttpsReply::json(403, R"({"status":0,"code":"device_limit_exceeded"})"), 1,
         VeloraError::deviceLimitExceeded, true, 1, 1},
        {"wrong password", HttpsReply::json(401, R"({"status":0,"code":"invalid_credentials"})"), 1, std::nullopt, true,
         1, 1},
        {"401 with an acceptance", HttpsReply::json(401, R"({"status":1})"), 3, std::nullopt, false, 0, 3},
        {"201", HttpsReply::json(201, R"({"status":1})"), 3, std::nullopt, false, 0, 3},
        {"gone", HttpsReply::withStatus(410), 3, std::nullopt, false, 0, 3},
        {"garbage", HttpsReply::withStatus(200, "<html>"), 3, std::nullopt, false, 0, 0},
        {"too deep", HttpsReply::json(200, std::string(70, '[') + std::string(70, ']')), 3, std::nullopt, false, 0, 0},
        {"oversize", HttpsReply::withStatus(200, std::string(8'388'609, ' ')), 3, std::nullopt, false, 0, 3},
    };
    for (const Case& c : cases) {
        // A new server per row starts its request count at zero and carries no default reply over
        // from the row before.
        HttpsTestServer origin1;
        // A default reply, unlike a queued one, answers however many attempts the service makes,
        // so a wrong count shows up in the assertion instead of as a missing answer.
        origin1.setDefaultReply(c.reply);
        events.clear();
        http::SessionConfig config = VeloraService::sessionConfiguration();
        config.testCertificateAuthorityFile = origin1.authorityFile();
        config.testResolveOverrides = {origin1.resolveOverride("login1.velora.test")};
        // Assembled here because service() ties the login1 name to the fixture's server, while
        // this case needs it to lead to origin1. With one origin configured, the request count
        // equals the number of attempts.
        const auto target = VeloraService::make({
            .deviceProvider = [] { return testing::serviceDevice(); },
            .session = VeloraService::makeSession(config),
            .enlinkDecoder = EnlinkDecoder(crypto::base64Encode(key)),
            .domainProvider = [this, url = origin(origin1, "login1.velora.test")] { return configuration({url}); },
            .record = events.recorder(),
        });
        EXPECT_FALSE(login(*target)) << c.what;
        EXPECT_EQ(origin1.requestCount(), static_cast<std::size_t>(c.loginOneRequests)) << c.what;
        EXPECT_EQ(target->deviceError(), c.deviceError) << c.what;
        EXPECT_EQ(target->loginRequiresSignOut(), c.signOut) << c.what;
        EXPECT_EQ(events.named("login.rejected").size(), c.rejectedEvents) << c.what;
        EXPECT_EQ(events.named("api.failed").size(), c.failedExchanges) << c.what;
        EXPECT_FALSE(target->lastLoginSucceeded()) << c.what;
    }
}

TEST_F(AccountServiceTest, SubscriptionAddressIsUsedOnceAndAFailedDownloadSignsInAgain) {
    // The first download is refused as gone: the second sign-in brings a new address.
    login1.enqueue(HttpsReply::json(200, accepted(serve("/s/1", HttpsReply::withStatus(410)))));
    // Both replies are queued before the sign-in starts, because the second is fetched within the
    // same login() call.
    login1.enqueue(HttpsReply::json(200, accepted(serve("/s/2", HttpsReply::withStatus(200, nodeLines(2))))));
    const auto signedIn = service({origin(login1, "login1.velora.test")});
    int authenticated = 0;

    EXPECT_TRUE(login(*signedIn, "alice@example.com", &authenticated));
    // The callback runs for both accepted replies, although the caller sees one sign-in.
    EXPECT_EQ(authenticated, 2);
    EXPECT_EQ(signedIn->nodes().size(), 2u);
    EXPECT_EQ(events.named("subscription.reauthenticate").size(), 1u);

    // The same address again is refused without a download, yet the sign-in itself counts.
    const auto downloads = subscriptions.requestCount();
    // The same reply is queued twice, so that a further sign-in, should one follow the refusal,
    // meets the used address again and cannot bring the nodes by another way.
    login1.enqueue(HttpsReply::json(200, accepted(serve("/s/2", HttpsReply::withStatus(200, nodeLines(2))))));
    login1.enqueue(HttpsReply::json(200, accepted(serve("/s/2", HttpsReply::withStatus(200, nodeLines(2))))));
    EXPECT_TRUE(login(*signedIn, "alice@example.com"));
    EXPECT_EQ(subscriptions.requestCount(), downloads);
    // The result of the sign-in and that of the node update are separate: login() returned true
    // while the update failed.
    EXPECT_EQ(signedIn->nodeUpdateOutcome(), NodeUpdateOutcome::failed);
    EXPECT_EQ(signedIn->message(), VeloraError(VeloraError::subscriptionExpired).errorDescription());
    EXPECT_EQ(signedIn->nodes().size(), 2u);  // the same account keeps its nodes
}

TEST_F(AccountServiceTest, ASubscriptionFailingOnBothPassesEndsWithItsErrorAndNoThirdSignIn) {
    login1.enqueue(HttpsReply::json(200, accepted(serve("/s/1", HttpsReply::withStatus(410)))));
    login1.enqueue(HttpsReply::json(200, accepted(serve("/s/2", HttpsReply::withStatus(503)))));
    // Bait: this reply leads to a working document, so a third sign-in would show as a third
    // request and as two nodes.
    login1.enqueue(HttpsReply::json(200, accepted(serve("/s/3", HttpsReply::withStatus(200, nodeLines(2))))));
    const auto signedIn = service({origin(login1, "login1.velora.test")});
    int authenticated = 0;

    // The reply was accepted, so the sign-in counts; the nodes stay out of reach.
    EXPECT_TRUE(login(*signedIn, "alice@example.com", &authenticated));
    EXPECT_EQ(login1.requestCount(), 2u);
    EXPECT_EQ(authenticated, 2);
    EXPECT_EQ(subscriptions.requestCount(), 2u);
    EXPECT_EQ(events.named("subscription.reauthenticate").size(), 1u);
    EXPECT_TRUE(signedIn->nodes().empty());
    EXPECT_EQ(signedIn->nodeUpdateOutcome(), NodeUpdateOutcome::failed);
    // The error shown is that of the second download, the 503, and not that of the 410 that caused
    // the second sign-in.
    EXPECT_EQ(signedIn->message(), VeloraError(VeloraError::serviceUnavailable).errorDescription());
}

TEST_F(AccountServiceTest, OversizeSubscriptionIsInvalidAndTheExactCapPasses) {
    std::string exact = nodeLines(1);
    // Pads one link with newlines to exactly 8 MiB. Blank lines yield no nodes, so the count stays
    // at one whatever the size.
    exact += std::string(8'388'608 - exact.size(), '\n');
    login1.enqueue(HttpsReply::json(200, accepted(serve("/s/exact", HttpsReply::withStatus(200, exact)))));
    const auto signedIn = service({origin(login1, "login1.velora.test")});
    EXPECT_TRUE(login(*signedIn));
    EXPECT_EQ(signedIn->nodes().size(), 1u);

    // One byte more than the text that has just passed, which pins the limit from both sides.
    login1.enqueue(HttpsReply::json(200, accepted(serve("/s/big", HttpsReply::withStatus(200, exact + "x")))));
    const auto refresh = testing::run(executor, signedIn->refreshServerLines("alice@example.com", password));
    // A refresh reports a failed download as false, whereas login() returns true for an accepted
    // reply even if its nodes could not be fetched.
    EXPECT_EQ(refresh.value, false);
    EXPECT_EQ(signedIn->lastServerLinesError(), VeloraError(VeloraError::invalidResponse));
    EXPECT_EQ(signedIn->nodes().size(), 1u);  // kept
    const auto responses = events.named("api.response");
    // The download is the last exchange of the refresh, so the last response event is its own:
    // 8,388,608 plus one byte.
    EXPECT_EQ(responses.back().fields.at("bytes"), "8388609");
}

TEST_F(AccountServiceTest, StallingOriginEndsAtTheTotalLimitAndTheNextAttemptFollows) {
    // A byte arrives every 100 ms, well inside the idle limit of 1 s set below, so the idle limit
    // never ends the transfer. The whole body would take about 200 s, which leaves the total limit
    // of 1.5 s to stop it after some fifteen bytes.
    login1.enqueue(HttpsReply::withStatus(200, std::string(2000, ' ')).inPieces(1, 100ms));
    login1.enqueue(HttpsReply::json(200, accepted(serve("/s/1", HttpsReply::withStatus(200, nodeLines(1))))));
    const auto signedIn =
        service({origin(login1, "login1.velora.test")}, false, {.loginIdle = 1s, .loginTotal = 1500ms});

    EXPECT_TRUE(login(*signedIn));
    const auto retries = events.named("login.retry");
    ASSERT_EQ(retries.size(), 1u);
    // The code is NSURLErrorTimedOut, so the retry was caused by the limit and not by the blank
    // body being unreadable.
    EXPECT_EQ(retries[0].fields.at("error"), "NSURLErrorDomain:-1001");
}

TEST_F(AccountServiceTest, UnresolvableOriginSignsInThroughTheDnsFallback) {
    // login3 is known to no resolver but the backup one, which sends it to the loopback server.
    const std::string hidden = login1.url("login3.velora.test", "/");
    login1.enqueue(HttpsReply::json(200, accepted(serve("/s/1", HttpsReply::withStatus(200, nodeLines(2))))));
    // The fallback is enabled here, and the service's own overrides do not know login3, so the
    // direct attempt has to fail first.
    const auto signedIn = service({hidden}, true);

    EXPECT_TRUE(login(*signedIn));
    EXPECT_EQ(signedIn->nodes().size(), 2u);
    // The event carries the error that caused the fallback: NSURLErrorCannotFindHost, from the
    // failed ordinary lookup.
    EXPECT_EQ(events.named("login.dnsFallback").at(0).fields.at("error"), "NSURLErrorDomain:-1003");
    EXPECT_EQ(events.named("login.dnsBackupAttempt").size(), 1u);
    const auto queries = resolver.queries();
    // Looks for the address query anywhere in the list, leaving open its position and whether
    // other record types were asked for.
    EXPECT_NE(std::find(queries.begin(), queries.end(), "login3.velora.test/A"), queries.end());

    // Without a fallback the same origin only fails.
    events.clear();
    const auto plain = service({hidden});
    EXPECT_FALSE(login(*plain));
    EXPECT_TRUE(events.named("login.dnsFallback").empty());
}

TEST_F(AccountServiceTest, CancelledSignInKeepsThePreviousAccount) {
    login1.enqueue(HttpsReply::json(200, accepted(serve("/s/1", HttpsReply::withStatus(200, nodeLines(2))))));
    const auto signedIn = service({origin(login1, "login1.velora.test"), origin(login2, "login2.velora.test")});
    ASSERT_TRUE(login(*signedIn));
    // Taken as a copy before the second sign-in, so that the comparison at the end is with the old
    // state and not with itself.
    const auto account = signedIn->account();

    // The delay keeps the request open while the test cancels it. If the cancellation were
    // ignored, the 503s would use up login1's attempts and the walk would reach login2, which is
    // checked below.
    login1.setDefaultReply(HttpsReply::withStatus(503).afterDelay(300ms));
    testing::Outcome<bool> outcome;
    const TaskHandle handle = testing::start(executor, signedIn->login("alice@example.com", password), outcome);
    // The first request belongs to the completed sign-in, so a count of two means that the new one
    // is on its way.
    ASSERT_TRUE(executor.runUntil([&] { return login1.requestCount() >= 2; }, 10s));
    handle.cancel();
    ASSERT_TRUE(executor.runUntil([&] { return outcome.finished; }, 10s));

    // A cancelled sign-in finishes with the value false, as a refused one does, and leaves account
    // and nodes as they were.
    EXPECT_EQ(outcome.value, false);
    EXPECT_EQ(signedIn->account(), account);
    EXPECT_EQ(signedIn->nodes().size(), 2u);
    EXPECT_EQ(login2.requestCount(), 0u);
    EXPECT_FALSE(signedIn->busy());
}

TEST_F(AccountServiceTest, CancellingASignInEndsItsTransferAtOnce) {
    // Both answers would come long after the transfers' own limits.
    struct Case {
        const char* what;
        HttpsReply login;
        std::size_t downloads;  // requests the subscription server sees before the cancellation
        bool withFallback;
    };
    // The first two rows hold the login reply back. The third answers the login at once and holds
    // back the document, so the cancellation hits the download. Its document is registered while
    // this array is built, before any row runs.
    const Case cases[] = {
        {"login exchange", HttpsReply::json(200, "{}").afterDelay(300s), 0, false},
        {"login exchange that may take the DNS fallback", HttpsReply::json(200, "{}").afterDelay(300s), 0, true},
        {"subscription download",
         HttpsReply::json(200, accepted(serve("/c/1", HttpsReply::withStatus(200, nodeLines(1)).afterDelay(300s)))), 1,
         false},
    };
    for (const Case& c : cases) {
        events.clear();
        const auto target = service({origin(login1, "login1.velora.test")}, c.withFallback);
        login1.enqueue(c.login);
        // The servers are shared by the rows, so both counts are taken as baselines and compared
        // by difference.
        const auto loginsBefore = login1.requestCount();
        const auto downloadsBefore = subscriptions.requestCount();
        testing::Outcome<bool> outcome;
        const TaskHandle handle = testing::start(executor, target->login("alice@example.com", password), outcome);
        // Waits until the transfer to be cancelled has reached its server; cancelling earlier
        // would test a sign-in that had sent nothing. In the third row this means one login
        // request and one download.
        ASSERT_TRUE(testing::eventuallyOn(
            executor,
            [&] {
                return login1.requestCount() > loginsBefore &&
                       subscriptions.requestCount() == downloadsBefore + c.downloads;
            },
            10s))
            << c.what;
        handle.cancel();

        // Ten seconds against a reply due after 300: a cancellation that waited for the transfer
        // could not pass.
        ASSERT_TRUE(executor.runUntil([&] { return outcome.finished; }, 10s)) << c.what;
        EXPECT_FALSE(target->busy()) << c.what;
        // A cancelled download is no broken one: no second sign-in follows.
        EXPECT_EQ(login1.requestCount(), loginsBefore + 1) << c.what;
        EXPECT_TRUE(events.named("subscription.reauthenticate").empty()) << c.what;
        EXPECT_TRUE(target->nodes().empty()) << c.what;
    }
}

TEST_F(AccountServiceTest, OnlyAGoneUnavailableOrBrokenDownloadSignsInAgain) {
    // One row per way a download can fail. The fields are the outcome expected after the whole
    // login() call, including any second sign-in.
    struct Case {
        const char* what;
        HttpsReply download;
        std::optional<VeloraError> error;  // none: the second sign-in follows and brings the nodes
        std::optional<VeloraError> deviceError;
    };
    // The first three failures may be cured by a new address and lead to a second sign-in. The
    // others would not be, so they end with their own error. Both 403 rows are refusals, but just
    // the device limit sets a device error.
    const Case cases[] = {
        {"gone", HttpsReply::withStatus(410), std::nullopt, std::nullopt},
        {"unavailable", HttpsReply::withStatus(503), std::nullopt, std::nullopt},
        {"connection dropped", HttpsReply::closeWithoutAnswer(), std::nullopt, std::nullopt},
        {"device refused", HttpsReply::json(403, R"({"status":0,"code":"device_limit_exceeded","reason":"full"})"),
         VeloraError::deviceLimitExceeded, VeloraError::deviceLimitExceeded},
        {"refused for another reason", HttpsReply::json(403, R"({"status":0,"code":"nope"})"),
         VeloraError::invalidResponse, std::nullopt},
        {"not found", HttpsReply::withStatus(404), VeloraError::invalidResponse, std::nullopt},
        {"no node", HttpsReply::withStatus(200, "ssr://x\n"), VeloraError::emptySubscription, std::nullopt},
    };
    // Numbers the documents so that a row's two replies get different paths. Both are registered
    // before the sign-in starts, so with one path the good document would replace the failing one
    // and nothing would fail.
    int path = 0;
    for (const Case& c : cases) {
        events.clear();
        const auto target = service({origin(login1, "login1.velora.test")});
        const bool again = !c.error;
        const auto loginsBefore = login1.requestCount();
        login1.enqueue(HttpsReply::json(200, accepted(serve("/p/" + std::to_string(++path), c.download))));
        if (again) {
            login1.enqueue(HttpsReply::json(
                200, accepted(serve("/p/" + std::to_string(++path), HttpsReply::withStatus(200, nodeLines(2))))));
        }

        // True in all rows, since the login reply itself is accepted; only the node results below
        // differ.
        EXPECT_TRUE(login(*target, "alice@example.com")) << c.what;

        EXPECT_EQ(login1.requestCount() - loginsBefore, again ? 2u : 1u) << c.what;
        EXPECT_EQ(events.named("subscription.reauthenticate").size(), again ? 1u : 0u) << c.what;
        // The service is new in each row, so a failed download leaves it empty and no nodes from
        // an earlier row can hide that.
        EXPECT_EQ(target->nodes().size(), again ? 2u : 0u) << c.what;
        EXPECT_EQ(target->nodeUpdateOutcome(), again ? NodeUpdateOutcome::updated : NodeUpdateOutcome::failed)
            << c.what;
        EXPECT_EQ(target->deviceError(), c.deviceError) << c.what;
        if (c.error) {
            EXPECT_EQ(target->message(), c.error->errorDescription()) << c.what;
        }
        // A download's refusal is no login rejection: its reason is not kept.
        EXPECT_TRUE(events.named("login.rejected").empty()) << c.what;
    }
}

TEST_F(AccountServiceTest, AnOldReasonIsNeverShownForANewFailure) {
    const auto target = service({origin(login1, "login1.velora.test")});
    // The service is kept for both rounds on purpose: the reason stored by the refused sign-in
    // must still be there to be shown wrongly. The second round checks the same for a refresh.
    for (const bool refresh : {false, true}) {
        login1.enqueue(HttpsReply::json(200, R"({"status":0,"code":"account_locked","reason":"Account locked"})"));
        EXPECT_FALSE(login(*target));
        ASSERT_EQ(target->message(), "Account locked");

        // The next request fails without a reason of its own: its own error is shown.
        for (int i = 0; i < 3; ++i) login1.enqueue(HttpsReply::withStatus(503));
        // The three queued 503s use up the attempts at the one configured origin on either path,
        // since a refresh signs in as well.
        if (refresh) {
            EXPECT_EQ(testing::run(executor, target->refreshServerLines("alice@example.com", password)).value, false);
        } else {
            EXPECT_FALSE(login(*target));
        }
        // Had the stored reason survived, this would still read "Account locked".
        EXPECT_EQ(target->message(), VeloraError(VeloraError::serviceUnavailable).errorDescription())
            << (refresh ? "refresh" : "login");
    }
}

TEST_F(AccountServiceTest, AnAccountWithoutPlanLosesItsNodes) {
    int path = 0;
    for (const bool refresh : {false, true}) {
        const auto target = service({origin(login1, "login1.velora.test")});
        login1.enqueue(HttpsReply::json(
            200, accepted(serve("/np/" + std::to_string(++path), HttpsReply::withStatus(200, nodeLines(2))))));
        ASSERT_TRUE(login(*target, "alice@example.com"));
        ASSERT_EQ(target->nodes().size(), 2u);
        // The next reply also carries a working address, so an unchanged download count shows that
        // the level alone decides and the address is not tried.
        const auto downloads = subscriptions.requestCount();

        // The same account, its plan gone.
        login1.enqueue(HttpsReply::json(
            200,
            accepted(serve("/np/" + std::to_string(++path), HttpsReply::withStatus(200, nodeLines(2))), "alice", 0)));
        const bool signedIn =
            refresh ? testing::run(executor, target->refreshServerLines("alice@example.com", password)).value.value()
                    : login(*target, "alice@example.com");

        const char* what = refresh ? "refresh" : "login";
        // Signing in to an account without a plan still succeeds, while a refresh that brings no
        // server lines does not.
        EXPECT_EQ(signedIn, !refresh) << what;
        // Unlike a failed download, which leaves the same account its nodes, a missing plan takes
        // them away together with the selection.
        EXPECT_TRUE(target->nodes().empty()) << what;
        EXPECT_FALSE(target->selectedNodeID()) << what;
        EXPECT_EQ(target->nodeUpdateOutcome(), NodeUpdateOutcome::noPlan) << what;
        EXPECT_EQ(target->message(), VeloraError(VeloraError::noPlan).errorDescription()) << what;
        EXPECT_EQ(subscriptions.requestCount(), downloads) << what;
    }
}

TEST_F(AccountServiceTest, ACancelledSignInNeverTakesTheDnsFallback) {
    // Only the backup resolver knows login3, so the system's lookup fails on a worker and the
    // sign-in would turn to the fallback. The cancellation arrives at each step before the fallback
    // goes out: placed by the events the steps record, or between the failed lookup and the task's
    // resumption by running the executor one job at a time.
    enum class At { attempt, request, lookupFailed, fallbackStarting };
    // Pairs each cancellation point with the event that marks it. The event is null where no event
    // exists and the test steps the executor instead.
    struct Case {
        const char* what;
        At at;
        const char* event;
    };
    const Case cases[] = {
        {"as the attempt begins", At::attempt, "login.attempt"},
        {"as the request is sent", At::request, "api.request"},
        {"after the lookup failed, before the sign-in resumes", At::lookupFailed, nullptr},
        {"as the fallback starts", At::fallbackStarting, "login.dnsFallback"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        // A resolver slowed by a loaded machine ends the lookup at the idle limit instead: a failure
        // before any connection as well, which sends the sign-in to the fallback just the same.
        const auto target = service({login1.url("login3.velora.test", "/")}, true, {.loginIdle = 2s, .loginTotal = 3s});
        testing::Outcome<bool> outcome;
        const TaskHandle handle = testing::start(executor, target->login("alice@example.com", password), outcome);
        // The hook needs the handle, so it is set after the start. It cancels while the event is
        // being recorded, in the middle of the step that records it.
        events.onEvent = [&](std::string_view name) {
            if (c.event && name == c.event) handle.cancel();
        };
        if (c.at == At::lookupFailed) {
            // The job that sends the request is the last one run: the transfer is on its worker.
            while (events.named("api.request").empty()) {
                // Waits for a job to become due without running it, then runs exactly one. Running
                // until idle could carry the sign-in past the point where the cancellation has to
                // land.
                ASSERT_TRUE(executor.waitForDue(60s));
                executor.runOne();
            }
            // Nothing else of the sign-in is due until the transfer has failed and resumes it.
            ASSERT_TRUE(executor.waitForDue(60s));
            // The failed lookup has made the resumption due, but it has not run yet. The task
            // therefore wakes up with both a lookup failure and a cancellation, and the
            // cancellation must win.
            handle.cancel();
        }

        ASSERT_TRUE(executor.runUntil([&] { return outcome.finished; }, 60s));
        // The hook refers to this round's row and handle, so it must be gone before they are.
        events.onEvent = nullptr;
        EXPECT_EQ(outcome.value, false);
        // In the last row the cancellation is triggered by this very event, so it is recorded
        // once. The checks below show that even then no backup attempt was made and the resolver
        // was not asked.
        EXPECT_EQ(events.named("login.dnsFallback").size(), c.at == At::fallbackStarting ? 1u : 0u);
        EXPECT_TRUE(events.named("login.dnsBackupAttempt").empty());
        EXPECT_TRUE(events.named("login.retry").empty()) << "no second attempt";
        EXPECT_TRUE(resolver.queries().empty());
        // login3 would lead to login1's port, so a request here would mean that the fallback had
        // gone out after all.
        EXPECT_EQ(login1.requestCount(), 0u);
        EXPECT_FALSE(target->busy());
    }
}

TEST_F(AccountServiceTest, RefreshKeepsTheSelectedNodeAndSignOutClearsAllButUsedAddresses) {
    login1.enqueue(HttpsReply::json(200, accepted(serve("/s/1", HttpsReply::withStatus(200, nodeLines(3))))));
    const auto signedIn = service({origin(login1, "login1.velora.test")});
    ASSERT_TRUE(login(*signedIn));
    // Copied, because the refresh replaces the list it comes from.
    const VeloraNode chosen = signedIn->nodes().at(2);
    signedIn->setSelectedNodeID(chosen.id);

    // Reordered: the chosen node is now first.
    std::string reordered = nodeLines(3);
    // Finds the start of the last link. Since each line ends with a newline, the two halves can be
    // swapped whole: n0, n1, n2 becomes n2, n0, n1.
    const auto last = reordered.rfind("vless://");
    reordered = reordered.substr(last) + reordered.substr(0, last);
    login1.enqueue(HttpsReply::json(200, accepted(serve("/s/2", HttpsReply::withStatus(200, reordered)))));
    const auto refreshed = testing::run(executor, signedIn->refreshServerLines("alice@example.com", password));
    EXPECT_EQ(refreshed.value, true);
    // The selection is carried over by the link, not by id or position: the id differs in the new
    // list, as the next check shows, so keeping the old id would lose the node.
    EXPECT_EQ(signedIn->selectedNode()->uri, chosen.uri);
    EXPECT_NE(*signedIn->selectedNodeID(), chosen.id);

    signedIn->logout();
    EXPECT_FALSE(signedIn->account());
    EXPECT_TRUE(signedIn->nodes().empty());
    EXPECT_FALSE(signedIn->selectedNodeID());
    EXPECT_FALSE(signedIn->loginResponse());
    EXPECT_FALSE(signedIn->nodeUpdateOutcome());

    // Offers the address already used by the refresh. Had the sign-out forgotten it, three nodes
    // would appear; instead the update fails, and the sign-out has left no old nodes to keep.
    login1.enqueue(HttpsReply::json(200, accepted(serve("/s/2", HttpsReply::withStatus(200, reordered)))));
    EXPECT_TRUE(login(*signedIn));
    EXPECT_EQ(signedIn->nodeUpdateOutcome(), NodeUpdateOutcome::failed);
    EXPECT_TRUE(signedIn->nodes().empty());
}

TEST_F(AccountServiceTest, NodesNeverPassToAnotherAccount) {
    // Describes two sign-ins on one service: the account of the first, that of the second, and
    // whether the first one's nodes may remain.
    struct Case {
        const char* what;
        std::optional<std::string> firstName;
        std::string secondEmail;
        std::optional<std::string> secondName;
        bool kept;
    };
    // Nodes are kept only when both e-mail and name agree. E-mails are compared after
    // normalisation, so capitals and a trailing space make no difference, and two missing names
    // count as equal.
    const Case cases[] = {
        {"another name", "alice", "alice@example.com", "bob", false},
        {"another e-mail without names", std::nullopt, "bob@example.com", std::nullopt, false},
        {"another e-mail with the same name", "alice", "bob@example.com", "alice", false},
        {"the same e-mail and name", "alice", "ALICE@example.com ", "alice", true},
        {"the same e-mail without names", std::nullopt, "alice@example.com", std::nullopt, true},
    };
    int path = 0;
    for (const Case& c : cases) {
        const auto target = service({origin(login1, "login1.velora.test")});
        login1.enqueue(HttpsReply::json(
            200,
            accepted(serve("/d/" + std::to_string(++path), HttpsReply::withStatus(200, nodeLines(2))), c.firstName)));
        ASSERT_TRUE(login(*target, "alice@example.com")) << c.what;
        // The second sign-in's download fails, so only the emptying rule decides what is left.
        login1.enqueue(HttpsReply::json(
            200, accepted(serve("/d/" + std::to_string(++path), HttpsReply::withStatus(404)), c.secondName)));
        // The result is not checked, since the point is what remains. A 404 is not answered with
        // another sign-in, so the one queued reply is enough.
        login(*target, c.secondEmail);
        EXPECT_EQ(target->nodes().size(), c.kept ? 2u : 0u) << c.what;
        EXPECT_EQ(target->selectedNodeID().has_value(), c.kept) << c.what;
    }
}

TEST_F(AccountServiceTest, SecretsReachNoEventAndNoText) {
    login1.enqueue(HttpsReply::json(401, R"({"status":0,"code":"nope","reason":"bad"})"));
    const auto rejected = service({origin(login1, "login1.velora.test")});
    login(*rejected);
    const std::string address = subscriptions.url("sub.velora.test", "/secret/path");
    // The 503 forces a second sign-in, and the second document is empty. The events thus cover a
    // refused login, a failed download, a repeated sign-in and a subscription without nodes.
    login1.enqueue(HttpsReply::json(200, accepted(serve("/secret/path", HttpsReply::withStatus(503)))));
    login1.enqueue(HttpsReply::json(200, accepted(serve("/secret/other", HttpsReply::withStatus(200, "")))));
    const auto failing = service({origin(login1, "login1.velora.test")});
    login(*failing);

    std::vector<std::string> texts{rejected->message(), failing->message()};
    for (const auto& event : events.all()) {
        texts.push_back(event.name);
        // Name and value are joined so that a failure prints which field held the secret.
        for (const auto& [name, value] : event.fields) texts.push_back(name + "=" + value);
    }
    // Guards against an empty success: with few or no events recorded, the search below would pass
    // without having looked at anything.
    ASSERT_GT(texts.size(), 10u);
    for (const auto& text : texts) {
        // The path is searched for by itself as well as in the full address, since an event could
        // hold just part of it. The domain stands for the e-mail in whatever spelling it is
        // written.
        for (const std::string& secret : {std::string(password), std::string(ownerToken), address,
                                          std::string("/secret/path"), std::string("example.com")}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
    }
}

TEST_F(AccountServiceTest, RestoreTakesOnlyAnAcceptedReplyAndNodesOfAnAccountWithAPlan) {
    const auto restored = service({origin(login1, "login1.velora.test")});
    // A readable reply that refuses must raise the service's own error; for text that is not JSON,
    // the kind of exception is left open.
    EXPECT_THROW(restored->restoreLoginResponse(toBytes(R"({"status":0,"name":"x"})")), VeloraError);
    EXPECT_ANY_THROW(restored->restoreLoginResponse(toBytes("not json")));
    // Without an account the links are ignored silently rather than with an exception.
    restored->restoreCachedNodes({nodeLines(1)});
    EXPECT_FALSE(restored->account());
    EXPECT_TRUE(restored->nodes().empty());

    // The status is given as text here and as a number elsewhere; both forms have to count as
    // accepted.
    restored->restoreLoginResponse(toBytes(R"({"status":"1","name":"alice","level":2})"));
    EXPECT_EQ(restored->account()->name, "alice");
    restored->restoreCachedNodes({"nothing://here"});
    EXPECT_TRUE(restored->nodes().empty());
    const std::string lines = nodeLines(2);
    // Splits the two lines at the first newline, so the first link comes without one and the
    // second with one, and both must be read.
    restored->restoreCachedNodes({lines.substr(0, lines.find('\n')), lines.substr(lines.find('\n') + 1)});
    EXPECT_EQ(restored->nodes().size(), 2u);
    EXPECT_EQ(restored->selectedNodeID(), restored->nodes().front().id);
    // An id that belongs to no node is no error: it simply leaves no selected node.
    restored->setSelectedNodeID(999);
    EXPECT_FALSE(restored->selectedNode());

    restored->restoreLoginResponse(toBytes(R"({"status":1,"level":0})"));
    // Drops the nodes restored above, so that the empty list at the end shows that links are
    // refused at level 0 and not merely that nothing was there before.
    restored->logout();
    restored->restoreLoginResponse(toBytes(R"({"status":1,"level":0})"));
    restored->restoreCachedNodes({lines});
    EXPECT_TRUE(restored->nodes().empty());
}

// The links are read on a worker; whatever changes the account or the nodes meanwhile wins, and the
// restore then publishes nothing.
TEST_F(AccountServiceTest, ARestoreOvertakenWhileItsLinksAreReadPublishesNothing) {
    const std::string lines = nodeLines(3);
    std::vector<std::string> links;
    for (std::size_t start = 0; start < lines.size();) {
        // min() turns a missing newline, which find() reports as npos, into the end of the text.
        // As the text ends with a newline, the last start equals its size and no empty link is
        // added.
        const auto end = std::min(lines.find('\n', start), lines.size());
        links.push_back(lines.substr(start, end - start));
        start = end + 1;
    }
    const Bytes reply = toBytes(R"({"status":1,"name":"alice","level":2})");
    // nodes and signedIn describe the state after both the overtaking change and the restore have
    // finished.
    struct Case {
        std::string overtaking;
        std::function<void(VeloraService&)> change;
        std::size_t nodes;
        bool signedIn;
    };
    // The first row changes nothing and shows that the restore does publish its three nodes. In
    // the third an account is present again but it is another one, so checking merely that
    // somebody is signed in would not be enough. In the last, the single newer node must not be
    // replaced by the three older ones.
    const std::vector<Case> cases{
        {"nothing", [](VeloraService&) {}, 3, true},
        {"a sign-out", [](VeloraService& service) { service.logout(); }, 0, false},
        {"a sign-out and the next account's restore",
         [&](VeloraService& service) {
             service.logout();
             service.restoreLoginResponse(toBytes(R"({"status":1,"name":"bob","level":2})"));
         },
         0, true},
        {"newer nodes", [&](VeloraService& service) { service.restoreCachedNodes({links[0]}); }, 1, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.overtaking);
        const auto restored = service({origin(login1, "login1.velora.test")});
        restored->restoreLoginResponse(reply);
        bool finished = false;
        // The coroutine refers to this round's variables, so the loop waits for finished before
        // they go out of scope.
        spawn(executor, [&]() -> Task<void> {
            co_await restored->restoreCachedNodesInBackground(links);
            finished = true;
        });
        // Queued behind the restore's start, so it runs while the links are read and before the
        // restore resumes.
        executor.post([&] { row.change(*restored); });
        ASSERT_TRUE(executor.runUntil([&] { return finished; }, 10s));
        EXPECT_EQ(restored->nodes().size(), row.nodes);
        EXPECT_EQ(restored->account().has_value(), row.signedIn);
        if (row.nodes > 0) {
            // The first node is expected to be selected whether the list came from the background
            // restore or from the overtaking one.
            EXPECT_EQ(restored->selectedNodeID(), restored->nodes().front().id);
        } else {
            EXPECT_FALSE(restored->selectedNodeID());
        }
    }
}

}  // namespace
}  // namespace velora
