#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VeloraClient/connection/CoreError.h"
#include "VeloraClient/connection/ServiceError.h"
#include "VeloraClient/connection/VPNController.h"
#include "VeloraClient/connection/tests/FakeServiceConnection.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "runtime/ManualExecutor.h"
#include "runtime/ReplyBox.h"
#include "runtime/TaskHandle.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using State = VPNController::State;
using ::testing::ElementsAre;
using testing::FakeServiceConnection;
using ::testing::Pair;

struct Event {
    std::string name;
    DiagnosticLog::Fields fields;
    bool operator==(const Event&) const = default;
};
void PrintTo(const Event& event, std::ostream* out) {
    *out << event.name << " {";
    for (const auto& [key, value] : event.fields) *out << key << ": " << value << "; ";
    *out << "}";
}

Event event(std::string name, DiagnosticLog::Fields fields = {}) {
    return {std::move(name), std::move(fields)};
}
Event stateEvent(std::string_view from, std::string_view to) {
    return event("vpn.state", {{"from", std::string(from)}, {"to", std::string(to)}});
}

// A check answer the test may hold back and release later.
class ScriptedCheck {
public:
    void push(bool answer) { answers_.push_back(answer); }
    void hold() { holding_ = true; }
    Task<bool> run() {
        ++calls;
        if (holding_) {
            holding_ = false;
            co_return co_await held_.emplace_back();
        }
        bool answer = answers_.empty() ? true : answers_.front();
        if (!answers_.empty()) answers_.pop_front();
        co_return answer;
    }
    void release(bool answer) {
        held_.front().finish(answer);
        held_.pop_front();
    }
    int calls = 0;

private:
    std::deque<bool> answers_;
    bool holding_ = false;
    std::deque<ReplyBox<bool>> held_;
};

const VeloraNode nodeA{.id = 0, .name = "Tokyo 1", .protocolName = "vless", .uri = "vless://a@example.com:443"};
const VeloraNode nodeB{.id = 1, .name = "Osaka 2", .protocolName = "vmess", .uri = "vmess://b@example.net:443"};

class VPNControllerTest : public ::testing::Test {
public:
    VPNControllerTest() {
        VPNController::Dependencies dependencies;
        dependencies.buildDocument = [this](const VeloraNode& node, bool bypassPrivate, std::int64_t port,
                                            const std::string& token, bool tun, bool systemProxy) {
            if (documentError) std::rethrow_exception(documentError);
            return toBytes(node.name + "|" + std::to_string(bypassPrivate) + std::to_string(tun) +
                           std::to_string(systemProxy) + "|" + std::to_string(port) + "|" + token);
        };
        dependencies.coreURL = [this] {
            return coreMissing ? std::nullopt : std::optional<std::filesystem::path>("/core");
        };
        dependencies.uniform = [this](std::int64_t low, std::int64_t high) {
            drawBounds = {low, high};
            return drawnPort;
        };
        dependencies.makeToken = [this] { return "TOKEN-" + std::to_string(++tokens); };
        dependencies.waitUntilRoutesActive = [this] { return routeWait.run(); };
        dependencies.waitUntilProxyActive = [this](std::int64_t port) {
            proxyWaitPorts.push_back(port);
            return proxyWait.run();
        };
        dependencies.isProxyActive = [this](std::int64_t port) {
            proxyChecks.push_back(port);
            return proxyActive;
        };
        dependencies.areRoutesActive = [this]() -> Task<bool> {
            ++routeChecks;
            if (routeToolFails) throw std::runtime_error("route tool cannot start");
            co_return routesActive;
        };
        dependencies.record = [this](std::string_view name, DiagnosticLog::Fields fields) {
            events.push_back({std::string(name), std::move(fields)});
        };
        dependencies.probe = [this](std::optional<HTTPSProbe::Proxy>) -> Task<HTTPSProbe::Result> {
            ++probes;
            co_return HTTPSProbe::Result{false, 3, {7}};
        };
        controller = std::make_shared<VPNController>(executor, service, std::move(dependencies));
        messageWatch = controller->message.subscribe([this](const std::string& text) { messages.push_back(text); });
        stateWatch = controller->state.subscribe([this](const State& state) { states.push_back(state); });
    }

