// The daemon with a proxy store tool that its deadline's kill does not end: one that moved itself
// out of the process group the kill goes to, and one stuck in a read of a file system that never
// answers; and the service's stop while the tool answers only at its limit. A stand-in in place of
// the installed tool does each.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeloraHelper/HelperTexts.h"
#include "VeloraHelper/ServiceStop.h"
#include "VeloraHelper/StoreToolServices.h"
#include "VeloraHelper/tests/HelperInstallation.h"
#include "VeloraHelper/tests/ServiceGroup.h"
#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"
#include "testsupport/Eventually.h"
#include "testsupport/LoopbackPort.h"
#include "testsupport/StuckFileSystem.h"

namespace velora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class StuckStore : public ::testing::Test {
protected:
    void SetUp() override {
        installation = std::make_unique<HelperInstallation>(Transport::xpc);
        installation->scriptCore({});
        installation->replaceStoreTool(STORE_STAND_IN_PATH);
        files::mkdir(installation->root() / "mount", 0755);
        stuck = std::make_unique<StuckFileSystem>(installation->root() / "mount");
    }

    void TearDown() override {
        // Whatever the outcome, nothing the test started stays: every stand-in of every case is
        // killed, with the group one of them made, and the end of the file system lets a stand-in
        // stuck in its read end.
        noteStandIn();
        for (pid_t pid : standIns_) ::kill(pid, SIGKILL);
        for (pid_t group : groups_) ::kill(-group, SIGKILL);
        stuck.reset();
    }

    void behave(const std::string& behaviour) {
        noteStandIn();
        std::ofstream(installation->root() / "store-stand-in") << behaviour;
        fs::remove(installation->root() / "store-stand-in.pid");
        fs::remove(installation->root() / "store-stand-in.group");
    }

    pid_t standIn() {
        pid_t pid = 0;
        std::ifstream(installation->root() / "store-stand-in.pid") >> pid;
        if (pid > 0 && std::find(standIns_.begin(), standIns_.end(), pid) == standIns_.end()) standIns_.push_back(pid);
        return pid;
    }

    // Keeps the stand-in that ran last, and the group it made, for the tear-down.
    void noteStandIn() {
        standIn();
        pid_t group = 0;
        std::ifstream(installation->root() / "store-stand-in.group") >> group;
        if (group > 0) groups_.push_back(group);
    }

    // The service's stop, as the unit's ExecStop makes it, where a stop can place this process;
    // elsewhere the same signal and the same wait. 0 once the helper has ended, 1 at the bound.
    int stopDaemon() {
        if (stopCanPlaceThisProcess()) return stopService(std::to_string(installation->daemonPid()), stopBound);
        installation->signalDaemon(SIGTERM);
        return installation->waitForDaemonExit(stopBound) ? 0 : 1;
    }

    // A daemon on the stop's test timings (the service's stop bound 8 s, a store's deadline
    // `storeDeadline`, a kill grace of 1.5 s and a core's grace past the bound), with `storeTool`
    // installed as its proxy store tool.
    void serveForTheStop(const fs::path& storeTool, std::chrono::milliseconds storeDeadline) {
        installation->replaceStoreTool(storeTool);
        installation->startDaemon({"--service-stop-bound-ms", std::to_string(stopBound.count()), "--store-deadline-ms",
                                   std::to_string(storeDeadline.count()), "--kill-grace-ms", "1500",
                                   "--termination-grace-ms", "20000"});
        ASSERT_TRUE(installation->waitUntilServing()) << installation->daemonOutput();
    }

    static constexpr std::chrono::milliseconds stopBound{8000};

    void serve(std::chrono::milliseconds storeDeadline) {
        installation->startDaemon({"--store-deadline-ms", std::to_string(storeDeadline.count()), "--kill-grace-ms",
                                   "300", "--startup-timeout-ms", "3000", "--termination-grace-ms", "300"});
        ASSERT_TRUE(installation->waitUntilServing()) << installation->daemonOutput();
    }

    std::unique_ptr<HelperInstallation> installation;
    std::unique_ptr<StuckFileSystem> stuck;

private:
    std::vector<pid_t> standIns_;
    std::vector<pid_t> groups_;
};

