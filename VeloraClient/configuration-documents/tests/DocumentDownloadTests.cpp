// The stores' own downloads against the loopback HTTPS server.
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "VeloraClient/configuration-documents/DomainConfigurationStore.h"
#include "VeloraClient/configuration-documents/RoutingRuleStore.h"
#include "VeloraClient/configuration-documents/tests/StoreTestSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/files/Files.h"
#include "runtime/ManualExecutor.h"
#include "runtime/TaskHandle.h"
#include "testsupport/LoopbackPort.h"
#include "testsupport/TempRoot.h"
#include "testsupport/https/HttpsTestServer.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using testing::HttpsReply;

// The keys are unquoted and the login entry is a bare string instead of an object with a name, so
// the decoder has to accept both forms.
const std::string validDocument =
    R"({oU: ["https://login.example"], sU: "https://s.example", jU: "https://j.example"})";

class DomainDownloadTest : public ::testing::Test {
protected:
    // Starts from the store's real limits and replaces only the two timeouts and the certificate
    // authority, which lets the client accept the loopback server's certificate. The size bound
    // under test stays the real one.
    std::shared_ptr<DomainConfigurationStore> makeStore(std::chrono::milliseconds idle = 12s,
                                                        std::chrono::milliseconds total = 15s) {
        auto limits = DomainConfigurationStore::downloadLimits();
        limits.idleTimeout = idle;
        limits.totalTimeout = total;
        limits.testCertificateAuthorityFile = server.authorityFile();
        DomainConfigurationStore::Settings settings;
        settings.cacheURL = root.path() / "Tesmora/domain-config.json";
        // The store gets a pointer to the fixture's defaults. Each test holds its store in a local
        // variable, which is gone before the fixture is destroyed.
        settings.defaults = &defaults;
        settings.record = events.recorder();
        settings.download = HttpsDocumentDownload::make(std::move(limits));
        return DomainConfigurationStore::make(std::move(settings));
    }

    // Drives the coroutine from ordinary test code by running the executor until the result is
    // set. After 30 s without one, the expectation fails and the answer counts as false.
    bool update(const std::shared_ptr<DomainConfigurationStore>& store, std::string address) {
        std::optional<bool> result;
        spawn(executor, [&]() -> Task<void> { result = co_await store->updateSource(address); });
        EXPECT_TRUE(executor.runUntil([&] { return result.has_value(); }, 30s));
        return result.value_or(false);
    }

    // Stands first because defaults is built from its path. Members are destroyed in reverse
    // order, so the folder outlives the objects that use it.
    testing::TempRoot root;
    UserDefaults defaults{root.path() / "defaults.plist"};
    testing::RecordedEvents events;
    ManualExecutor executor;
    testing::HttpsTestServer server;
};

TEST_F(DomainDownloadTest, AGoodDocumentIsCachedByteForByte) {
    server.enqueue(HttpsReply::json(200, validDocument));
    const auto store = makeStore();
    EXPECT_TRUE(update(store, server.url("/cfg/s.json")));
    // Compares the raw bytes, so a cache written from the decoded configuration, with other
    // spacing or quoting, would fail.
    EXPECT_EQ(toString(files::readAll(store->cacheURL(), 1 << 20)), validDocument);
    EXPECT_EQ(files::lstat(store->cacheURL()).mode, 0600u);
    EXPECT_EQ(store->current().get().loginDomains().front().url, "https://login.example");
}

TEST_F(DomainDownloadTest, ARedirectIsNotFollowed) {
    server.enqueue(HttpsReply::redirect(302, server.url("/elsewhere.json")));
    // This reply is bait. A client that followed the redirect would fetch it, succeed and raise
    // the request count to 2.
    server.enqueue(HttpsReply::json(200, validDocument));
    const auto store = makeStore();
    EXPECT_FALSE(update(store, server.url("/s.json")));
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(events.field("config.response", "http"), "302");
    EXPECT_EQ(events.field("config.failed", "error"), "VeloraClient.DomainConfigurationStore.SourceError:3");
}