    // Starts an operation and runs the executor until nothing more is due now.
    template <class F>
    TaskHandle launch(F body) {
        auto handle = spawn(executor, std::move(body));
        executor.runUntilIdle();
        return handle;
    }
    TaskHandle connect(VeloraNode node, bool tun, bool systemProxy,
                       std::optional<VPNController::PreparedConnection> prepared = std::nullopt) {
        return launch([this, node, tun, systemProxy, prepared]() -> Task<void> {
            co_await controller->connect(node, true, tun, systemProxy, prepared);
        });
    }
    TaskHandle connectByMode(VeloraNode node, ConnectionMode mode) {
        return launch([this, node, mode]() -> Task<void> { co_await controller->connect(node, mode); });
    }
    TaskHandle stop() {
        return launch([this]() -> Task<void> { co_await controller->stop(); });
    }
    // The user's stop while another stop waits for the helper: the helper answers the user's
    // first, the other one after it.
    void stopOvertakingAHeldStop() {
        stop();
        ASSERT_EQ(service->heldCount("stop"), 2u);
        service->release("stop", {true, "2"}, FakeServiceConnection::Held::newest);
        executor.runUntilIdle();
        service->release("stop");
        executor.runUntilIdle();
    }
    bool switchTo(VeloraNode node, ConnectionMode mode) {
        std::optional<bool> result;
        launch([this, node, mode, &result]() -> Task<void> {
            result = co_await controller->switchConnection(node, mode);
        });
        EXPECT_TRUE(result.has_value());
        return result.value_or(false);
    }
    void connectedInProxyMode() {
        connect(nodeA, false, true);
        ASSERT_EQ(controller->state.get(), State::connected);
        clearRecords();
    }
    void clearRecords() {
        events.clear();
        messages.clear();
        states.clear();
        service->calls.clear();
    }
    static std::string text(const char* chinese) { return L10n::text(chinese); }
    static std::string descriptionOf(const LocalizedError& error) { return error.errorDescription().value(); }

    ManualExecutor executor;
    std::shared_ptr<FakeServiceConnection> service = std::make_shared<FakeServiceConnection>();
    std::shared_ptr<VPNController> controller;
    std::vector<Event> events;
    std::vector<std::string> messages;
    std::vector<State> states;
    Subscription messageWatch;
    Subscription stateWatch;

    std::exception_ptr documentError;
    bool coreMissing = false;
    std::int64_t drawnPort = 20000;
    std::pair<std::int64_t, std::int64_t> drawBounds;
    int tokens = 0;
    int probes = 0;
    ScriptedCheck routeWait;
    ScriptedCheck proxyWait;
    std::vector<std::int64_t> proxyWaitPorts;
    std::vector<std::int64_t> proxyChecks;
    bool proxyActive = true;
    int routeChecks = 0;
    bool routeToolFails = false;
    bool routesActive = true;
};

TEST(VPNControllerState, RawValuesDisplayNamesAndParsing) {
    const std::pair<State, std::string_view> table[] = {{State::idle, "未连接"},
                                                        {State::starting, "正在连接"},
                                                        {State::connected, "已连接"},
                                                        {State::stopping, "正在断开"},
                                                        {State::serviceUnavailable, "服务不可用"}};
    for (const auto& [state, raw] : table) {
        EXPECT_EQ(VPNController::rawValue(state), raw);
        EXPECT_EQ(VPNController::stateFromRawValue(raw), state);
        EXPECT_EQ(VPNController::displayName(state), L10n::existing(raw));
    }
    EXPECT_EQ(L10n::existing("服务不可用", true), "服务不可用");
    EXPECT_NE(L10n::existing("服务不可用", false), "服务不可用");
    for (const char* other : {"idle", "未连接 ", "", "serviceUnavailable"}) {
        EXPECT_EQ(VPNController::stateFromRawValue(other), std::nullopt) << other;
    }
}

TEST_F(VPNControllerTest, AutomaticModeConnectsThroughTheSystemProxy) {
    connectByMode(nodeA, ConnectionMode::automatic);

    EXPECT_EQ(controller->state.get(), State::connected);
    EXPECT_THAT(events,
                ElementsAre(event("vpn.connect", {{"mode", "automatic"}, {"protocol", "vless"}}),
                            stateEvent("未连接", "正在连接"), event("vpn.prepareComplete", {{"milliseconds", "0"}}),
                            event("vpn.localCoreReady", {{"milliseconds", "0"}}), event("vpn.connectivityProbeSkipped"),
                            stateEvent("正在连接", "已连接")));
    EXPECT_THAT(messages, ElementsAre(text("正在准备连接…"), text("正在通过 VPN 服务建立连接…"),
                                      L10n::text(localized("VPN 已连接：", arg("Tokyo 1")))));
    EXPECT_THAT(service->calls, ElementsAre("refresh", "validate", "refresh", "start", "status"));
    EXPECT_EQ(service->startedConfigurations.at(0), toBytes("Tokyo 1|101|20000|TOKEN-1"));
    EXPECT_EQ(drawBounds, (std::pair<std::int64_t, std::int64_t>(20000, 55000)));
    EXPECT_THAT(proxyWaitPorts, ElementsAre(20000));
    EXPECT_EQ(routeWait.calls, 0);
    EXPECT_EQ(controller->terminalProxyCommand(),
              "export http_proxy='http://127.0.0.1:20000' https_proxy='http://127.0.0.1:20000' "
              "all_proxy='http://127.0.0.1:20000'");
    EXPECT_EQ(controller->activeNodeName.get(), "Tokyo 1");
    EXPECT_EQ(controller->activeNode(), nodeA);
    EXPECT_EQ(controller->connectedAt.get(), executor.now());
    EXPECT_FALSE(controller->connectivityCheckFailed.get());
    // The probe is held for later use; a connect never runs it.
    EXPECT_EQ(probes, 0);
}

