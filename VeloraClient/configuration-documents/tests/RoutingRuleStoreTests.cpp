/*
 * Drives a RoutingRuleStore through loading, due checks, downloads and saving, on a clock that
 * moves only when the test says so. Each download parks in a reply box, so a test calls check() to
 * start one, may change the address or call again while it waits, and then answers it. The
 * executor has to run until idle after each reply before results can be read. Cache files have to
 * be in place before makeStore(), because the store's source and rules are read straight after it.
 */
#include "VeloraClient/configuration-documents/RoutingRuleStore.h"

#include <chrono>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "VeloraClient/configuration-documents/tests/StoreTestSupport.h"
#include "platform/files/Files.h"
#include "runtime/CurrentTask.h"
#include "runtime/ManualExecutor.h"
#include "runtime/ReplyBox.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using Source = RoutingRuleStore::Source;

// The revision tells one set of rules from another in the expectations, and hours sets when a
// check is next due. The default gives two proxy names, p0 and p1, and one direct name, which are
// the counts the update event must report.
std::string rules(const std::string& revision, int hours = 6, std::size_t proxies = 2) {
    std::string proxy;
    for (std::size_t i = 0; i < proxies; ++i) proxy += (i ? ",\"p" : "\"p") + std::to_string(i) + ".example\"";
    return R"({"version":1,"revision":")" + revision +
           R"(","updated_at":"2024-05-01T00:00:00Z","update_interval_hours":)" + std::to_string(hours) +
           R"(,"proxy_domain_suffix":[)" + proxy + R"(],"direct_domain_suffix":["d.example"],"direct_ip_cidr":[]})";
}

// Two addresses are needed because back-off, cache origin and dropped results all depend on which
// address a download was for.
const std::string addressA = "https://rules-a.example/routing-rules.json";
const std::string addressB = "https://rules-b.example/routing-rules.json";

// A store on virtual time whose downloads the test answers, with the address it is told to use.
class RoutingRuleStoreTest : public ::testing::Test {
protected:
    // Downloads still waiting end, so no task outlives the test.
    void TearDown() override {
        // The list also holds boxes that a test has already answered, not only those still
        // waiting.
        for (const auto& box : pending) box.fail(RoutingRules::Invalid());
        executor.runUntilIdle();
    }

    // The callbacks capture the fixture and read its fields when called, so a test can change
    // address or attributesReadable after the store is made.
    RoutingRuleStore::Settings settings() {
        RoutingRuleStore::Settings s;
        s.cacheURL = cacheFile;
        s.bundledData = toBytes(rules("builtin"));
        s.urlProvider = [this] { return address; };
        s.record = events.recorder();
        // The address is taken by value so that the coroutine frame owns it while the download is
        // suspended.
        s.download = [this](std::string url) -> Task<Bytes> {
            requested.push_back(url);
            ReplyBox<Bytes> box;
            // The list gets a copy while the coroutine awaits its own box, so both copies have to
            // share one reply for the test to answer through pending.
            pending.push_back(box);
            co_return co_await box;
        };
        s.modificationTime = [this](const std::filesystem::path& file) -> std::optional<WallTime> {
            if (!attributesReadable) return std::nullopt;
            return WallTime(std::chrono::duration_cast<WallTime::duration>(
                std::chrono::nanoseconds(files::lstat(file).modifiedNanoseconds)));
        };
        return s;
    }
    void makeStore() { makeStore(settings()); }
    void makeStore(RoutingRuleStore::Settings s) { store = RoutingRuleStore::make(executor, std::move(s)); }

    // The result is shared with the task because the task may finish long after this returns. It
    // stays empty while a download waits for its answer. An empty optional does not equal false,
    // so comparing it with false also proves that the check has ended.
    std::shared_ptr<std::optional<bool>> check(bool force = false, std::optional<WallTime> now = std::nullopt) {
        auto result = std::make_shared<std::optional<bool>>();
        spawn(executor,
              [s = store, result, force, now]() -> Task<void> { *result = co_await s->refreshIfNeeded(force, now); });
        executor.runUntilIdle();
        return result;
    }
    // The index counts downloads in the order they started, and at() throws if the expected one
    // never began. The waiting task continues only when the executor runs.
    void answer(std::size_t index, const std::string& body) {
        pending.at(index).finish(toBytes(body));
        executor.runUntilIdle();
    }
    // The file time is set after the write, since writing would otherwise leave the current time
    // on the file. Passing no side text writes no side file, but it does not remove one that is
    // already there.
    void writeCache(const std::string& body, std::optional<std::string> side, WallTime modified) {
        files::mkdir(cacheFile.parent_path(), 0700, true);
        files::writeAtomic(cacheFile, toBytes(body), 0600);
        std::filesystem::last_write_time(cacheFile, std::filesystem::file_time_type::clock::from_sys(modified));
        if (side) files::writeAtomic(cacheFile.string() + ".source-url", toBytes(*side), 0600);
    }
    // Offsets count from the executor's present time, so at(5) and at(6) share one base as long as
    // the test does not advance the clock. Negative hours give a time in the past, as for an old
    // cache file.
    WallTime at(int hours, int minutes = 0, int seconds = 0) const {
        return executor.now() + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
               std::chrono::seconds(seconds);
    }

