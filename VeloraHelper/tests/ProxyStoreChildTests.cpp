// How the helper runs its proxy store tool: a stand-in installed in its place, signed like the real
// one, does what a faulty or hostile tool would and records what it was given.
#include <signal.h>
#include <sys/inotify.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeloraHelper/HelperPaths.h"
#include "VeloraHelper/StoreToolServices.h"
#include "VeloraHelper/SystemProxy.h"
#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"
#include "platform/syslog/CapturingLogSink.h"
#include "runtime/UniqueFd.h"
#include "testsupport/Eventually.h"
#include "testsupport/ProcessFootprint.h"
#include "testsupport/ScopedEnvironment.h"
#include "testsupport/StuckFileSystem.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using plist::PlistDict;
using testing::eventually;

constexpr uid_t user = 4242;

class ProxyStoreChild : public ::testing::Test {
protected:
    void SetUp() override {
        files::mkdir(paths.helperFolder(), 0755, true);
        std::filesystem::copy_file(STORE_STAND_IN_PATH, tool());
        files::chmod(tool(), 0755);
    }

    std::filesystem::path tool() const { return paths.helperFolder() / StoreToolServices::toolName; }

    void behave(const std::string& behaviour) const { std::ofstream(root.path() / "store-stand-in") << behaviour; }

    // What the stand-in recorded last: its arguments or environment, each entry ended by NUL.
    std::vector<std::string> recorded(const std::string& what) const {
        std::ifstream in(root.path() / ("store-stand-in." + what), std::ios::binary);
        std::vector<std::string> entries;
        for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
        return entries;
    }

    // So that a stand-in killed before it wrote its pid is not taken for the one before it.
    void forgetStandIn() const { std::filesystem::remove(root.path() / "store-stand-in.pid"); }

    pid_t standIn() const {
        pid_t pid = 0;
        std::ifstream(root.path() / "store-stand-in.pid") >> pid;
        return pid;
    }

    // True once the stand-in that ran last is gone (killed or ended, and reaped).
    bool standInGone() const {
        const pid_t pid = standIn();
        return pid > 0 && eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 10s);
    }

    // Runs `call` on a thread of its own and gives its result, which must come within `bound`. When
    // it does not, the test fails, the stand-in is killed and `release` lets go of whatever else
    // holds it, so that the call ends and nothing of the test is left running.
    template <class Call>
    auto within(std::chrono::seconds bound, Call call, const std::function<void()>& release = {}) const {
        auto result = std::async(std::launch::async, call);
        if (result.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << "no answer within " << bound.count() << " s";
            if (const pid_t pid = standIn(); pid > 0) ::kill(pid, SIGKILL);
            if (release) release();
        }
        return result.get();
    }

    static PlistDict answer(std::size_t padding) { return PlistDict{{"Padding", std::string(padding, 'x')}}; }

    testing::TempRoot root;
    HelperPaths paths{root.path()};
};

TEST_F(ProxyStoreChild, OnlyAnAnswerOfAToolThatEndedWellWithinTheCapIsTaken) {
    // The bytes of the stand-in's answer around its padding; the cap is 1 MiB, far above a store's
    // 64 KiB ignore-hosts list.
    const std::size_t frame = 122;
    const std::size_t cap = 1024 * 1024;
    struct Case {
        std::string behaviour;
        std::optional<PlistDict> read;
    };
    const Case cases[] = {
        {"answer", answer(0)},
        {"size " + std::to_string(64 * 1024 + 1), answer(64 * 1024 + 1 - frame)},
        {"size " + std::to_string(cap), answer(cap - frame)},
        // One byte more is cut off, though what came is a whole dictionary.
        {"size " + std::to_string(cap + 1), std::nullopt},
        {"fail", std::nullopt},
        {"crash", std::nullopt},
    };
    StoreToolServices services(paths, user);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        behave(c.behaviour);
        EXPECT_EQ(services.read("gnome"), c.read);
        EXPECT_EQ(services.write("gnome", answer(1)).has_value(), c.read.has_value());
    }

    // A change the tool could not take is refused before it runs.
    behave("answer");
    forgetStandIn();
    EXPECT_FALSE(services.write("gnome", answer(2 * cap)));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "store-stand-in.pid"));
}