TEST_F(VPNControllerTest, AModesCaseNamesTheModeNotTheFirstFlag) {
    launch([this]() -> Task<void> { co_await controller->connect(nodeA, ConnectionMode::tun); });
    ASSERT_EQ(controller->state.get(), State::connected);
    EXPECT_EQ(service->startedConfigurations.at(0), toBytes("Tokyo 1|010|20000|TOKEN-1"));
    EXPECT_EQ(events.front().name, "vpn.connect");

    bool switched = false;
    launch([&]() -> Task<void> { switched = co_await controller->switchConnection(nodeB, ConnectionMode::automatic); });
    EXPECT_TRUE(switched);
    EXPECT_EQ(service->startedConfigurations.at(1), toBytes("Osaka 2|101|20000|TOKEN-2"));
}

TEST_F(VPNControllerTest, FlagsChooseTheChecksAndTheProxyAddress) {
    struct Case {
        ConnectionMode mode;
        bool tun, systemProxy;
        int routeWaits, proxyWaits, statuses;
        std::string proxyURL;
    };
    const Case cases[] = {
        {ConnectionMode::tun, true, false, 1, 0, 2, "http://tesmora:TOKEN-1@127.0.0.1:55000"},
        {ConnectionMode::global, false, false, 0, 0, 1, "http://tesmora:TOKEN-1@127.0.0.1:55000"},
        {ConnectionMode::global, true, true, 1, 1, 2, "http://127.0.0.1:55000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "tun " << c.tun << " proxy " << c.systemProxy);
        stop();
        routeWait.calls = proxyWait.calls = 0;
        tokens = 0;
        drawnPort = 55000;
        clearRecords();
        connect(nodeA, c.tun, c.systemProxy);
        ASSERT_EQ(controller->state.get(), State::connected);
        EXPECT_EQ(routeWait.calls, c.routeWaits);
        EXPECT_EQ(proxyWait.calls, c.proxyWaits);
        EXPECT_EQ(service->count("status"), static_cast<std::size_t>(c.statuses));
        const std::string q = "'" + c.proxyURL + "'";
        EXPECT_EQ(controller->terminalProxyCommand(),
                  "export http_proxy=" + q + " https_proxy=" + q + " all_proxy=" + q);
    }
}

TEST_F(VPNControllerTest, BothChecksRunRoutesFirstThenProxy) {
    routeWait.hold();
    connect(nodeA, true, true);
    EXPECT_EQ(proxyWait.calls, 0);
    EXPECT_THAT(service->calls, ElementsAre("refresh", "validate", "refresh", "start", "status"));
    routeWait.release(true);
    executor.runUntilIdle();
    EXPECT_THAT(service->calls, ElementsAre("refresh", "validate", "refresh", "start", "status", "status"));
    EXPECT_EQ(proxyWait.calls, 1);
    EXPECT_EQ(controller->state.get(), State::connected);
}

TEST_F(VPNControllerTest, PreparationTakesPortBoundsAndANewTokenEachTime) {
    for (std::int64_t port : {20000, 55000}) {
        drawnPort = port;
        connect(nodeA, false, false);
        ASSERT_EQ(controller->state.get(), State::connected);
        EXPECT_THAT(controller->terminalProxyCommand().value(),
                    ::testing::HasSubstr("@127.0.0.1:" + std::to_string(port) + "'"));
        stop();
    }
    EXPECT_EQ(service->startedConfigurations.at(0), toBytes("Tokyo 1|100|20000|TOKEN-1"));
    EXPECT_EQ(service->startedConfigurations.at(1), toBytes("Tokyo 1|100|55000|TOKEN-2"));
}

TEST_F(VPNControllerTest, APreparedConfigurationIsUsedUnchanged) {
    connect(nodeA, false, true, VPNController::PreparedConnection{toBytes("prepared"), 30001, "PREPARED"});
    EXPECT_EQ(controller->state.get(), State::connected);
    EXPECT_EQ(service->startedConfigurations.at(0), toBytes("prepared"));
    EXPECT_THAT(proxyWaitPorts, ElementsAre(30001));
    EXPECT_EQ(tokens, 0);
    EXPECT_THAT(service->calls, ElementsAre("refresh", "start", "status"));
    for (const auto& recorded : events) EXPECT_NE(recorded.name, "vpn.prepareComplete");
}

TEST_F(VPNControllerTest, PreparationFailuresShowTheirTextAndTouchNothingElse) {
    struct Case {
        const char* name;
        std::function<void(VPNControllerTest&)> arrange;
        std::string expected;
        std::string code;
    };
    const Case cases[] = {
        {"consistency",
         [](VPNControllerTest& t) {
             t.service->validationError = std::make_exception_ptr(ServiceError(ServiceError::needsRepair));
         },
         descriptionOf(ServiceError(ServiceError::needsRepair)), "VeloraClient.ServiceError:2"},
        {"missing core", [](VPNControllerTest& t) { t.coreMissing = true; },
         descriptionOf(CoreError(CoreError::missingCore)), "VeloraClient.CoreError:5"},
        {"node",
         [](VPNControllerTest& t) { t.documentError = std::make_exception_ptr(CoreError(CoreError::invalidNode)); },
         descriptionOf(CoreError(CoreError::invalidNode)), "VeloraClient.CoreError:4"},
        {"other", [](VPNControllerTest& t) { t.documentError = std::make_exception_ptr(std::runtime_error("x")); },
         L10n::text("连接失败，请检查 VPN 服务和节点配置。"), "std::runtime_error:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->validationError.reset();
        coreMissing = false;
        documentError = nullptr;
        clearRecords();
        c.arrange(*this);
        connect(nodeA, false, true);
        EXPECT_EQ(controller->state.get(), State::idle);
        EXPECT_EQ(controller->message.get(), c.expected);
        EXPECT_EQ(service->count("install") + service->count("start") + service->count("stop"), 0u);
        EXPECT_EQ(service->count("disconnect"), 1u);
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[1].name, "vpn.failed");
        EXPECT_EQ(events[1].fields.at("error"), c.code);
        EXPECT_EQ(controller->terminalProxyCommand(), std::nullopt);
    }
}

TEST_F(VPNControllerTest, MissingHelperIsInstalledWithTheFirstUseText) {
    service->installedValue = false;
    service->script("install", FakeServiceConnection::held());
    connect(nodeA, false, true);
    EXPECT_EQ(controller->message.get(), text("首次使用需要安装 VPN 服务，请在系统弹窗中授权。"));
    EXPECT_EQ(service->count("start"), 0u);
    service->release("install");
    executor.runUntilIdle();
    EXPECT_EQ(controller->state.get(), State::connected);
}

TEST_F(VPNControllerTest, RefusedInstallationEndsIdleWithItsTextAndNoStop) {
    service->installedValue = false;
    service->script("install", FakeServiceConnection::failure(ServiceError(ServiceError::install)));
    connect(nodeA, false, true);
    EXPECT_EQ(controller->state.get(), State::idle);
    EXPECT_EQ(controller->message.get(), descriptionOf(ServiceError(ServiceError::install)));
    EXPECT_EQ(service->count("stop"), 0u);
    EXPECT_EQ(service->count("start"), 0u);
}

TEST_F(VPNControllerTest, FailuresAfterTheStartStopTheCore) {
    struct Case {
        const char* name;
        std::function<void(VPNControllerTest&)> arrange;
        bool tun, systemProxy;
        CoreError::Case expected;
    };
    const Case cases[] = {
        {"core not running",
         [](VPNControllerTest& t) { t.service->script("status", FakeServiceConnection::answer(false)); }, false, true,
         CoreError::startup},
        {"routes never pass", [](VPNControllerTest& t) { t.routeWait.push(false); }, true, false,
         CoreError::systemProbe},
        {"core gone after the route wait",
         [](VPNControllerTest& t) {
             t.service->script("status", FakeServiceConnection::answer(true));
             t.service->script("status", FakeServiceConnection::answer(false));
         },
         true, false, CoreError::systemProbe},
        {"proxy never set", [](VPNControllerTest& t) { t.proxyWait.push(false); }, false, true, CoreError::systemProxy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecords();
        c.arrange(*this);
        connect(nodeA, c.tun, c.systemProxy);
        EXPECT_THAT(states, ElementsAre(State::starting, State::stopping, State::idle));
        EXPECT_EQ(controller->message.get(), descriptionOf(CoreError(c.expected)));
        EXPECT_EQ(service->count("stop"), 1u);
        EXPECT_EQ(events.at(events.size() - 3),
                  event("vpn.failed", {{"error", "VeloraClient.CoreError:" + std::to_string(c.expected)}}));
    }
}

TEST_F(VPNControllerTest, AFailedCleanUpStopEndsUnavailableWithTheTemplate) {
    service->script("status", FakeServiceConnection::answer(false));
    service->script("stop", FakeServiceConnection::failure(ServiceError(ServiceError::timeout)));
    connect(nodeA, false, true);
    EXPECT_THAT(states, ElementsAre(State::starting, State::stopping, State::idle, State::serviceUnavailable));
    EXPECT_EQ(controller->message.get(), L10n::text(localized(arg(descriptionOf(CoreError(CoreError::startup))),
                                                              " 已请求服务清理本次连接，请检查或修复服务。")));
    EXPECT_EQ(service->count("disconnect"), 1u);
}

TEST_F(VPNControllerTest, StartRefusedByTheHelperOnlyDropsTheLink) {
    service->script(
        "start", FakeServiceConnection::failure(ServiceError(ServiceError::rejected, "已有连接正在运行，请先断开。")));
    connect(nodeA, false, true);
    EXPECT_EQ(controller->state.get(), State::idle);
    EXPECT_EQ(controller->message.get(), L10n::existing("已有连接正在运行，请先断开。"));
    EXPECT_EQ(service->count("stop"), 0u);
    EXPECT_EQ(service->count("disconnect"), 1u);
}

TEST_F(VPNControllerTest, ConnectIsRefusedWhileASessionExists) {
    service->script("start", FakeServiceConnection::held());
    connect(nodeA, false, true);
    ASSERT_EQ(controller->state.get(), State::starting);
    clearRecords();
    connect(nodeB, false, true);
    EXPECT_TRUE(events.empty());
    connectByMode(nodeB, ConnectionMode::tun);
    EXPECT_THAT(events, ElementsAre(event("vpn.connect", {{"mode", "tun"}, {"protocol", "vmess"}})));
    EXPECT_TRUE(service->calls.empty());
    service->release("start");
    executor.runUntilIdle();
    ASSERT_EQ(controller->state.get(), State::connected);
    clearRecords();
    connect(nodeB, false, true);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(controller->activeNode(), nodeA);
}

TEST_F(VPNControllerTest, ConnectFromServiceUnavailableRunsLikeFromIdle) {
    service->script("status", FakeServiceConnection::answer(false));
    service->script("stop", FakeServiceConnection::failure(ServiceError(ServiceError::unavailable)));
    connect(nodeA, false, true);
    ASSERT_EQ(controller->state.get(), State::serviceUnavailable);
    clearRecords();
    connect(nodeA, false, true);
    EXPECT_EQ(events.at(0), stateEvent("服务不可用", "正在连接"));
    EXPECT_EQ(controller->state.get(), State::connected);
}

TEST_F(VPNControllerTest, StopWithoutACoreOnlyDropsTheLink) {
    controller->message.set("before");
    clearRecords();
    stop();
    EXPECT_THAT(service->calls, ElementsAre("disconnect"));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(controller->message.get(), "before");
}

TEST_F(VPNControllerTest, StopOfAConnectedSession) {
    connectedInProxyMode();
    stop();
    EXPECT_THAT(states, ElementsAre(State::stopping, State::idle));
    EXPECT_EQ(controller->message.get(), text("VPN 已断开。"));
    EXPECT_EQ(controller->activeNodeName.get(), std::nullopt);
    EXPECT_EQ(controller->connectedAt.get(), std::nullopt);
    EXPECT_EQ(controller->terminalProxyCommand(), std::nullopt);
    // The monitor is gone: no status request however long we wait.
    executor.advance(30s);
    EXPECT_EQ(service->count("status"), 0u);
}

TEST_F(VPNControllerTest, AFailedStopDropsTheLinkAndShowsServiceUnavailable) {
    connectedInProxyMode();
    service->script("stop", FakeServiceConnection::failure(ServiceError(ServiceError::timeout)));
    stop();
    EXPECT_THAT(states, ElementsAre(State::stopping, State::idle, State::serviceUnavailable));
    EXPECT_EQ(controller->message.get(), text("服务连接中断，已请求停止本客户端线路。请在设置中检查或修复服务。"));
    EXPECT_THAT(service->calls, ElementsAre("stop", "disconnect"));
}

TEST_F(VPNControllerTest, ResetLeavesTheMessage) {
    connectedInProxyMode();
    service->script("status", FakeServiceConnection::answer(false));
    executor.advance(2s);
    EXPECT_EQ(controller->state.get(), State::idle);
    EXPECT_EQ(controller->message.get(), text("VPN 内核已退出，连接已断开。"));
    EXPECT_EQ(controller->activeNode(), std::nullopt);
    EXPECT_EQ(service->count("stop"), 0u);
}

TEST_F(VPNControllerTest, MonitorChecksTheProxyEveryFifthRunningTick) {
    connectedInProxyMode();
    executor.advance(8s);
    EXPECT_EQ(service->count("status"), 4u);
    EXPECT_TRUE(proxyChecks.empty());
    executor.advance(2s);
    EXPECT_THAT(proxyChecks, ElementsAre(20000));
    EXPECT_EQ(routeChecks, 0);
    proxyActive = false;
    executor.advance(10s);
    EXPECT_EQ(controller->state.get(), State::idle);
    EXPECT_EQ(controller->message.get(), text("系统代理已被更改，连接已停止，请重新连接。"));
    EXPECT_EQ(service->count("stop"), 1u);
    executor.advance(10s);
    EXPECT_EQ(service->count("status"), 10u);
}

TEST_F(VPNControllerTest, MonitorChecksRoutesAfterTheProxyInTunnelSessions) {
    connect(nodeA, true, true);
    clearRecords();
    routesActive = false;
    executor.advance(10s);
    EXPECT_THAT(proxyChecks, ElementsAre(20000));
    EXPECT_EQ(routeChecks, 1);
    EXPECT_EQ(controller->state.get(), State::idle);
    EXPECT_EQ(controller->message.get(), text("系统路由已离开 VPN，连接已停止，请重新连接。"));

    // A proxy check that fails first keeps the route check from running.
    connect(nodeA, true, true);
    proxyActive = false;
    executor.advance(10s);
    EXPECT_EQ(routeChecks, 1);
    EXPECT_EQ(controller->message.get(), text("系统代理已被更改，连接已停止，请重新连接。"));
}

// The monitor stops a session whose proxy or routes were taken from it; a user's stop that overtakes
// that stop owns the session and its text.
TEST_F(VPNControllerTest, AUsersStopThatOvertakesTheMonitorsStopKeepsItsText) {
    struct Case {
        const char* what;
        bool tun;
        bool* broken;
        const char* monitorText;
    };
    const Case cases[] = {
        {"proxy changed", false, &proxyActive, "系统代理已被更改，连接已停止，请重新连接。"},
        {"routes left", true, &routesActive, "系统路由已离开 VPN，连接已停止，请重新连接。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        proxyActive = true;
        routesActive = true;
        connect(nodeA, c.tun, true);
        ASSERT_EQ(controller->state.get(), State::connected);
        clearRecords();
        service->script("stop", FakeServiceConnection::held());
        service->script("stop", FakeServiceConnection::held());
        *c.broken = false;
        executor.advance(10s);
        ASSERT_EQ(service->heldCount("stop"), 1u) << "the monitor stops the session";
        // The user's stop answers first; the monitor's, later, changes nothing.
        stopOvertakingAHeldStop();
        EXPECT_EQ(controller->state.get(), State::idle);
        EXPECT_EQ(controller->message.get(), text("VPN 已断开。"));
        EXPECT_THAT(messages, ::testing::Not(::testing::Contains(text(c.monitorText))));
    }
}

TEST_F(VPNControllerTest, MonitorTreatsAFailedStatusOrRouteToolAsALostService) {
    for (bool routeTool : {false, true}) {
        SCOPED_TRACE(routeTool ? "route tool" : "status");
        routeToolFails = routeTool;
        connect(nodeA, true, false);
        clearRecords();
        if (!routeTool) service->script("status", FakeServiceConnection::failure(ServiceError(ServiceError::timeout)));
        executor.advance(routeTool ? 10s : 2s);
        EXPECT_EQ(controller->state.get(), State::serviceUnavailable);
        EXPECT_EQ(controller->message.get(), text("VPN 服务不可用，请检查设置中的服务状态。"));
        EXPECT_THAT(events, ElementsAre(stateEvent("已连接", "未连接"), stateEvent("未连接", "服务不可用")));
        EXPECT_EQ(service->count("disconnect"), 1u);
        EXPECT_EQ(service->count("stop"), 0u);
    }
}

TEST_F(VPNControllerTest, MonitorCancelledDuringItsStatusRequestChangesNothing) {
    connectedInProxyMode();
    service->script("status", FakeServiceConnection::held());
    executor.advance(2s);
    ASSERT_EQ(service->heldCount("status"), 1u);
    stop();
    ASSERT_EQ(controller->state.get(), State::idle);
    connect(nodeB, false, true);
    ASSERT_EQ(controller->state.get(), State::connected);
    clearRecords();
    service->releaseFailure("status", std::make_exception_ptr(ServiceError(ServiceError::unavailable)));
    executor.runUntilIdle();
    EXPECT_EQ(controller->state.get(), State::connected);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(service->calls.empty());
}

TEST_F(VPNControllerTest, MillisecondsCountVirtualTimeCutTowardZero) {
    service->script("start", FakeServiceConnection::held());
    connect(nodeA, false, false);
    executor.advance(1999999us);
    service->release("start");
    executor.runUntilIdle();
    EXPECT_THAT(events, ::testing::Contains(event("vpn.localCoreReady", {{"milliseconds", "1999"}})));
}

// The user's stop is never undone by a connect still in flight.
TEST_F(VPNControllerTest, StopDuringTheInstallationPromptWins) {
    service->installedValue = false;
    service->script("install", FakeServiceConnection::held());
    connect(nodeA, false, true);
    stop();
    ASSERT_EQ(controller->state.get(), State::idle);
    clearRecords();
    service->release("install");
    executor.runUntilIdle();
    EXPECT_EQ(controller->state.get(), State::idle);
    EXPECT_TRUE(service->calls.empty());
    EXPECT_TRUE(events.empty());
}

TEST_F(VPNControllerTest, StopDuringTheStartRequestStopsTheAcceptedCore) {
    service->script("start", FakeServiceConnection::held());
    connect(nodeA, false, true);
    stop();
    EXPECT_THAT(service->calls, ::testing::Contains("disconnect"));
    clearRecords();
    service->release("start");
    executor.runUntilIdle();
    EXPECT_EQ(controller->state.get(), State::idle);
    EXPECT_THAT(service->calls, ElementsAre("stop"));
    EXPECT_TRUE(events.empty());
    executor.advance(30s);
    EXPECT_EQ(service->count("status"), 0u);

    // A stop that fails then drops the link again.
    service->script("start", FakeServiceConnection::held());
    service->script("stop", FakeServiceConnection::failure(ServiceError(ServiceError::unavailable)));
    connect(nodeA, false, true);
    stop();
    clearRecords();
    service->release("start");
    executor.runUntilIdle();
    EXPECT_THAT(service->calls, ElementsAre("stop", "disconnect"));
    EXPECT_EQ(controller->state.get(), State::idle);
}

TEST_F(VPNControllerTest, StopDuringTheRouteWaitAsksTheHelperOnce) {
    routeWait.hold();
    connect(nodeA, true, false);
    stop();
    EXPECT_EQ(service->count("stop"), 1u);
    EXPECT_EQ(controller->message.get(), text("VPN 已断开。"));
    clearRecords();
    routeWait.release(true);
    executor.runUntilIdle();
    EXPECT_EQ(controller->state.get(), State::idle);
    EXPECT_TRUE(service->calls.empty());
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(controller->message.get(), text("VPN 已断开。"));
}

TEST_F(VPNControllerTest, AnOldConnectLeavesANewerOneAlone) {
    service->script("start", FakeServiceConnection::held());
    connect(nodeA, false, true);
    stop();
    connect(nodeB, false, true);
    ASSERT_EQ(controller->state.get(), State::connected);
    ASSERT_EQ(controller->activeNode(), nodeB);
    clearRecords();
    // The old start is accepted late, and then fails too: neither touches the new session.
    service->release("start");
    executor.runUntilIdle();
    EXPECT_TRUE(service->calls.empty());
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(controller->activeNode(), nodeB);
    EXPECT_EQ(controller->state.get(), State::connected);
}

TEST_F(VPNControllerTest, AnOldConnectFailingLateShowsNothing) {
    service->script("start", FakeServiceConnection::held());
    connect(nodeA, false, true);
    stop();
    controller->message.set("stopped by the user");
    clearRecords();
    service->releaseFailure("start", std::make_exception_ptr(ServiceError(ServiceError::timeout)));
    executor.runUntilIdle();
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(service->calls.empty());
    EXPECT_EQ(controller->message.get(), "stopped by the user");
}

TEST_F(VPNControllerTest, SwitchIsRefusedWithoutAConnectedSession) {
    EXPECT_FALSE(switchTo(nodeB, ConnectionMode::tun));
    service->script("start", FakeServiceConnection::held());
    connect(nodeA, false, true);
    clearRecords();
    EXPECT_FALSE(switchTo(nodeB, ConnectionMode::tun));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(service->calls.empty());
}

TEST_F(VPNControllerTest, SwitchStopsAndConnectsWithThePreparedDocument) {
    connectedInProxyMode();
    drawnPort = 40000;
    EXPECT_TRUE(switchTo(nodeB, ConnectionMode::tun));
    EXPECT_EQ(controller->activeNode(), nodeB);
    EXPECT_EQ(service->startedConfigurations.back(), toBytes("Osaka 2|010|40000|TOKEN-2"));
    std::vector<std::string> names;
    for (const auto& recorded : events) {
        if (recorded.name != "vpn.state") names.push_back(recorded.name);
    }
    EXPECT_THAT(names, ElementsAre("vpn.prepareComplete", "vpn.switchStopped", "vpn.localCoreReady",
                                   "vpn.connectivityProbeSkipped", "vpn.switchComplete"));
    EXPECT_EQ(events.back(), event("vpn.switchComplete", {{"milliseconds", "0"}, {"success", "true"}}));
    EXPECT_EQ(service->count("validate"), 1u);
}

TEST_F(VPNControllerTest, SwitchWhosePreparationFailsKeepsTheSession) {
    connectedInProxyMode();
    coreMissing = true;
    EXPECT_FALSE(switchTo(nodeB, ConnectionMode::tun));
    EXPECT_EQ(controller->state.get(), State::connected);
    EXPECT_EQ(controller->message.get(), descriptionOf(CoreError(CoreError::missingCore)));
    EXPECT_THAT(events, ElementsAre(event("vpn.prepareFailed", {{"error", "VeloraClient.CoreError:5"}})));
    executor.advance(2s);
    EXPECT_EQ(service->count("status"), 1u);
}

TEST_F(VPNControllerTest, SwitchWhoseStopFailsDoesNotConnect) {
    connectedInProxyMode();
    service->script("stop", FakeServiceConnection::failure(ServiceError(ServiceError::unavailable)));
    EXPECT_FALSE(switchTo(nodeB, ConnectionMode::tun));
    EXPECT_EQ(controller->state.get(), State::serviceUnavailable);
    EXPECT_EQ(controller->message.get(), text("服务连接中断，已请求停止本客户端线路。请在设置中检查或修复服务。"));
    EXPECT_EQ(service->count("start"), 0u);
    EXPECT_EQ(events.back().name, "vpn.switchStopped");
}

TEST_F(VPNControllerTest, SwitchWhoseConnectFailsReportsIt) {
    connectedInProxyMode();
    service->script("start", FakeServiceConnection::failure(ServiceError(ServiceError::unavailable)));
    EXPECT_FALSE(switchTo(nodeB, ConnectionMode::tun));
    EXPECT_EQ(controller->state.get(), State::idle);
    EXPECT_EQ(events.back(), event("vpn.switchComplete", {{"milliseconds", "0"}, {"success", "false"}}));
}

// Quitting or signing out during a switch: the user's stop holds, whichever helper stop answers first.
TEST_F(VPNControllerTest, AStopDuringASwitchIsNotUndone) {
    const auto unavailable = std::make_exception_ptr(ServiceError(ServiceError::unavailable));
    struct Case {
        const char* name;
        std::function<void()> answer;  // the switch's stop was sent first, the user's second
        State state;
        const char* message;
    };
    const Case cases[] = {
        {"switch's stop answers first",
         [&] {
             service->release("stop");
             executor.runUntilIdle();
             service->release("stop");
         },
         State::idle, "VPN 已断开。"},
        {"both answer at once",
         [&] {
             service->release("stop");
             service->release("stop");
         },
         State::idle, "VPN 已断开。"},
        {"user's stop answers first",
         [&] {
             service->release("stop", {true, "2"}, FakeServiceConnection::Held::newest);
             executor.runUntilIdle();
             service->release("stop");
         },
         State::idle, "VPN 已断开。"},
        {"user's stop fails",
         [&] {
             service->release("stop");
             executor.runUntilIdle();
             service->releaseFailure("stop", unavailable);
         },
         State::serviceUnavailable, "服务连接中断，已请求停止本客户端线路。请在设置中检查或修复服务。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect(nodeA, false, true);
        ASSERT_EQ(controller->state.get(), State::connected);
        service->script("stop", FakeServiceConnection::held());
        service->script("stop", FakeServiceConnection::held());
        std::optional<bool> switched;
        launch([this, &switched]() -> Task<void> {
            switched = co_await controller->switchConnection(nodeB, ConnectionMode::global);
        });
        ASSERT_EQ(controller->state.get(), State::stopping);
        bool stopped = false;
        launch([this, &stopped]() -> Task<void> {
            co_await controller->stop();
            stopped = true;
        });
        clearRecords();
        c.answer();
        executor.runUntilIdle();
        EXPECT_EQ(switched, false);
        EXPECT_TRUE(stopped);
        EXPECT_EQ(service->count("start"), 0u);
        EXPECT_EQ(controller->activeNode(), std::nullopt);
        EXPECT_EQ(controller->state.get(), c.state);
        EXPECT_EQ(controller->message.get(), text(c.message));
        executor.advance(10s);
        EXPECT_EQ(service->count("status"), 0u) << "no session is watched";
    }
}

// The user's stop overtakes the clean-up stop of a failed connect: its text is the one shown.
TEST_F(VPNControllerTest, AStopDuringAFailedConnectsCleanUpKeepsItsText) {
    service->script("status", FakeServiceConnection::answer(false));
    service->script("stop", FakeServiceConnection::held());
    service->script("stop", FakeServiceConnection::held());
    connect(nodeA, false, true);
    ASSERT_EQ(controller->state.get(), State::stopping);
    // The user's stop answers first; the clean-up's, later, changes nothing.
    stopOvertakingAHeldStop();
    EXPECT_EQ(controller->state.get(), State::idle);
    EXPECT_EQ(controller->message.get(), text("VPN 已断开。"));
    EXPECT_THAT(events, ::testing::Contains(event("vpn.failed", {{"error", "VeloraClient.CoreError:8"}})));
}

TEST_F(VPNControllerTest, SwitchOfACancelledCallerStopsButDoesNotConnect) {
    connectedInProxyMode();
    service->script("stop", FakeServiceConnection::held());
    std::optional<bool> result;
    auto handle = launch([this, &result]() -> Task<void> {
        result = co_await controller->switchConnection(nodeB, ConnectionMode::tun);
    });
    handle.cancel();
    service->release("stop");
    executor.runUntilIdle();
    EXPECT_EQ(result, false);
    EXPECT_EQ(service->count("start"), 0u);
    EXPECT_EQ(controller->state.get(), State::idle);
}

TEST_F(VPNControllerTest, SwitchOfACallerCancelledBeforeItBeganLeavesTheSession) {
    connectedInProxyMode();
    std::optional<bool> result;
    auto handle = spawn(executor, [this, &result]() -> Task<void> {
        result = co_await controller->switchConnection(nodeB, ConnectionMode::tun);
    });
    handle.cancel();
    executor.runUntilIdle();
    EXPECT_EQ(result, false);
    EXPECT_EQ(service->count("stop"), 0u);
    EXPECT_EQ(controller->state.get(), State::connected);
}

TEST_F(VPNControllerTest, RequestStopOnlyDropsTheLink) {
    connectedInProxyMode();
    controller->requestStop();
    EXPECT_THAT(service->calls, ElementsAre("disconnect"));
    EXPECT_EQ(controller->state.get(), State::connected);
    EXPECT_TRUE(events.empty());
}

TEST_F(VPNControllerTest, MonitorEndsOnceTheControllerIsGone) {
    connectedInProxyMode();
    controller.reset();
    executor.advance(10s);
    EXPECT_EQ(service->count("status"), 0u);
}

}  // namespace
}  // namespace velora