    // Members are destroyed in reverse order: the fixture drops its store first, while the
    // executor, the events and the folder that the store uses still exist.
    testing::TempRoot root;
    std::filesystem::path cacheFile = root.path() / "Support/Tesmora/routing-rules.json";
    testing::RecordedEvents events;
    ManualExecutor executor;
    std::string address = addressA;
    bool attributesReadable = true;
    std::vector<std::string> requested;
    std::vector<ReplyBox<Bytes>> pending;
    std::shared_ptr<RoutingRuleStore> store;
};

TEST_F(RoutingRuleStoreTest, FirstLaunchStartsFromTheBuiltInRulesAndDownloadsAtOnce) {
    makeStore();
    EXPECT_EQ(store->source().get(), Source::bundled);
    EXPECT_EQ(store->current().get()->revision(), "builtin");
    EXPECT_FALSE(store->lastSuccessfulUpdate().get());
    // Loading the built-in rules is silent; events start with the first request.
    EXPECT_TRUE(events.events.empty());
    const auto result = check();
    ASSERT_EQ(requested, std::vector<std::string>{addressA});
    answer(0, rules("downloaded"));
    EXPECT_EQ(*result, true);
    EXPECT_EQ(store->source().get(), Source::downloaded);
    // The cache must hold the downloaded bytes unchanged, not a rewritten form of the decoded
    // rules.
    EXPECT_EQ(toString(files::readAll(cacheFile, 1 << 20)), rules("downloaded"));
    EXPECT_EQ(toString(files::readAll(store->sideFileURL(), 1 << 20)), addressA);
    // This test never calls writeCache, so these modes are the store's own choice: files for the
    // owner alone, in a folder for the owner alone.
    EXPECT_EQ(files::lstat(cacheFile).mode, 0600u);
    EXPECT_EQ(files::lstat(store->sideFileURL()).mode, 0600u);
    EXPECT_EQ(files::lstat(cacheFile.parent_path()).mode, 0700u);
    EXPECT_EQ(events.names(), (std::vector<std::string>{"rules.request", "rules.updated"}));
    EXPECT_EQ(events.field("rules.updated", "proxyCount"), "2");
    EXPECT_EQ(events.field("rules.updated", "directCount"), "1");
}

TEST_F(RoutingRuleStoreTest, UndecodableBuiltInRulesAndNoCacheLeaveNoRules) {
    auto s = settings();
    // An empty object lacks the required keys, so it fails to decode. The store is still created,
    // but holds no rules.
    s.bundledData = toBytes("{}");
    makeStore(std::move(s));
    EXPECT_EQ(store->source().get(), Source::unavailable);
    EXPECT_FALSE(store->current().get());
}

TEST_F(RoutingRuleStoreTest, ACacheWithoutSideFileCountsAsFromTheBuiltInAddress) {
    writeCache(rules("cached", 6), std::nullopt, at(-1));
    address = RoutingRuleStore::remoteURL();
    makeStore();
    EXPECT_EQ(store->source().get(), Source::cache);
    EXPECT_EQ(store->current().get()->revision(), "cached");
    ASSERT_TRUE(store->lastSuccessfulUpdate().get());
    // Same address: not due before six hours after the file's time.
    EXPECT_EQ(*check(false, at(4, 59, 59)), false);
    EXPECT_TRUE(requested.empty());
    // The file is one hour old at the start, so its six hours run out at at(5). One second earlier
    // is not due, and the exact moment is.
    check(false, at(5));
    EXPECT_EQ(requested.size(), 1u);
    answer(0, rules("next"));

    // Another configured address downloads at once.
    writeCache(rules("cached", 6), std::nullopt, at(-1));
    // The file is still well within its interval, so only the changed address can make this check
    // due.
    address = addressB;
    makeStore();
    check(false, at(0));
    EXPECT_EQ(requested.back(), addressB);
}

TEST_F(RoutingRuleStoreTest, ACacheWithUnreadableAttributesIsDueAtOnce) {
    writeCache(rules("cached"), addressA, at(0));
    // The rules in the file are still used; only their age is unknown. Without an age no interval
    // can hold the check back, although the file was written just now.
    attributesReadable = false;
    makeStore();
    EXPECT_EQ(store->source().get(), Source::cache);
    EXPECT_FALSE(store->lastSuccessfulUpdate().get());
    check();
    EXPECT_EQ(requested.size(), 1u);
}

