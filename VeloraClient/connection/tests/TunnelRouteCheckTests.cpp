#include "VeloraClient/connection/TunnelRouteCheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/CancellationError.h"
#include "runtime/CurrentTask.h"
#include "runtime/ManualExecutor.h"
#include "testsupport/AwaitTask.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::awaitTask;

TEST(TunnelRouteReport, TheInterfaceLine) {
    struct Row {
        const char* report;
        std::optional<std::string> name;
    };
    const Row rows[] = {
        {"   route to: 1.1.1.1\ndestination: default\n  interface: utun4\n", "utun4"},
        {"interface: utun4", "utun4"},
        {"\t interface:\tutun5 \t\nflags: <UP>\n", "utun5"},
        {"\n\ninterface: en0\ninterface: utun4\n", "en0"},
        {"  interface:\n", "interface"},
        {"interface:   \n", ""},
        {"interface::x\n", ":x"},
        {"   route to: 1.1.1.1\n", std::nullopt},
        {"my interface: utun4\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(TunnelRouteCheck::interfaceLine(row.report), row.name) << row.report;
}

// A fake route tool answering from a table of "destination answer" lines beside it, recording each
// call's arguments.
class FakeRouteTool {
public:
    FakeRouteTool() {
        tool_ = root_.path() / "route";
        std::ofstream(tool_) << R"(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
for dest; do :; done
answer=$(grep "^$dest " "$dir/routes" | cut -d' ' -f2)
case "$answer" in
  ""|fail) echo "route: writing to routing socket: not in table" >&2; exit 1 ;;
  bare) printf '   route to: %s\n  interface:\n' "$dest" ;;
  flood) exec head -c 200000 /dev/zero ;;
  hang) exec sleep 30 ;;
  *) printf '   route to: %s\ndestination: default\n  interface: %s\n' "$dest" "$answer" ;;
esac
)";
        fs::permissions(tool_, fs::perms::owner_all);
    }

    void answer(const std::string& peer, const std::string& v4, const std::string& v6) {
        std::ofstream(root_.path() / "routes")
            << "172.29.239.2 " << peer << "\n1.1.1.1 " << v4 << "\n2606:4700:4700::1111 " << v6 << "\n";
    }

    std::vector<std::string> calls() const {
        std::ifstream file(root_.path() / "calls");
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    TunnelRouteCheck::Settings settings() const {
        TunnelRouteCheck::Settings settings;
        settings.tool = tool_;
        settings.lookupDeadline = 10s;
        return settings;
    }

    const fs::path& tool() const { return tool_; }

private:
    testing::TempRoot root_;
    fs::path tool_;
};

bool checkWith(const FakeRouteTool& tool) {
    ManualExecutor executor;
    return awaitTask(executor, TunnelRouteCheck::isActive(tool.settings()));
}

TEST(TunnelRouteCheck, AllThreeThroughOneTunnel) {
    FakeRouteTool tool;
    tool.answer("utun4", "utun4", "utun4");
    EXPECT_TRUE(checkWith(tool));
    auto calls = tool.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "-n get 172.29.239.2");
    std::vector<std::string> publicCalls{calls[1], calls[2]};
    std::sort(publicCalls.begin(), publicCalls.end());
    EXPECT_EQ(publicCalls, (std::vector<std::string>{"-n get -inet6 2606:4700:4700::1111", "-n get 1.1.1.1"}));
}

TEST(TunnelRouteCheck, APeerOutsideATunnelEndsAfterOneLookup) {
    for (const char* peer : {"en0", "fail", "bare", "Utun4"}) {
        FakeRouteTool tool;
        tool.answer(peer, "utun4", "utun4");
        EXPECT_FALSE(checkWith(tool)) << peer;
        EXPECT_EQ(tool.calls().size(), 1u) << peer;
    }
}