// The body of 300,000 bytes is above the limit of 262,145. The transfer does not end in a
// transport error: the full size is still recorded, and the refusal carries code 2, the one for an
// invalid document, instead of 3 for a failed download.
TEST_F(DomainDownloadTest, AnOversizedBodyIsCountedAndRefusedByTheDecoder) {
    server.enqueue(HttpsReply::withStatus(200, std::string(300'000, ' ')));
    const auto store = makeStore();
    EXPECT_FALSE(update(store, server.url("/s.json")));
    EXPECT_EQ(events.field("config.response", "bytes"), "300000");
    EXPECT_EQ(events.field("config.failed", "error"), "VeloraClient.DomainConfigurationStore.SourceError:2");
    EXPECT_FALSE(files::isPresent(store->cacheURL()));
}

TEST_F(DomainDownloadTest, TransportFailuresKeepTheirOwnCodeButShowTheDownloadText) {
    const auto store = makeStore(1s, 2s);
    // Nothing is expected to listen on the free port, so the connection is refused. The log keeps
    // the transport's own code, while the message for the user is the general download text.
    EXPECT_FALSE(update(store, "https://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/s.json"));
    EXPECT_EQ(events.field("config.failed", "error"), "NSURLErrorDomain:-1004");
    const std::string downloadFailed =
        *DomainConfigurationStore::SourceError(DomainConfigurationStore::SourceError::Case::downloadFailed)
             .errorDescription();
    EXPECT_EQ(store->lastUpdateErrorMessage(), downloadFailed);

    // The server starts a good answer and then stalls, so only a timeout can end this load.
    server.enqueue(HttpsReply::json(200, validDocument).stallingAfter(10));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(update(store, server.url("/s.json")));
    // The bound is generous compared with the 1 s and 2 s set above, but still below the 12 s
    // default, so it shows that the shortened limits were applied.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(events.field("config.failed", "error"), "NSURLErrorDomain:-1001");
}

TEST(DomainDownloadLimits, AreTheServiceDocumentsLimits) {
    const auto limits = DomainConfigurationStore::downloadLimits();
    EXPECT_EQ(limits.idleTimeout, 12s);
    EXPECT_EQ(limits.totalTimeout, 15s);
    // 262,145 is 256 * 1024 + 1, one byte more than 256 KiB.
    EXPECT_EQ(limits.maxBodyBytes, 262'145u);
    EXPECT_TRUE(limits.keepPrefix);
}

class RulesDownloadTest : public ::testing::Test {
protected:
    // The error the built-in download ended with, as "rules.failed" records it ("" for success).
    std::string outcome(HttpsReply reply) {
        // Each call queues one reply and builds a new store, but the server and the cache path are
        // shared, so request counts add up over a test.
        server.enqueue(std::move(reply));
        auto limits = RoutingRuleStore::downloadLimits();
        limits.testCertificateAuthorityFile = server.authorityFile();
        RoutingRuleStore::Settings settings;
        settings.cacheURL = root.path() / "Tesmora/routing-rules.json";
        settings.bundledData = Bytes();
        // Asks the server for its address when the store needs it, through the fixture, which must
        // therefore outlive the store.
        settings.urlProvider = [this] { return server.url("/routing-rules.json"); };
        settings.download = RoutingRuleStore::builtInDownload(std::move(limits));
        settings.record = events.recorder();
        const auto store = RoutingRuleStore::make(executor, std::move(settings));
        // Drops whatever construction recorded, so the field read at the end belongs to this
        // download.
        events.events.clear();
        std::optional<bool> result;
        spawn(executor, [&]() -> Task<void> { result = co_await store->refreshIfNeeded(true); });
        EXPECT_TRUE(executor.runUntil([&] { return result.has_value(); }, 60s));
        return events.field("rules.failed", "error");
    }

    testing::TempRoot root;
    testing::RecordedEvents events;
    ManualExecutor executor;
    testing::HttpsTestServer server;
};

// The two error codes tell how far a reply got. The format error means it was refused by its
// status or size, and the JSON error means the body was handed to the decoder.
TEST_F(RulesDownloadTest, OnlyAPlainOkAnswerWithinTheSizeBoundIsRead) {
    const std::string format = "VeloraClient.RoutingRules.Invalid:0";
    const std::string notJson = "NSCocoaErrorDomain:4864";
    const std::size_t limit = RoutingRules::maxBytes;
    EXPECT_EQ(outcome(HttpsReply::withStatus(204)), format);
    EXPECT_EQ(outcome(HttpsReply::redirect(301, server.url("/moved.json"))), format);
    // Two calls made two requests, so the 301 answer was not followed.
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(outcome(HttpsReply::withStatus(200, std::string(limit + 1, 'x'))), format);
    // Exactly the bound, announced or not, reaches the decoder (which refuses the x's as JSON).
    EXPECT_EQ(outcome(HttpsReply::withStatus(200, std::string(limit, 'x')).withoutLength()), notJson);
    // Without an announced length the headers give no reason to refuse, so the extra byte has to
    // be noticed while the body is being received.
    EXPECT_EQ(outcome(HttpsReply::withStatus(200, std::string(limit + 1, 'x')).withoutLength()), format);
    EXPECT_EQ(outcome(HttpsReply::withStatus(200, std::string(limit + 1, 'x')).asChunks(65'536)), format);
}

TEST(RulesDownloadLimits, AreTheServiceDocumentsLimits) {
    const auto limits = RoutingRuleStore::downloadLimits();
    EXPECT_EQ(limits.idleTimeout, 12s);
    EXPECT_EQ(limits.totalTimeout, 15s);
    EXPECT_EQ(limits.maxBodyBytes, RoutingRules::maxBytes);
    // An announced length one byte over the bound is refused from the headers alone, before a body
    // is read.
    EXPECT_THROW(limits.checkHeaders(200, RoutingRules::maxBytes + 1), RoutingRules::Invalid);
    // Success codes other than 200 do not count as an answer, even with a small body.
    EXPECT_THROW(limits.checkHeaders(203, 10), RoutingRules::Invalid);
    // A length of -1 means none was announced. It has to pass here, which leaves checkBody to
    // enforce the bound.
    EXPECT_NO_THROW(limits.checkHeaders(200, -1));
    EXPECT_NO_THROW(limits.checkBody(RoutingRules::maxBytes));
    EXPECT_THROW(limits.checkBody(RoutingRules::maxBytes + 1), RoutingRules::Invalid);
}

}  // namespace
}  // namespace velora
