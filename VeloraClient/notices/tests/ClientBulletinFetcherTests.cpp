/*
 * Checks how ClientBulletinFetcher::fetch chooses between a configured address and the fallback
 * address, with no network involved. Each test passes fetch a scripted download operation that
 * notes the addresses it is called with, runs the task on a ManualExecutor, and then compares the
 * result, the calls and the recorded events. An ordinary failure of the preferred address leads to
 * one fallback attempt and one event; a cancellation leads to neither.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VeloraClient/notices/ClientBulletinFetcher.h"
#include "VeloraClient/notices/tests/RecordedEvents.h"
#include "runtime/CurrentTask.h"
#include "runtime/ManualExecutor.h"
#include "runtime/TaskHandle.h"
#include "testsupport/AwaitTask.h"

namespace velora {
namespace {

using Event = testing::RecordedEvents::Event;

// A type apart from FallbackFailed, so the table test, which catches only the latter, fails if the
// preferred address's error reaches the caller.
struct PreferredFailed : std::runtime_error {
    PreferredFailed() : std::runtime_error("preferred") {}
};
struct FallbackFailed : std::runtime_error {
    FallbackFailed() : std::runtime_error("fallback") {}
};

// A download operation that answers each address as scripted and remembers the calls.
struct ScriptedDownload {
    std::optional<std::int64_t> preferredSchema;  // none: the preferred attempt fails
    std::optional<std::int64_t> fallbackSchema;   // none: the fallback attempt fails
    std::vector<std::string> calls;

    // The returned operation keeps a pointer to this object, so the object must outlive each task
    // made from it.
    ClientBulletinFetcher::Download operation() {
        return [this](std::string url) -> Task<ClientBulletin> {
            // Noted before either throw, so failed attempts are counted too.
            calls.push_back(url);
            // The address decides, not the order of calls: a preferred address equal to the
            // fallback gets fallbackSchema, which is why that row expects 2 from a single call.
            const bool fallback = url == ClientBulletinFetcher::fallbackURL();
            const auto schema = fallback ? fallbackSchema : preferredSchema;
            if (!schema && fallback) throw FallbackFailed();
            if (!schema) throw PreferredFailed();
            co_return ClientBulletin{.schemaVersion = *schema};
        };
    }
};

TEST(ClientBulletinFetch, PrefersTheConfiguredAddressAndFallsBackOnce) {
    const std::string preferred = "https://mv.example/info.json";
    const std::string fallback = ClientBulletinFetcher::fallbackURL();
    const std::vector<Event> fellBack = {{"bulletin.fallback", {{"endpoint", DiagnosticLog::endpoint(preferred)}}}};
    struct Case {
        const char* name;
        std::optional<std::string> preferred;
        std::optional<std::int64_t> preferredSchema, fallbackSchema;
        std::vector<std::string> calls;
        std::vector<Event> events;
        std::optional<std::int64_t> schema;  // none: the fallback's error
    } cases[] = {
        {"no preferred address", std::nullopt, 1, 2, {fallback}, {}, 2},
        {"no preferred address, fallback fails", std::nullopt, 1, std::nullopt, {fallback}, {}, std::nullopt},
        {"preferred is the fallback", fallback, std::nullopt, 2, {fallback}, {}, 2},
        {"preferred answers", preferred, 1, 2, {preferred}, {}, 1},
        {"preferred fails", preferred, std::nullopt, 2, {preferred, fallback}, fellBack, 2},
        {"both fail", preferred, std::nullopt, std::nullopt, {preferred, fallback}, fellBack, std::nullopt},
    };
    for (const auto& c : cases) {
        ManualExecutor executor;
        testing::RecordedEvents events;
        ScriptedDownload download{c.preferredSchema, c.fallbackSchema};
        const ClientBulletinFetcher fetcher(events.recorder());
        // Stays empty when the fallback's error is caught, which matches the rows that expect
        // none.
        std::optional<std::int64_t> schema;
        try {
            schema = testing::awaitTask(executor, fetcher.fetch(c.preferred, download.operation())).schemaVersion;
        } catch (const FallbackFailed&) {
        }
        EXPECT_EQ(schema, c.schema) << c.name;
        EXPECT_EQ(download.calls, c.calls) << c.name;
        EXPECT_EQ(events.events(), c.events) << c.name;
    }
}

TEST(ClientBulletinFetch, ACancelledTaskDoesNotFallBack) {
    ManualExecutor executor;
    testing::RecordedEvents events;
    std::vector<std::string> calls;
    const ClientBulletinFetcher fetcher(events.recorder());
    auto download = [&calls](std::string url) -> Task<ClientBulletin> {
        calls.push_back(url);
        co_await sleepFor(std::chrono::seconds(5));
        throw PreferredFailed();
    };
    bool cancelled = false;
    TaskHandle handle = spawn(executor, [&]() -> Task<void> {
        try {
            co_await fetcher.fetch("https://mv.example/info.json", download);
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    // The first run takes the download into its sleep, so the cancel lands while the preferred
    // attempt is in progress. The second run lets the CancellationError travel through fetch to
    // the catch above.
    executor.runUntilIdle();
    handle.cancel();
    executor.runUntilIdle();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(calls, std::vector<std::string>{"https://mv.example/info.json"});
    EXPECT_TRUE(events.events().empty());
}

}  // namespace
}  // namespace velora
