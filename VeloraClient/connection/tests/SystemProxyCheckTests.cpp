/*
 * Tests when SystemProxyCheck takes the system proxy as pointing at a local port, and how long it
 * waits for that. The fixture keeps one settings dictionary under a mutex: publish() replaces it,
 * and the closure from reader() copies it at each read, so a change made during a wait is seen at
 * the next look. The table test alters one key of a passing dictionary at a time, and the wait
 * tests move a ManualExecutor's clock by hand.
 */
#include "VeloraClient/connection/SystemProxyCheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <mutex>
#include "platform/plist/PlistValue.h"
#include "runtime/CancellationError.h"
#include "runtime/ManualExecutor.h"
#include "runtime/TaskHandle.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using plist::PlistDict;
using plist::PlistValue;

// Builds settings that pass the check for `port`: each kind gets three keys, such as HTTPEnable,
// HTTPProxy and HTTPPort.
PlistDict activeProxies(std::int64_t port) {
    PlistDict proxies;
    for (std::string kind : {"HTTP", "HTTPS", "SOCKS"}) {
        proxies[kind + "Enable"] = PlistValue(std::int64_t{1});
        proxies[kind + "Proxy"] = PlistValue("127.0.0.1");
        proxies[kind + "Port"] = PlistValue(port);
    }
    proxies["ExceptionsList"] = PlistValue(plist::PlistArray{PlistValue("*.local")});
    return proxies;
}

class SystemProxyCheckTest : public ::testing::Test {
protected:
    // The settings in effect as the check reads them; anything but a dictionary is no settings.
    void publish(const std::optional<PlistValue>& value) {
        std::lock_guard guard(lock);
        published.reset();
        if (value && value->as<PlistDict>()) published = *value->as<PlistDict>();
    }
    bool check(std::int64_t port = 20000) { return SystemProxyCheck::isActive(port, reader()); }
    // The closure refers to the fixture, so it must not be used after the test ends. It returns a
    // copy made under the lock.
    SystemProxyCheck::ProxiesReader reader() {
        return [this] {
            std::lock_guard guard(lock);
            return published;
        };
    }

    std::mutex lock;
    std::optional<PlistDict> published;
};

TEST_F(SystemProxyCheckTest, AllThreeKindsOnTheLocalPort) {
    EXPECT_FALSE(check()) << "nothing published";
    publish(PlistValue(activeProxies(20000)));
    EXPECT_TRUE(check());
    EXPECT_FALSE(check(20001));
    publish(PlistValue("not a dictionary"));
    EXPECT_FALSE(check());
}

TEST_F(SystemProxyCheckTest, EveryKindMustPass) {
    struct Row {
        const char* name;
        std::string key;
        std::optional<PlistValue> value;  // none: the key is removed
        bool active;
    };
    const Row rows[] = {
        {"SOCKS disabled", "SOCKSEnable", PlistValue(std::int64_t{0}), false},
        {"HTTP enable missing", "HTTPEnable", std::nullopt, false},
        {"enable as text", "HTTPSEnable", PlistValue("1"), false},
        {"enable as Boolean", "HTTPSEnable", PlistValue(true), true},
        {"enable as real", "SOCKSEnable", PlistValue(1.0), true},
        {"enable as negative integer", "HTTPEnable", PlistValue(std::int64_t{-1}), true},
        {"enable as Boolean false", "HTTPSEnable", PlistValue(false), false},
        {"enable as real 0.0", "SOCKSEnable", PlistValue(0.0), false},
        {"host localhost", "HTTPProxy", PlistValue("localhost"), false},
        {"host ::1", "SOCKSProxy", PlistValue("::1"), false},
        {"host with a space", "HTTPSProxy", PlistValue("127.0.0.1 "), false},
        {"host missing", "HTTPSProxy", std::nullopt, false},
        {"port as text", "HTTPPort", PlistValue("20000"), false},
        {"port missing", "SOCKSPort", std::nullopt, false},
        {"another port", "HTTPSPort", PlistValue(std::int64_t{20001}), false},
        {"port as real", "HTTPSPort", PlistValue(20000.0), true},
    };
    for (const Row& row : rows) {
        // Starting again from passing settings means that only this row's key can turn the answer
        // to false.
        PlistDict proxies = activeProxies(20000);
        if (row.value)
            proxies[row.key] = *row.value;
        else
            proxies.erase(row.key);
        publish(PlistValue(proxies));
        EXPECT_EQ(check(), row.active) << row.name;
    }
}

// Runs the wait on virtual time; `publishAt` makes the settings appear at that moment.
struct WaitRun {
    // Stays empty while the wait is running, which tells an unfinished wait from one that answered
    // false.
    std::optional<bool> result;
    bool cancelled = false;
    Duration endedAt{};
};

TEST_F(SystemProxyCheckTest, TheWaitSeesSettingsAppliedDuringItsLastPause) {
    ManualExecutor executor;
    WaitRun run;
    spawn(executor, [&]() -> Task<void> {
        run.result = co_await SystemProxyCheck::waitUntilActive(20000, reader());
        // Taken inside the coroutine, so it holds the moment the wait ended and not the 5 s the
        // clock is moved to.
        run.endedAt = executor.uptime();
    });
    // Ten even pauses in 2000 ms are 200 ms each, so 1900 ms falls in the last one, from 1800 to
    // 2000. Only the check after that pause can see the settings.
    auto timer = executor.after(1900ms, [&] { publish(PlistValue(activeProxies(20000))); });
    executor.advance(5s);
    EXPECT_EQ(run.result, true);
    EXPECT_EQ(run.endedAt, 2000ms);
}

TEST_F(SystemProxyCheckTest, TheWaitGivesUpAfterTenPausesAndAFinalCheck) {
    ManualExecutor executor;
    WaitRun run;
    spawn(executor, [&]() -> Task<void> {
        run.result = co_await SystemProxyCheck::waitUntilActive(20000, reader());
        run.endedAt = executor.uptime();
    });
    // Stopping 1 ms short and then adding it pins the end of the wait to exactly 2000 ms.
    executor.advance(1999ms);
    EXPECT_FALSE(run.result.has_value());
    executor.advance(1ms);
    EXPECT_EQ(run.result, false);
    EXPECT_EQ(run.endedAt, 2000ms);
}

TEST_F(SystemProxyCheckTest, CancellingThePauseEndsTheWait) {
    ManualExecutor executor;
    WaitRun run;
    auto handle = spawn(executor, [&]() -> Task<void> {
        try {
            run.result = co_await SystemProxyCheck::waitUntilActive(20000, reader());
        } catch (const CancellationError&) {
            // Cancellation comes out of the co_await as an exception, so `result` stays empty
            // instead of becoming false.
            run.cancelled = true;
        }
    });
    executor.advance(500ms);
    handle.cancel();
    // Lets the cancelled coroutine reach its catch block before the flags are read.
    executor.runUntilIdle();
    EXPECT_TRUE(run.cancelled);
    EXPECT_FALSE(run.result.has_value());
}

}  // namespace
}  // namespace velora