// The start waits on the store up to the deadline and the grace and then fails as a start whose
// system proxy could not be set; a status from another session meanwhile is answered at once, and
// does not say running: the start has not succeeded.
TEST_F(StuckStore, AStartFailsWithinTheDeadlineAndTheGraceAndStatusIsAnsweredMeanwhile) {
    struct Case {
        std::string behaviour;
        // Whether the stand-in is where the group's kill, or any kill, will not end it.
        std::function<bool()> arrived;
        bool endsAtTheKill;
    };
    const Case cases[] = {
        {"leave-group", [&] { return fs::exists(installation->root() / "store-stand-in.group"); }, true},
        {"read " + stuck->file().string(), [&] { return stuck->waitForRead(0ms); }, false},
    };
    serve(5s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        behave(c.behaviour);
        auto client = installation->client();
        auto watcher = installation->client();
        ASSERT_FALSE(watcher->status().failure);
        auto started =
            std::async(std::launch::async, [&] { return client->start(proxyConfiguration(freeLoopbackPort())); });
        // Should the stand-in never get there, the test ends here; the start's wait is bounded by the
        // client's own limit, and the tear-down ends every stand-in.
        ASSERT_TRUE(eventually(c.arrived, 20s));
        EXPECT_EQ(watcher->status(), answer(false, "2"));
        EXPECT_EQ(started.wait_for(0s), std::future_status::timeout) << "the store was not waited on";
        // The client's own limit (20 s) is far beyond the deadline and the grace.
        EXPECT_EQ(started.get(), answer(false, HelperTexts::systemProxy));
        if (c.endsAtTheKill) {
            const pid_t pid = standIn();
            EXPECT_TRUE(eventually([pid] { return ::kill(pid, 0) != 0; }, 10s)) << "the stand-in outlived its kill";
        }
        // The daemon serves on; the core it ended is gone once its exit is handled.
        EXPECT_TRUE(eventually([&] { return watcher->status() == answer(false, HelperTexts::systemProxy); }, 20s));
    }
}

// A session that ends while its restore waits on the store: a status meanwhile tells of its end.
TEST_F(StuckStore, TheEndOfASessionReachesTheStatusWhileItsRestoreWaitsOnTheStore) {
    behave("answer");
    serve(120s);
    auto client = installation->client();
    auto watcher = installation->client();
    ASSERT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(true, "2"));
    EXPECT_EQ(watcher->status(), answer(true, "2"));
    behave("read " + stuck->file().string());
    ASSERT_TRUE(installation->signalCore(SIGKILL));
    EXPECT_TRUE(stuck->waitForRead(20s)) << "the restore did not reach the store";
    EXPECT_EQ(watcher->status(), answer(false, HelperTexts::coreExited(SIGKILL)));
}

std::size_t entriesOf(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A start while the user's store hangs leaves a tool stuck in a read no kill ends, which holds one
// descriptor of the helper until it ends. Once a few are stuck, a start runs no further tool: it
// fails at once, with a log line that names the user, and the helper's descriptors and threads stay
// as they are however many starts follow.
TEST_F(StuckStore, OnceAFewToolsAreStuckAStartFailsAtOnceAndTheHelperGrowsNoFurther) {
    behave("read " + stuck->file().string());
    const auto storeDeadline = 4s;
    serve(storeDeadline);
    auto client = installation->client();
    const auto stuckLimit = static_cast<int>(StoreToolServices::stuckLimit);
    // A start, once the core of the one before has ended; true when it took less than the store's
    // deadline.
    const auto failedStart = [&] {
        ClientAnswer answered;
        std::chrono::steady_clock::duration took{};
        EXPECT_TRUE(eventually(
            [&] {
                const auto began = std::chrono::steady_clock::now();
                answered = client->start(proxyConfiguration(freeLoopbackPort()));
                took = std::chrono::steady_clock::now() - began;
                return answered != answer(false, HelperTexts::busy);
            },
            20s));
        EXPECT_EQ(answered, answer(false, HelperTexts::systemProxy));
        return took < storeDeadline;
    };
    // A start whose tool the deadline killed before its read leaves nothing stuck: another follows.
    for (int run = 0; run < 10 && !stuck->waitForReads(stuckLimit, 0ms); ++run) failedStart();
    ASSERT_TRUE(stuck->waitForReads(stuckLimit, 0ms));

    const fs::path daemon = "/proc/" + std::to_string(installation->daemonPid());
    const auto descriptors = entriesOf(daemon / "fd");
    const auto threads = entriesOf(daemon / "task");
    for (int run = 0; run < 20; ++run) {
        ASSERT_TRUE(failedStart()) << "start " << run << " waited for a tool";
    }
    EXPECT_TRUE(eventually([&] { return entriesOf(daemon / "fd") <= descriptors; }, 10s));
    EXPECT_EQ(entriesOf(daemon / "task"), threads);
    std::size_t refusals = 0;
    for (const auto& line : installation->logLines())
        if (line.find("not started for uid " + std::to_string(allowedUID)) != std::string::npos) ++refusals;
    EXPECT_EQ(refusals, 20u);
}

// A journal left by an earlier run is put back on the manager's queue while the daemon serves: a
// store that hangs holds up the recovery, never the endpoint or a status.
TEST_F(StuckStore, WithAJournalPendingTheDaemonServesWhileTheRecoveryWaitsOnTheStore) {
    const plist::PlistDict record{
        {"before", plist::PlistDict{}}, {"applied", plist::PlistDict{{"mode", "manual"}}}, {"format", std::int64_t{2}}};
    files::writeAtomic(installation->journal(), plist::toBinary(plist::PlistDict{{"gnome", record}}), 0600);
    behave("read " + stuck->file().string());
    // Far longer than the daemon may take to serve.
    serve(120s);
    EXPECT_TRUE(stuck->waitForRead(20s));
    EXPECT_EQ(installation->client()->status(), answer(false, "2"));
    EXPECT_TRUE(fs::exists(installation->journal()));
}

// A core that neither SIGTERM nor the kill after it can end (it reads from the file system that
// never answers once asked to stop) is taken as ended by the kill a grace later: the stop is
// answered and the daemon goes on serving; the core is reaped once it can end.
TEST_F(StuckStore, ACoreTheKillCannotEndIsTakenAsEndedAGraceAfterItsKill) {
    installation->scriptCore({{"readOnSIGTERM", stuck->file().string()}});
    behave("answer");
    serve(5s);
    auto client = installation->client();
    ASSERT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(true, "2"));
    EXPECT_EQ(client->stop(), answer(true, ""));
    EXPECT_TRUE(stuck->waitForRead(0ms));
    EXPECT_TRUE(installation->signalCore(0)) << "the core was not stuck";
    EXPECT_EQ(client->status(), answer(false, HelperTexts::coreExited(SIGKILL)));
    stuck.reset();
    EXPECT_TRUE(eventually([&] { return !installation->signalCore(0); }, 10s));
}