TEST_F(RoutingRuleStoreTest, BadCachesAreIgnoredAndLeftOnDisk) {
    // The first body is valid JSON that breaks a rule, and the second is valid rules spoiled by
    // one trailing character. Both must fall back to the built-in rules and leave the file as it
    // was.
    for (const std::string& body : {std::string("{\"version\": 2}"), rules("bad") + "x"}) {
        writeCache(body, addressA, at(0));
        makeStore();
        EXPECT_EQ(store->source().get(), Source::bundled);
        EXPECT_EQ(toString(files::readAll(cacheFile, 1 << 20)), body);
    }
    std::filesystem::remove(cacheFile);
    // Opening a FIFO for reading normally waits for a writer, so a store that simply opened this
    // path would hang here.
    ASSERT_EQ(::mkfifo(cacheFile.c_str(), 0600), 0);
    makeStore();
    EXPECT_EQ(store->source().get(), Source::bundled);
}

TEST_F(RoutingRuleStoreTest, SuccessIsDueAgainAfterTheIntervalAndEqualIsDue) {
    makeStore();
    check(false, at(0));
    answer(0, rules("six hours", 6));
    EXPECT_EQ(*check(false, at(5, 59, 59)), false);
    // This success counts from the time passed in, six hours, and not from the executor's clock,
    // which stands still. The next check is therefore due at twelve hours, and 11:59:59 is too
    // early.
    check(false, at(6));
    EXPECT_EQ(requested.size(), 2u);
    answer(1, rules("again", 6));
    // The clock set back: not due until it reaches the last success plus the interval.
    EXPECT_EQ(*check(false, at(1)), false);
    EXPECT_EQ(*check(false, at(11, 59, 59)), false);
    EXPECT_EQ(requested.size(), 2u);
}

TEST_F(RoutingRuleStoreTest, AFailedAttemptBacksOffNineHundredSecondsForThatAddressOnly) {
    makeStore();
    // The failure at 10:00 holds this address back until 10:15, so 10:14:59 is refused. The other
    // address is tried at 10:05, inside that same period.
    check(false, at(10));
    pending[0].fail(RoutingRules::Invalid());
    executor.runUntilIdle();
    EXPECT_TRUE(store->refreshFailed().get());
    EXPECT_EQ(events.field("rules.failed", "error"), "VeloraClient.RoutingRules.Invalid:0");
    EXPECT_EQ(*check(false, at(10, 14, 59)), false);
    EXPECT_EQ(requested.size(), 1u);
    address = addressB;
    check(false, at(10, 5));
    EXPECT_EQ(requested.back(), addressB);
    answer(1, rules("b"));
    EXPECT_FALSE(store->refreshFailed().get());
    address = addressA;
    // The back-off for this address has just ended, and the rules now held came from the other
    // address, so their interval does not delay it.
    check(false, at(10, 15));
    EXPECT_EQ(requested.back(), addressA);
}

TEST_F(RoutingRuleStoreTest, ForcedChecksSkipDueTimesButNotARunningDownload) {
    makeStore();
    check(true, at(0));
    const std::size_t eventsBefore = events.events.size();
    // Force does not start a second download beside a running one: this call ends at once with
    // false, and leaves no event or request behind.
    EXPECT_EQ(*check(true, at(0)), false);
    EXPECT_EQ(events.events.size(), eventsBefore);
    EXPECT_EQ(requested.size(), 1u);
    pending[0].fail(RoutingRules::Invalid());
    executor.runUntilIdle();
    // The forced attempt started the back-off like any other; a forced call ignores it.
    EXPECT_EQ(*check(false, at(0, 14, 59)), false);
    const auto forced = check(true, at(0, 14, 59));
    ASSERT_EQ(requested.size(), 2u);
    answer(1, rules("forced", 6));
    EXPECT_EQ(*forced, true);
    // Within the rules' interval only a forced call downloads.
    EXPECT_EQ(*check(false, at(1)), false);
    // The rules arrived at 0:14:59 with a six-hour interval, so one hour is far too early for an
    // unforced check.
    check(true, at(1));
    EXPECT_EQ(requested.size(), 3u);
}