// A write's answer tells which keys were not written; anything but an array of key names tells
// nothing, and so says that how the write ended is not known.
TEST_F(ProxyStoreChild, AWriteAnswerThatIsNoArrayOfKeyNamesIsNoAnswer) {
    const std::string prologue = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
    struct Case {
        const char* name;
        std::string answer;
        std::optional<std::vector<std::string>> unwritten;
    };
    const Case cases[] = {
        {"no key left", prologue + "<array/>\n</plist>\n", std::vector<std::string>{}},
        {"a key left", prologue + "<array>\n<string>mode</string>\n</array>\n</plist>\n",
         std::vector<std::string>{"mode"}},
        {"a dictionary", prologue + "<dict/>\n</plist>\n", std::nullopt},
        {"a number among the names",
         prologue + "<array>\n<string>mode</string>\n<integer>1</integer>\n</array>\n</plist>\n", std::nullopt},
        {"a name alone", prologue + "<string>mode</string>\n</plist>\n", std::nullopt},
        {"no property list", "mode\n", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    StoreToolServices services(paths, user);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files::writeAtomic(root.path() / "answer", toBytes(c.answer), 0644);
        behave("verbatim " + (root.path() / "answer").string());
        EXPECT_EQ(services.write("gnome", answer(1)), c.unwritten);
    }
}

// libplist aborts the process that reads a string with a NUL inside: a child's answer must never
// end the root helper.
TEST_F(ProxyStoreChild, AnAnswerWithANulInsideAStringIsRefused) {
    behave("nul");
    EXPECT_EQ(StoreToolServices(paths, user).read("gnome"), std::nullopt);
}

TEST_F(ProxyStoreChild, AToolStillRunningAtTheDeadlineIsKilledAndFails) {
    // Both have answered in full; only their end is missing. Without the kill the stand-in stays
    // 20 seconds, long past this deadline, and then ends well. The deadline leaves a stand-in built
    // with sanitizers on a loaded machine time to start and write its pid.
    StoreToolServices services(paths, user, {.storeDeadline = 3s});
    for (const char* behaviour : {"hang", "answer-and-wait"}) {
        SCOPED_TRACE(behaviour);
        behave(behaviour);
        forgetStandIn();
        EXPECT_EQ(within(15s, [&] { return services.read("gnome"); }), std::nullopt);
        EXPECT_TRUE(standInGone());
        forgetStandIn();
        EXPECT_FALSE(within(15s, [&] { return services.write("gnome", answer(1)); }));
        EXPECT_TRUE(standInGone());
    }
}

TEST_F(ProxyStoreChild, AToolThatNeverStopsTalkingIsCutOffAtTheCapWithoutWaitingForTheDeadline) {
    behave("flood");
    StoreToolServices services(paths, user, {.storeDeadline = std::chrono::hours(1)});
    EXPECT_EQ(within(60s, [&] { return services.read("gnome"); }), std::nullopt);
    EXPECT_TRUE(standInGone());
}

TEST_F(ProxyStoreChild, TheToolGetsTheProxiesOnItsInputAndNothingOfThemOrOfTheHelpersEnvironmentElsewhere) {
    testing::ScopedEnvironment helperEnvironment({{"VELORA_HELPER_ONLY", "secret"},
                                                  {"GSETTINGS_BACKEND", "memory"},
                                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/root-bus"}});
    // Text a shell would act on, were there one.
    const PlistDict proxies{{"HTTPProxy", "$(touch /tmp/owned); `id` | rm -rf ~ & echo '\"'"},
                            {"ExceptionsList", plist::PlistArray{"*.local; reboot", "a b\tc\n"}}};
    behave("answer");
    ASSERT_TRUE(StoreToolServices(paths, user).write("kde", proxies));
    const std::vector<std::string> expected = {tool().string(),      "--uid", "4242", "--system-root",
                                               root.path().string(), "write", "kde"};
    EXPECT_EQ(recorded("arguments"), expected);
    EXPECT_EQ(recorded("environment"), std::vector<std::string>{"PATH=/usr/bin:/bin"});
    EXPECT_EQ(recorded("input"), std::vector<std::string>{plist::toXml(proxies)});

    ASSERT_TRUE(StoreToolServices(paths, user).read("gnome"));
    EXPECT_EQ(recorded("arguments"), (std::vector<std::string>{tool().string(), "--uid", "4242", "--system-root",
                                                               root.path().string(), "read", "gnome"}));
    EXPECT_EQ(recorded("input"), std::vector<std::string>{});
}

// Kills at the deadline that do not end the tool: it moved itself out of the group the kill goes
// to, or it waits in a read of a file system that never answers, which no signal ends. The answer
// (nothing) comes all the same, within the deadline and the grace, and the tool is reaped once it
// can end, with nothing of it left open.
TEST_F(ProxyStoreChild, AToolTheKillDoesNotEndIsGivenUpAfterTheGraceAndReapedWhenItEnds) {
    // The deadline leaves a stand-in built with sanitizers on a loaded machine time to get where
    // it stays.
    StoreToolServices services(paths, user, {.killGrace = 300ms, .storeDeadline = 3s});
    // Whatever reaps the tools is there before the descriptors are counted.
    behave("answer");
    ASSERT_TRUE(services.read("gnome"));
    const auto descriptors = testing::settledCount(testing::openDescriptors);
    files::mkdir(root.path() / "mount", 0755);
    auto stuck = std::make_unique<testing::StuckFileSystem>(root.path() / "mount");
    struct Case {
        std::string behaviour;
        // Whether the stand-in got where the kill misses it; what lets it end afterwards.
        std::function<bool()> arrived;
        std::function<void()> release;
    };
    const Case cases[] = {
        {"leave-group", [&] { return std::filesystem::exists(root.path() / "store-stand-in.group"); }, [] {}},
        {"read " + stuck->file().string(),
         [&] { return stuck && stuck->waitForRead(0ms) && ::kill(standIn(), 0) == 0; }, [&] { stuck.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        behave(c.behaviour);
        forgetStandIn();
        auto read = [&] { return services.read("gnome"); };
        EXPECT_EQ(within(30s, read, c.release), std::nullopt);
        EXPECT_TRUE(c.arrived());
        c.release();
        const bool gone = standInGone();
        EXPECT_TRUE(gone);
        if (!gone) ::kill(standIn(), SIGKILL);
    }
    EXPECT_TRUE(testing::settlesAtMost(testing::openDescriptors, descriptors));
}

// Every run of the tool that its kill cannot end is given up and holds the helper's descriptor of it
// until it ends. While a few such runs of the user's are stuck, no further run starts: each fails at
// once, with a log line that names the user's home, and the helper's descriptors and threads stay
// as they were however many runs are asked for. Once the stuck runs end, the tool runs again.
TEST_F(ProxyStoreChild, WhileAFewRunsAreStuckNoFurtherRunStartsAndNothingGrows) {
    files::mkdir(root.path() / "mount", 0755);
    auto stuck = std::make_unique<testing::StuckFileSystem>(root.path() / "mount");
    auto log = std::make_shared<syslog::CapturingLogSink>();
    // A user with a home: nobody's is "/nonexistent".
    const uid_t nobody = 65534;
    StoreToolServices services(paths, nobody, {.killGrace = 100ms, .storeDeadline = 3s}, log);
    behave("read " + stuck->file().string());
    // A run whose tool its deadline killed before the read does not count: another one is asked for.
    for (int run = 0; run < 10 && !stuck->waitForReads(StoreToolServices::stuckLimit, 0ms); ++run)
        EXPECT_EQ(within(30s, [&] { return services.read("gnome"); }), std::nullopt);
    ASSERT_TRUE(stuck->waitForReads(StoreToolServices::stuckLimit, 0ms));
    ASSERT_TRUE(log->lines().empty());

    const auto descriptors = testing::settledCount(testing::openDescriptors);
    const auto threads = testing::settledCount(testing::runningThreads);
    forgetStandIn();
    for (int run = 0; run < 100; ++run) {
        const auto began = std::chrono::steady_clock::now();
        ASSERT_EQ(within(30s, [&] { return services.read("gnome"); }), std::nullopt);
        ASSERT_LT(std::chrono::steady_clock::now() - began, 1s) << "run " << run << " waited for its tool";
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() / "store-stand-in.pid")) << "a tool was started";
    // A run killed by its deadline above may still hold its pipe when they were counted, and close it
    // since: a hundred refused runs must add none.
    EXPECT_TRUE(testing::settlesAtMost(testing::openDescriptors, descriptors));
    EXPECT_TRUE(testing::settlesAtMost(testing::runningThreads, threads));
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_NE(lines.back().find("uid 65534"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("/nonexistent"), std::string::npos) << lines.back();

    stuck.reset();
    behave("answer");
    EXPECT_TRUE(eventually([&] { return services.read("gnome").has_value(); }));
}

// During the helper's stop a run starts only while the stop's deadline is ahead: once it has passed,
// the tool is not even opened, let alone started and killed at once.
TEST_F(ProxyStoreChild, NoRunStartsOnceTheHelpersStopIsPastItsDeadline) {
    behave("answer");
    const UniqueFd opens(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(opens);
    ASSERT_GE(::inotify_add_watch(opens.get(), tool().c_str(), IN_OPEN), 0);
    // Whether the tool was opened (for its checks, or by its start) since the last look.
    const auto opened = [&] {
        alignas(inotify_event) char events[4096];
        bool any = false;
        while (::read(opens.get(), events, sizeof events) > 0) any = true;
        return any;
    };
    const struct {
        const char* name;
        std::chrono::milliseconds left;
        bool runs;
    } cases[] = {
        {"time left", std::chrono::hours(1), true},
        {"past the deadline", 0ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stop = std::make_shared<StopDeadline>();
        stop->begin(c.left);
        StoreToolServices services(paths, user, {}, std::make_shared<syslog::CapturingLogSink>(), stop);
        forgetStandIn();
        EXPECT_EQ(services.read("gnome").has_value(), c.runs);
        EXPECT_EQ(services.write("gnome", answer(1)).has_value(), c.runs);
        EXPECT_EQ(opened(), c.runs);
        EXPECT_EQ(std::filesystem::exists(root.path() / "store-stand-in.pid"), c.runs);
    }
}

// The system proxy sees a tool that fails or runs out of time as a preferences failure.
TEST_F(ProxyStoreChild, AFailingOrHangingToolIsAPreferencesFailureOfTheSystemProxy) {
    files::mkdir(paths.runRoot().parent_path(), 0755, true);
    auto services = std::make_shared<StoreToolServices>(paths, user, HelperTimings{.storeDeadline = 300ms});
    ASSERT_FALSE(services->present().empty()) << "GNOME's proxy schema is not installed";
    SerialQueue queue{"com.tesmora.helper.core"};
    for (const std::string behaviour : {"fail", "hang", "size 1048577"}) {
        SCOPED_TRACE(behaviour);
        behave(behaviour);
        auto proxy = SystemProxy::create({root.path(), 1h, std::make_shared<syslog::CapturingLogSink>(), services});
        EXPECT_TRUE(within(15s, [&] {
            try {
                proxy->install(7890, queue, {});
            } catch (const SystemProxy::Failure&) {
                return true;
            }
            return false;
        }));
        EXPECT_FALSE(proxy->hasRecords());
    }
}

}  // namespace
}  // namespace velora