std::size_t linesEndingWith(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(text); }));
}

// The stores the journal holds records of.
std::vector<std::string> journaled(const fs::path& journal) {
    std::vector<std::string> stores;
    const auto root = plist::parse(files::readAll(journal, 1 << 20), 1 << 20);
    if (const auto* records = root.as<plist::PlistDict>())
        for (const auto& [store, record] : *records) stores.push_back(store);
    return stores;
}

// The service's stop, as the unit's ExecStop makes it, while both stores answer only at their
// limit, past the stop's bound: each run of the tool takes from the stop's one deadline, so the
// helper ends within the bound, having left in the journal what it could not put back; a job its
// queue held from before the stop (the start-up's recovery), and a core that keeps its grace, are
// cut off at the stop's limit, the core then left to the unit's stop timeout. The next start puts
// everything back.
TEST_F(StuckStore, AStopWhileTheStoresAnswerOnlyAtTheirLimitEndsWithinItsBoundAndTheNextStartPutsThemBack) {
    const std::string leftText =
        "the proxy settings of gnome, kde could not all be put back; the journal keeps what is left";
    const auto serveWith = [&](const fs::path& storeTool) { serveForTheStop(storeTool, 10s); };
    installation->replaceStoreTool(VELORA_PROXY_STORE_PATH);
    installation->addServices();
    const struct {
        const char* name;
        // Whether the core still runs at the stop, or a killed helper left the stores switched for
        // the recovery of the stopped one.
        bool coreRuns;
        nlohmann::json core;
        std::string store;
        // Whether the restore runs to its end, or the stop's limit comes first.
        bool restores = true;
    } cases[] = {
        {"a core running", true, nlohmann::json::object(), "hang"},
        // Its termination grace outlasts the stop's bound: the unit's stop timeout ends it.
        {"a core that ignores SIGTERM", true, {{"ignoreSIGTERM", true}}, "hang", false},
        // Given up a kill grace after the deadline, still within the bound.
        {"a store the kill cannot end", true, nlohmann::json::object(), "read " + stuck->file().string()},
        {"the start-up's recovery waiting on a store", false, nlohmann::json::object(), "hang", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installation->scriptCore(c.core);
        ASSERT_NO_FATAL_FAILURE(serveWith(VELORA_PROXY_STORE_PATH));
        const int port = freeLoopbackPort();
        // Kept to the stop: the end of its session would end the core.
        auto client = installation->client();
        ASSERT_EQ(client->start(proxyConfiguration(port)), answer(true, "2"));
        ASSERT_TRUE(installation->pointsAt("gnome", port));
        behave(c.store);
        if (c.coreRuns) {
            installation->replaceStoreTool(STORE_STAND_IN_PATH);
        } else {
            ASSERT_NO_FATAL_FAILURE(serveWith(STORE_STAND_IN_PATH));
            ASSERT_TRUE(eventually([&] { return standIn() > 0; }, 20s)) << "the recovery did not reach the store";
        }
        const auto logged = linesEndingWith(installation->logLines(), leftText);

        EXPECT_EQ(stopDaemon(), 0) << "the helper outlasted the bound";
        EXPECT_EQ(installation->waitForDaemonExit(), 1);
        if (c.coreRuns && !c.restores) {
            // What the service manager does at the unit's stop timeout.
            EXPECT_TRUE(installation->signalCore(SIGKILL)) << "the core was killed within the helper's stop";
        } else {
            EXPECT_FALSE(installation->signalCore(0)) << "the core outlived the stop";
        }
        if (c.store.starts_with("read ")) EXPECT_TRUE(stuck->waitForRead(0ms)) << "the store was not stuck";
        EXPECT_EQ(journaled(installation->journal()), (std::vector<std::string>{"gnome", "kde"}));
        // A stop that ran its restore to its end says what it left; one cut off says nothing.
        EXPECT_EQ(linesEndingWith(installation->logLines(), leftText) - logged, c.coreRuns && c.restores ? 1u : 0u);
        installation->replaceStoreTool(VELORA_PROXY_STORE_PATH);
        EXPECT_TRUE(installation->pointsAt("gnome", port));

        ASSERT_NO_FATAL_FAILURE(serveWith(VELORA_PROXY_STORE_PATH));
        EXPECT_TRUE(eventually([&] { return !fs::exists(installation->journal()); }, 30s));
        EXPECT_EQ(installation->proxiesOf("gnome"), plist::PlistValue(HelperInstallation::userProxies()));
        EXPECT_EQ(installation->proxiesOf("kde"), plist::PlistValue(HelperInstallation::noProxies()));
    }
}

// A core told to end keeps its time to take its network down, whatever came before the stop: with
// nothing ahead of it, and behind a start whose read of a store runs to the tool's own limit, past
// the stop's deadline. The helper still ends within the stop's bound; a core still ending then goes
// on under its parent-death signal, and is never killed before its time. Whatever the helper could
// not put back, the next start does.
TEST_F(StuckStore, ACoreToldToEndDuringAStopKeepsItsTimeToEnd) {
    constexpr auto coreTakes = 3s;
    const fs::path signals = installation->root() / "core-signals.log";
    const auto coreEnded = [&] {
        std::ifstream log(signals);
        for (std::string line; std::getline(log, line);)
            if (line == "ended") return true;
        return false;
    };
    const auto serveWith = [&](const fs::path& storeTool) { serveForTheStop(storeTool, 5s); };
    installation->replaceStoreTool(VELORA_PROXY_STORE_PATH);
    installation->addServices();
    for (const bool startAhead : {false, true}) {
        SCOPED_TRACE(startAhead ? "a start's store read under way" : "nothing ahead of the stop");
        fs::remove(signals);
        installation->scriptCore(
            {{"terminateDelayMs", std::chrono::milliseconds(coreTakes).count()}, {"signalLog", signals.string()}});
        // Kept to the stop: the end of its session would end the core.
        auto client = installation->client();
        std::future<ClientAnswer> started;
        if (startAhead) {
            behave("hang");
            ASSERT_NO_FATAL_FAILURE(serveWith(STORE_STAND_IN_PATH));
            started =
                std::async(std::launch::async, [&] { return client->start(proxyConfiguration(freeLoopbackPort())); });
            ASSERT_TRUE(eventually([&] { return standIn() > 0; }, 20s)) << "the start did not reach the store";
        } else {
            ASSERT_NO_FATAL_FAILURE(serveWith(VELORA_PROXY_STORE_PATH));
            ASSERT_EQ(client->start(proxyConfiguration(freeLoopbackPort())), answer(true, "2"));
        }

        EXPECT_EQ(stopDaemon(), 0) << "the helper outlasted the bound";
        EXPECT_TRUE(installation->waitForDaemonExit().has_value());
        EXPECT_TRUE(eventually(coreEnded, 20s)) << "the core was not left its time to end";
        if (started.valid()) EXPECT_NE(started.get(), answer(true, "2"));

        ASSERT_NO_FATAL_FAILURE(serveWith(VELORA_PROXY_STORE_PATH));
        EXPECT_TRUE(eventually([&] { return !fs::exists(installation->journal()); }, 30s));
        EXPECT_EQ(installation->proxiesOf("gnome"), plist::PlistValue(HelperInstallation::userProxies()));
        EXPECT_EQ(installation->proxiesOf("kde"), plist::PlistValue(HelperInstallation::noProxies()));
    }
}

}  // namespace
}  // namespace velora::testing