TEST(TunnelRouteCheck, BothPublicAddressesMustUseThePeersTunnel) {
    struct Row {
        const char* v4;
        const char* v6;
    };
    for (const Row& row : {Row{"utun4", "en0"}, Row{"utun4", "fail"}, Row{"en0", "utun4"}, Row{"utun5", "utun5"},
                           Row{"utun4", "bare"}}) {
        FakeRouteTool tool;
        tool.answer("utun4", row.v4, row.v6);
        EXPECT_FALSE(checkWith(tool)) << row.v4 << " " << row.v6;
    }
}

TEST(TunnelRouteCheck, AFloodingOrHangingToolIsKilledAtItsDeadline) {
    for (const char* answer : {"flood", "hang"}) {
        FakeRouteTool tool;
        tool.answer("utun4", "utun4", answer);
        auto settings = tool.settings();
        settings.lookupDeadline = 1s;
        auto started = std::chrono::steady_clock::now();
        ManualExecutor executor;
        EXPECT_FALSE(awaitTask(executor, TunnelRouteCheck::isActive(settings))) << answer;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << answer;
    }
}

TEST(TunnelRouteCheck, AToolThatCannotStartThrowsInsteadOfAnsweringFalse) {
    FakeRouteTool tool;
    tool.answer("utun4", "utun4", "utun4");
    ManualExecutor executor;
    auto settings = tool.settings();
    settings.tool = "/nonexistent/route";
    EXPECT_THROW(awaitTask(executor, TunnelRouteCheck::isActive(settings)), std::system_error);
    EXPECT_THROW(awaitTask(executor, TunnelRouteCheck::waitUntilActive(settings)), std::system_error);

    fs::permissions(tool.tool(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THROW(awaitTask(executor, TunnelRouteCheck::isActive(tool.settings())), std::system_error);
}

// The wait loop on virtual time around a scripted check.
struct ScriptedWait {
    ManualExecutor executor;
    std::vector<Duration> checksAt;
    std::optional<bool> result;
    bool cancelled = false;

    void run(std::function<bool(Duration)> passesAt, Duration checkTakes = 0ms) {
        TunnelRouteCheck::Settings settings;
        settings.uptime = [this] { return executor.uptime(); };
        spawn(executor, [this, passesAt, checkTakes, settings]() -> Task<void> {
            try {
                std::function<Task<bool>()> check = [&]() -> Task<bool> {
                    checksAt.push_back(executor.uptime());
                    if (checkTakes > 0ms) co_await sleepFor(checkTakes);
                    co_return passesAt(executor.uptime());
                };
                result = co_await TunnelRouteCheck::waitUntil(std::move(check), settings);
            } catch (const CancellationError&) {
                cancelled = true;
            }
        });
        executor.advance(10s);
    }
};

TEST(TunnelRouteWait, RoutesThatComeUpBeforeTheDeadlinePass) {
    ScriptedWait wait;
    wait.run([](Duration now) { return now >= 2500ms; });
    EXPECT_EQ(wait.result, true);
    EXPECT_EQ(wait.checksAt.front(), 0ms);
    EXPECT_EQ(wait.checksAt.back(), 2500ms);
}

TEST(TunnelRouteWait, RoutesThatComeUpOnlyAfterTheDeadlineFail) {
    ScriptedWait wait;
    wait.run([](Duration now) { return now >= 3000ms; });
    EXPECT_EQ(wait.result, false);
    EXPECT_EQ(wait.checksAt.back(), 2950ms) << "the last check begins before the deadline";
    EXPECT_EQ(wait.checksAt.size(), 60u);
}

TEST(TunnelRouteWait, ACheckStillRunningAtTheDeadlineDecides) {
    ScriptedWait wait;
    wait.run([](Duration now) { return now >= 3100ms; }, 1000ms);
    EXPECT_EQ(wait.result, true);
}

TEST(TunnelRouteWait, TheFirstCheckAlwaysRunsAndCancellationIsSeenFirst) {
    ScriptedWait wait;
    TunnelRouteCheck::Settings settings;
    settings.waitLimit = 0ms;
    settings.uptime = [&] { return wait.executor.uptime(); };
    int checks = 0;
    std::optional<bool> result;
    std::function<Task<bool>()> check = [&]() -> Task<bool> {
        ++checks;
        co_return false;
    };
    spawn(wait.executor, [&]() -> Task<void> { result = co_await TunnelRouteCheck::waitUntil(check, settings); });
    wait.executor.advance(1s);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(result, false);

    checks = 0;
    bool cancelled = false;
    auto handle = spawn(wait.executor, [&]() -> Task<void> {
        try {
            co_await TunnelRouteCheck::waitUntil(check, settings);
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    handle.cancel();
    wait.executor.advance(1s);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(checks, 0);
}

// The real tool inside a network namespace whose default routes go through a TUN device.
class RouteNamespace {
public:
    RouteNamespace() : name_("velora-route-" + std::to_string(::getpid())) {
        if (::geteuid() != 0) return;
        if (!ip({"netns", "add", name_})) return;
        created_ = true;
        usable_ = ip({"-n", name_, "link", "set", "lo", "up"}) &&
                  ip({"-n", name_, "tuntap", "add", "dev", "utun7", "mode", "tun"}) &&
                  ip({"-n", name_, "addr", "add", "172.29.239.1/30", "dev", "utun7"}) &&
                  ip({"-n", name_, "link", "set", "utun7", "up"}) &&
                  ip({"-n", name_, "route", "add", "default", "dev", "utun7"}) &&
                  ip({"-n", name_, "-6", "addr", "add", "fdfe:dcba:9876::1/126", "dev", "utun7", "nodad"}) &&
                  ip({"-n", name_, "-6", "route", "add", "default", "dev", "utun7"});
    }
    ~RouteNamespace() {
        if (created_) ip({"netns", "del", name_});
    }
    bool usable() const { return usable_; }
    bool ip(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), "ip");
        return testing::runProcess(arguments).succeeded();
    }
    // A tool that runs the real route tool inside the namespace.
    fs::path wrapper(const fs::path& folder) const {
        fs::path path = folder / "route-in-namespace";
        std::ofstream(path) << "#!/bin/sh\nexec ip netns exec " << name_ << " " << VELORA_ROUTE_TOOL << " \"$@\"\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

private:
    std::string name_;
    bool created_ = false;
    bool usable_ = false;
};

TEST(TunnelRouteCheckSystem, RealRoutesThroughATunnelInANamespace) {
    RouteNamespace space;
    if (!space.usable()) GTEST_SKIP() << "network namespaces with TUN devices need root and a permitting kernel";
    testing::TempRoot root;
    TunnelRouteCheck::Settings settings;
    settings.tool = space.wrapper(root.path());
    ManualExecutor executor;
    EXPECT_TRUE(awaitTask(executor, TunnelRouteCheck::isActive(settings)));

    ASSERT_TRUE(space.ip({"-n", "velora-route-" + std::to_string(::getpid()), "-6", "route", "del", "default"}));
    EXPECT_FALSE(awaitTask(executor, TunnelRouteCheck::isActive(settings)));
}

TEST(RouteTool, ReportsTheInterfaceOrFails) {
    auto loopback = testing::runProcess({VELORA_ROUTE_TOOL, "-n", "get", "127.0.0.1"});
    EXPECT_EQ(loopback.exitCode, 0);
    EXPECT_EQ(TunnelRouteCheck::interfaceLine(loopback.out), "lo");
    for (std::vector<std::string> bad : {std::vector<std::string>{VELORA_ROUTE_TOOL, "get", "1.1.1.1"},
                                         {VELORA_ROUTE_TOOL, "-n", "get", "-inet6", "1.1.1.1"},
                                         {VELORA_ROUTE_TOOL, "-n", "get", "not-an-address"},
                                         {VELORA_ROUTE_TOOL, "-n", "get", "-inet4", "1.1.1.1"}}) {
        auto result = testing::runProcess(bad);
        EXPECT_EQ(result.exitCode, 64) << bad.back();
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
}  // namespace velora
