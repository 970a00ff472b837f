/*
 * Runs ClientBulletinFetcher's download operation against a local HTTPS test server and checks
 * both what the caller gets and which events were logged on the way. In DownloadFixture, a test
 * queues a reply on the server, attempt() performs one download with the server's own certificate
 * authority, and the recorded events are then compared. Replies must be queued before attempt(),
 * because it waits for the download to end before it returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeloraClient/notices/ClientBulletinFetcher.h"
#include "VeloraClient/notices/tests/RecordedEvents.h"
#include "platform/http/TransportError.h"
#include "runtime/ManualExecutor.h"
#include "testsupport/AwaitTask.h"
#include "testsupport/https/HttpsTestServer.h"

namespace velora {
namespace {

using Event = testing::RecordedEvents::Event;

const std::string validDocument = R"({"schema_version":1,"update":{"version":"2.0.0","minimum_macos":"12.0",)"
                                  R"("downloads":{"x86_64":"https://dl.example/x.dmg"},"notes":{"zh":"z","en":"e"}}})";

// The size must be no smaller than the document: the subtraction is unsigned, so a smaller one
// would wrap to a huge count and make append throw. Trailing spaces keep the JSON valid.
std::string padded(std::string document, std::size_t size) {
    document.append(size - document.size(), ' ');
    return document;
}

struct DownloadFixture {
    ManualExecutor executor;
    testing::HttpsTestServer server;
    testing::RecordedEvents events;
    // Declared after server because its initializer asks the server for the address, and members
    // are built in declaration order.
    std::string url = server.url("/macos-client-info.json");

    // The attempt's document, or the "error" field it logged.
    std::variant<ClientBulletin, std::string> attempt(std::chrono::milliseconds idle = std::chrono::seconds(12)) {
        const ClientBulletinFetcher fetcher(events.recorder());
        const auto download = fetcher.download({.idleTimeout = idle,
                                                .totalTimeout = std::chrono::seconds(15),
                                                .testCertificateAuthorityFile = server.authorityFile()});
        try {
            return testing::awaitTask(executor, download(url));
        } catch (const std::exception& error) {
            return DiagnosticLog::errorCode(error);
        }
    }
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& [name, fields] : events.events()) result.push_back(name);
        return result;
    }
};

TEST(ClientBulletinDownload, AcceptedDocumentIsLoggedStepByStep) {
    DownloadFixture f;
    f.server.enqueue(testing::HttpsReply::json(200, validDocument));
    const auto result = f.attempt();
    ASSERT_TRUE(std::holds_alternative<ClientBulletin>(result));
    EXPECT_EQ(std::get<ClientBulletin>(result).update->version, "2.0.0");
    EXPECT_EQ(f.events.events(), (std::vector<Event>{
                                     {"bulletin.request", {{"endpoint", DiagnosticLog::endpoint(f.url)}}},
                                     {"bulletin.response", {{"http", "200"}}},
                                     {"bulletin.received", {{"bytes", std::to_string(validDocument.size())}}},
                                 }));
}

// The 404 carries a valid document, so its status alone must refuse it. The body one byte over the
// limit is also broken JSON, yet it must give Invalid:0 and not the parser's 4864, which shows
// that size is checked before parsing.
TEST(ClientBulletinDownload, RefusedAnswersFailWithTheirCase) {
    const std::string response = "VeloraClient.ClientBulletin.Invalid:1";
    const std::string format = "VeloraClient.ClientBulletin.Invalid:0";
    struct Case {
        const char* name;
        testing::HttpsReply reply;
        std::string http;
        std::string error;
    } cases[] = {
        {"not found", testing::HttpsReply::withStatus(404, validDocument), "404", response},
        {"redirect not followed", testing::HttpsReply::redirect(302, "/elsewhere.json"), "302", response},
        {"one byte over", testing::HttpsReply::json(200, std::string(ClientBulletin::maximumBytes + 1, '{')), "200",
         format},
        {"longer than announced, in chunks",
         testing::HttpsReply::json(200, std::string(4 * ClientBulletin::maximumBytes, ' ')).asChunks(16'384), "200",
         format},
        {"a schema of 2", testing::HttpsReply::json(200, R"({"schema_version":2})"), "200", format},
        {"not JSON", testing::HttpsReply::json(200, "{"), "200", "NSCocoaErrorDomain:4864"},
    };
    for (const auto& c : cases) {
        DownloadFixture f;
        f.server.enqueue(c.reply);
        // A second request, from a followed redirect or a retry, would get a valid document here
        // and turn the expected error into a success.
        f.server.setDefaultReply(testing::HttpsReply::json(200, validDocument));
        EXPECT_EQ(f.attempt(), (std::variant<ClientBulletin, std::string>(c.error))) << c.name;
        EXPECT_EQ(f.server.requestCount(), 1u) << c.name;
        // A refused body leaves no bulletin.received, so the failure is the third event, at index
        // 2 below.
        EXPECT_EQ(f.names(), (std::vector<std::string>{"bulletin.request", "bulletin.response", "bulletin.failed"}))
            << c.name;
        EXPECT_EQ(f.events.events()[1].second.at("http"), c.http) << c.name;
        EXPECT_EQ(f.events.events()[2].second.at("error"), c.error) << c.name;
    }
}

// Together with the one-byte-over case above, this fixes the limit as inclusive.
TEST(ClientBulletinDownload, ABodyOfExactlyTheLimitIsDecoded) {
    DownloadFixture f;
    f.server.enqueue(testing::HttpsReply::json(200, padded(validDocument, ClientBulletin::maximumBytes)));
    EXPECT_TRUE(std::holds_alternative<ClientBulletin>(f.attempt()));
    EXPECT_EQ(f.events.events().back(),
              (Event{"bulletin.received", {{"bytes", std::to_string(ClientBulletin::maximumBytes)}}}));
}

TEST(ClientBulletinDownload, ASilentServerTimesOutAfterTheIdleLimit) {
    DownloadFixture f;
    // The answer stalls partway, after its status was logged, so bulletin.response still precedes
    // the failure. The 1-second idle limit is far below the 15-second total, so it is the one that
    // ends the attempt, with the URL loading system's timeout code -1001.
    f.server.enqueue(testing::HttpsReply::json(200, validDocument).stallingAfter(10));
    EXPECT_EQ(f.attempt(std::chrono::seconds(1)),
              (std::variant<ClientBulletin, std::string>("NSURLErrorDomain:-1001")));
    EXPECT_EQ(f.names(), (std::vector<std::string>{"bulletin.request", "bulletin.response", "bulletin.failed"}));
}

}  // namespace
}  // namespace velora