TEST_F(RoutingRuleStoreTest, AnAddressChangeDuringTheDownloadDropsTheResultAndChecksTheNewAddress) {
    // Both endings must look the same from outside, since a reply for an abandoned address says
    // nothing about the new one.
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "success" : "failure");
        events.events.clear();
        requested.clear();
        pending.clear();
        address = addressA;
        makeStore();
        const auto result = check();
        // The change comes while the download waits, so the store can notice it only by asking for
        // the address again once the reply is in.
        address = addressB;
        if (succeeds) {
            pending[0].finish(toBytes(rules("for A")));
        } else {
            pending[0].fail(RoutingRules::Invalid());
        }
        executor.runUntilIdle();
        // The first check has ended with false although the request to the second address is still
        // unanswered, so it does not wait for that follow-up.
        EXPECT_EQ(*result, false);
        EXPECT_EQ(store->current().get()->revision(), "builtin");
        EXPECT_FALSE(std::filesystem::exists(cacheFile));
        EXPECT_FALSE(store->refreshFailed().get());
        // Two requests with nothing between them: the dropped reply is logged neither as an update
        // nor as a failure.
        EXPECT_EQ(events.names(), (std::vector<std::string>{"rules.request", "rules.request"}));
        EXPECT_EQ(requested, (std::vector<std::string>{addressA, addressB}));
    }
}

TEST_F(RoutingRuleStoreTest, AFetchStandInStillLogsAndKeepsTheAddress) {
    auto s = settings();
    int fetched = 0;
    // This callback is given no address, yet the request event and the side file must still name
    // the configured one.
    s.fetch = [&fetched]() -> Task<Bytes> {
        ++fetched;
        co_return toBytes(rules("fetched"));
    };
    makeStore(std::move(s));
    EXPECT_EQ(*check(), true);
    EXPECT_EQ(fetched, 1);
    EXPECT_TRUE(requested.empty());
    EXPECT_EQ(events.field("rules.request", "endpoint"), DiagnosticLog::endpoint(addressA));
    EXPECT_EQ(toString(files::readAll(store->sideFileURL(), 1 << 20)), addressA);
}

TEST_F(RoutingRuleStoreTest, CommitPublishesInOrderAndASideFileFailureKeepsTheNewCacheBytes) {
    makeStore();
    std::vector<std::string> order;
    auto a = store->lastSuccessfulUpdate().subscribe([&](const auto&) { order.push_back("lastSuccessfulUpdate"); });
    auto b = store->current().subscribe([&](const auto&) { order.push_back("current"); });
    auto c = store->source().subscribe([&](const auto&) { order.push_back("source"); });
    check();
    answer(0, rules("ordered"));
    // An observer of source can rely on the rules and the update time being already in place.
    EXPECT_EQ(order, (std::vector<std::string>{"lastSuccessfulUpdate", "current", "source"}));

    std::filesystem::remove(store->sideFileURL());
    // A directory at that path makes writing the side file fail after the cache file has been
    // replaced. The new bytes stay on disk, while the store keeps its earlier rules in memory and
    // reports a failure.
    std::filesystem::create_directory(store->sideFileURL());
    // Force is needed because the rules just downloaded are still within their interval.
    check(true);
    answer(1, rules("side file blocked"));
    EXPECT_EQ(toString(files::readAll(cacheFile, 1 << 20)), rules("side file blocked"));
    EXPECT_EQ(store->current().get()->revision(), "ordered");
    EXPECT_TRUE(store->refreshFailed().get());
    EXPECT_EQ(events.names().back(), "rules.failed");
}

TEST_F(RoutingRuleStoreTest, TheLoopChecksAtOnceThenSixtySecondsAfterEachCheckEnds) {
    auto s = settings();
    std::vector<Duration> downloads;
    s.download = [&](std::string) -> Task<Bytes> {
        downloads.push_back(executor.uptime());
        co_await sleepFor(5s);
        throw RoutingRules::Invalid();
    };
    makeStore(std::move(s));
    store->startUpdates();
    // The repeated call must not add downloads: the times expected below are those of a single
    // loop.
    store->startUpdates();
    // The first download ends at 5 s, so checks follow at 65, 125 and so on, and 905 is the first
    // one that the back-off lets through. That download ends at 910, which leads to 1810 in the
    // same way.
    executor.advance(2000s);
    // Failures back off 900 s; the loop's ticks drift by the 5 s each download takes.
    EXPECT_EQ(downloads, (std::vector<Duration>{0s, 905s, 1810s}));
}

TEST_F(RoutingRuleStoreTest, TheLoopOfADestroyedStoreOnlySleeps) {
    makeStore();
    store->startUpdates();
    executor.runUntilIdle();
    answer(0, rules("one"));
    store.reset();
    // Forty-eight hours is far beyond the six-hour interval, so a loop that kept the store alive
    // would have downloaded again.
    executor.advance(48h);
    EXPECT_EQ(requested.size(), 1u);
}

}  // namespace
}  // namespace velora
