#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeloraClient/account/AccountSignOut.h"
#include "VeloraClient/shell/tests/ShellRig.h"
#include "VeloraClient/texts-and-diagnostics/ClientVersion.h"
#include "platform/desktop/DesktopEvents.h"
#include "platform/ui/Application.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using State = VPNController::State;
using ::testing::ElementsAre;
using ::testing::Pair;
using testing::ShellRig;

class MenuBarControllerTest : public ::testing::Test {
protected:
    std::vector<std::string> titles() const {
        std::vector<std::string> result;
        for (const auto& item : rig.item().menu()->items()) {
            if (item->isSeparator()) {
                result.push_back("---");
            } else {
                result.push_back(std::string(item->hidden() ? "(hidden) " : "") + (item->enabled() ? "" : "(off) ") +
                                 (item->state() == statusitem::ItemState::on ? "✓ " : "") + item->title());
            }
        }
        return result;
    }

    // Runs the start-up sequence to its end.
    std::shared_ptr<MenuBarController> started() {
        auto controller = rig.make();
        controller->start();
        EXPECT_TRUE(rig.runUntil([&] { return !controller->restoring(); }));
        return controller;
    }

    // Signs in through the start-up sequence with a saved login and `nodes` nodes served.
    std::shared_ptr<MenuBarController> startSignedIn(int nodes = 3) {
        rig.acceptLogins(nodes);
        rig.saveLogin();
        return started();
    }

    ShellRig rig;
};

TEST_F(MenuBarControllerTest, FreshControllerShowsTheSignedOutMenu) {
    auto controller = rig.make();
    const std::string version = ClientVersion::display();
    EXPECT_FALSE(controller->locked());
    EXPECT_EQ(controller->menuStatusTitle(), "泰摩拉云服务：未连接 · v" + version);
    EXPECT_THAT(titles(), ElementsAre("(off) 泰摩拉云服务：未连接 · v" + version, "登录…", "✓ 停止代理",
                                      "(off) 自动模式", "(off) 全局模式", "(off) TUN 模式", "---", "服务器列表",
                                      "(off) 更新服务器线路", "---", "(off) 复制终端代理命令", "---", "设置…",
                                      "官网续费", "(hidden) 退出账号", "---", "退出客户端"));
    EXPECT_THAT(rig.serverTitles(), ElementsAre("请先登录"));
    EXPECT_EQ(rig.item().toolTip(), "泰摩拉云服务：未连接");
    EXPECT_EQ(rig.item().autosaveName(), "com.tesmora.mac.primary-status-item");
    ASSERT_TRUE(rig.item().image());
    EXPECT_TRUE(rig.item().image()->isTemplate);
    EXPECT_DOUBLE_EQ(rig.item().length, rig.item().image()->width + 8);
}

TEST_F(MenuBarControllerTest, ControlCommaInAWindowOpensTheSettingsThroughTheInstalledMainMenu) {
    auto controller = rig.make();
    ASSERT_EQ(ui::Application::shared().mainMenu(), controller->mainMenu());
    EXPECT_TRUE(ui::Application::shared().performKeyEquivalent(","));
    EXPECT_EQ(rig.settings->shows, 1);
    // The edit entries have no target: their keys go on to the focused text field.
    EXPECT_FALSE(ui::Application::shared().performKeyEquivalent("c"));
}

TEST_F(MenuBarControllerTest, AnUnchangedSnapshotTouchesNoItem) {
    auto controller = rig.make();
    const int titleWrites = rig.menuItem("logout")->writes("title");
    const int enabledWrites = rig.menuItem("showLogin")->writes("enabled");
    const int imageWrites = rig.item().writes("image");
    const int toolTipWrites = rig.item().writes("toolTip");
    controller->refreshPresentation();
    controller->refreshPresentation();
    EXPECT_EQ(rig.menuItem("logout")->writes("title"), titleWrites);
    EXPECT_EQ(rig.menuItem("showLogin")->writes("enabled"), enabledWrites);
    EXPECT_EQ(rig.item().writes("image"), imageWrites);
    EXPECT_EQ(rig.item().writes("toolTip"), toolTipWrites);
}

TEST_F(MenuBarControllerTest, StartWithoutSavedLoginPreparesTheHelperAndShowsTheLoginWindow) {
    auto controller = rig.make();
    controller->start();
    EXPECT_TRUE(controller->subscriptionRefreshArmed());
    rig.executor.runUntilIdle();
    ASSERT_TRUE(rig.runUntil([&] { return !controller->restoring(); }));
    EXPECT_THAT(rig.login->calls, ElementsAre("show |"));
    EXPECT_THAT(rig.helper->connection.calls, ::testing::Contains("status"));
    EXPECT_TRUE(controller->startupServiceReady());
    ASSERT_FALSE(rig.events.named("app.start").empty());
    EXPECT_EQ(rig.events.named("app.start")[0].fields.at("version"), ClientVersion::version());
    const auto restores = rig.events.named("menuBar.restore");
    ASSERT_FALSE(restores.empty());
    EXPECT_EQ(restores[0].fields.at("reason"), "startup");
    EXPECT_EQ(restores[0].fields.at("replaced"), "false");
    EXPECT_EQ(restores[0].fields.at("thickness"), "22.0");
    EXPECT_THAT(rig.updateChecks, ElementsAre(""));
}

TEST_F(MenuBarControllerTest, StartWithSavedLoginSignsInAgainAndConnectsAutomatically) {
    auto controller = startSignedIn(3);
    EXPECT_TRUE(rig.runUntil([&] { return rig.vpn->state.get() == State::connected; }));
    EXPECT_FALSE(controller->startupProxyPending());
    EXPECT_EQ(controller->knownEmail(), "alice@example.com");
    EXPECT_THAT(rig.notice->shown, ElementsAre(Pair("节点更新成功", true)));
    ASSERT_EQ(rig.velora->nodes().size(), 3u);
    EXPECT_EQ(rig.helper->connection.startedConfigurations.size(), 1u);

    rig.executor.runUntilIdle();
    EXPECT_EQ(controller->menuStatusTitle(), "泰摩拉云服务：已连接 · v" + ClientVersion::display());
    EXPECT_FALSE(rig.item().image()->isTemplate);
    EXPECT_TRUE(rig.menuItem("showLogin")->hidden());
    EXPECT_EQ(rig.menuItem("logout")->title(), "退出账号 [alice@example.com] · 主账号 · VIP:1");
    EXPECT_TRUE(rig.menuItem("copyProxy")->enabled());
    EXPECT_EQ(rig.serverTitles().size(), 5u);  // three nodes, separator, latency item
    EXPECT_EQ(rig.serverTitles().back(), "测试服务器延迟");
    // The saved login now carries the node list for the next start.
    EXPECT_TRUE(rig.credentials->load()->cachedNodeURIs);
}

TEST_F(MenuBarControllerTest, SavedPasswordNoLongerAcceptedSignsOutAndSaysWhy) {
    rig.refuseLogins("密码错误");
    rig.saveLogin();
    auto controller = started();
    EXPECT_FALSE(rig.credentials->load());
    EXPECT_FALSE(rig.defaults->boolean(AccountSignOut::revokedKey));
    EXPECT_FALSE(rig.velora->account());
    ASSERT_FALSE(rig.notice->shown.empty());
    EXPECT_EQ(rig.notice->shown.back(), std::make_pair(std::string("账号信息已被修改，请重新登录。"), false));
    EXPECT_EQ(rig.login->calls.back(), "show |账号信息已被修改，请重新登录。");
    EXPECT_FALSE(rig.events.named("account.signOut").empty());
}

TEST_F(MenuBarControllerTest, RejectionWithASignOutReasonSignsOutKeepingTheSavedAddress) {
    rig.refuseLogins("账号已被禁用", "account_unavailable", 403);
    rig.saveLogin();
    auto controller = started();
    EXPECT_FALSE(rig.velora->account());
    EXPECT_FALSE(rig.credentials->load());
    ASSERT_FALSE(rig.notice->shown.empty());
    EXPECT_EQ(rig.notice->shown.back().second, false);
    ASSERT_FALSE(rig.login->calls.empty());
    EXPECT_TRUE(rig.login->calls.back().starts_with("show alice@example.com|")) << rig.login->calls.back();
}

TEST_F(MenuBarControllerTest, PendingSignOutIsFinishedBeforeAnythingIsRestored) {
    rig.saveLogin();
    rig.defaults->set(AccountSignOut::revokedKey, plist::PlistValue(true));
    auto controller = started();
    EXPECT_FALSE(rig.credentials->load());
    EXPECT_FALSE(rig.defaults->boolean(AccountSignOut::revokedKey));
    EXPECT_FALSE(rig.velora->account());
    EXPECT_THAT(rig.login->calls, ElementsAre("show |"));
}

TEST_F(MenuBarControllerTest, LoginFromTheWindowSavesClosesAndConnects) {
    auto controller = rig.make();
    controller->start();
    ASSERT_TRUE(rig.runUntil([&] { return !controller->restoring(); }));
    rig.acceptLogins(2);
    rig.login->onLogin(" Alice@Example.COM ", "secret");
    EXPECT_TRUE(controller->locked());
    EXPECT_TRUE(rig.login->busy);
    ASSERT_TRUE(rig.runUntil([&] { return rig.vpn->state.get() == State::connected && !controller->locked(); }));
    EXPECT_THAT(rig.login->calls, ::testing::Contains("close"));
    EXPECT_EQ(rig.credentials->load()->email, "alice@example.com");
    EXPECT_FALSE(rig.login->busy);
}

TEST_F(MenuBarControllerTest, RefusedLoginFromTheWindowSignsOutWithTheTypedAddress) {
    auto controller = rig.make();
    controller->start();
    ASSERT_TRUE(rig.runUntil([&] { return !controller->restoring(); }));
    rig.refuseLogins("密码错误");
    rig.login->onLogin("bob@example.com", "wrong");
    ASSERT_TRUE(rig.runUntil([&] { return !controller->locked(); }));
    EXPECT_FALSE(rig.velora->account());
    EXPECT_TRUE(rig.login->calls.back().starts_with("show bob@example.com|")) << rig.login->calls.back();
    EXPECT_FALSE(rig.credentials->load());
}

TEST_F(MenuBarControllerTest, ModeChoiceWhileConnectedStopsFirstThenConnectsInTheNewMode) {
    auto controller = startSignedIn();
    ASSERT_TRUE(rig.runUntil([&] { return rig.vpn->state.get() == State::connected; }));
    rig.executor.runUntilIdle();
    rig.helper->connection.calls.clear();
    const auto generation = controller->resumeGeneration();

    rig.choose("selectProxyChoice:", rawValue(ProxyMenuChoice::global));
    EXPECT_TRUE(controller->locked());
    EXPECT_NE(controller->resumeGeneration(), generation);
    ASSERT_TRUE(rig.runUntil([&] { return !controller->locked() && rig.vpn->state.get() == State::connected; }));
    EXPECT_EQ(rig.defaults->string(ConnectionMode::defaultsKey), "global");
    const auto& calls = rig.helper->connection.calls;
    const auto stop = std::ranges::find(calls, "stop");
    const auto start = std::ranges::find(calls, "start");
    ASSERT_NE(stop, calls.end());
    EXPECT_LT(stop, start);
    rig.executor.runUntilIdle();
    EXPECT_EQ(rig.menuItem("selectProxyChoice:")->state(), statusitem::ItemState::off);
    EXPECT_EQ(rig.item().image()->commands[2].color, (statusitem::Rgba{0.82, 0.10, 0.16, 1}));
}

TEST_F(MenuBarControllerTest, ModeItemsWithoutAnAccountAskForTheLoginAndTheStopItemStillStops) {
    auto controller = rig.make();
    // The mode items are disabled without an account; the action still guards itself.
    auto* tun = rig.item().menu()->items()[5].get();
    controller->perform("selectProxyChoice:", *tun);
    EXPECT_THAT(rig.login->calls, ElementsAre("show |"));
    EXPECT_FALSE(controller->locked());
    rig.choose("selectProxyChoice:", rawValue(ProxyMenuChoice::stopped));
    ASSERT_TRUE(rig.runUntil([&] { return !controller->locked(); }));
    EXPECT_THAT(rig.helper->connection.calls, ::testing::Contains("disconnect"));
    EXPECT_FALSE(rig.defaults->string(ConnectionMode::defaultsKey).has_value() &&
                 rig.defaults->string(ConnectionMode::defaultsKey) == "tun");
}

TEST_F(MenuBarControllerTest, FailedConnectShowsTheNoticeAndKeepsTheAutomaticConnectionPending) {
    rig.helper->connection.script("start", testing::FakeServiceConnection::failure(std::runtime_error("refused")));
    auto controller = startSignedIn();
    ASSERT_TRUE(rig.runUntil([&] { return rig.notice->shown.size() >= 2; }));
    EXPECT_EQ(rig.notice->shown.back(), std::make_pair(std::string("当前线路连接失败，尝试切换其他线路"), false));
    EXPECT_TRUE(controller->startupProxyPending());
    EXPECT_NE(rig.vpn->state.get(), State::connected);
}

TEST_F(MenuBarControllerTest, ServerItemsShowLatenciesAndAreReusedWhenOnlyLatenciesChange) {
    rig.helper->connection.script("start", testing::FakeServiceConnection::failure(std::runtime_error("refused")));
    rig.latencyAnswers["n0.nodes.example"] = 42;
    auto controller = startSignedIn(2);
    ASSERT_TRUE(rig.runUntil([&] { return controller->latencies().size() == 1; }));
    rig.executor.runUntilIdle();
    const auto* servers = rig.item().menu()->items()[7]->submenu().get();
    const auto firstItem = servers->items()[0];
    controller->refreshPresentation();
    EXPECT_THAT(rig.serverTitles(), ElementsAre("42 ms    n0", "— ms    n1", "---", "测试服务器延迟"));
    EXPECT_EQ(servers->items()[0], firstItem);
    EXPECT_EQ(servers->items()[0]->toolTip(), "VLESS · 延迟为 TCP 握手参考值；Hy2 不使用 TCP 测速");
    for (const auto& entry : servers->items()) {
        if (entry->action() != std::optional<std::string>("selectNode:")) continue;
        const bool selected = rig.velora->selectedNodeID() == entry->tag();
        EXPECT_EQ(entry->state(), selected ? statusitem::ItemState::on : statusitem::ItemState::off);
    }
}

TEST_F(MenuBarControllerTest, SignOutFromTheMenuClearsEverythingAndRemovesTheMarker) {
    auto controller = startSignedIn();
    ASSERT_TRUE(rig.runUntil([&] { return rig.vpn->state.get() == State::connected; }));
    rig.executor.runUntilIdle();
    rig.choose("logout");
    ASSERT_TRUE(rig.runUntil([&] { return !rig.velora->account() && !controller->locked(); }));
    EXPECT_EQ(rig.vpn->state.get(), State::idle);
    EXPECT_FALSE(rig.credentials->load());
    EXPECT_FALSE(rig.defaults->boolean(AccountSignOut::revokedKey));
    EXPECT_TRUE(controller->knownEmail().empty());
    EXPECT_TRUE(controller->latencies().empty());
    EXPECT_EQ(rig.login->calls.back(), "show |");
    rig.executor.runUntilIdle();
    EXPECT_TRUE(rig.menuItem("logout")->hidden());
    EXPECT_THAT(rig.serverTitles(), ElementsAre("请先登录"));
}

TEST_F(MenuBarControllerTest, FailedKeychainDeleteKeepsTheMarkerAndSaysSo) {
    auto controller = startSignedIn();
    rig.executor.runUntilIdle();
    rig.keychain->failWith(-25293);
    rig.choose("logout");
    ASSERT_TRUE(rig.runUntil([&] { return !rig.velora->account() && !controller->locked(); }));
    EXPECT_EQ(rig.defaults->boolean(AccountSignOut::revokedKey), true);
    EXPECT_TRUE(rig.login->calls.back().starts_with("show |")) << rig.login->calls.back();
    EXPECT_GT(rig.login->calls.back().size(), std::string("show |").size());
}

TEST_F(MenuBarControllerTest, RefreshTimerUpdatesTheServersAndWaitsWhileLocked) {
    auto controller = startSignedIn(2);
    ASSERT_TRUE(rig.runUntil([&] { return rig.vpn->state.get() == State::connected; }));
    rig.executor.runUntilIdle();
    const auto requests = rig.server.requestCount();
    rig.acceptLogins(2);
    rig.executor.advance(MenuBarController::subscriptionRefreshInterval - 1s);
    EXPECT_EQ(rig.server.requestCount(), requests);
    rig.executor.advance(1s);
    ASSERT_TRUE(rig.runUntil([&] { return rig.server.requestCount() > requests && !controller->locked(); }));
    EXPECT_TRUE(controller->subscriptionRefreshArmed());
    EXPECT_EQ(rig.notice->shown.back(), std::make_pair(std::string("节点更新成功"), true));

    controller->prepareForTermination();
    EXPECT_FALSE(controller->subscriptionRefreshArmed());
    const auto afterQuit = rig.server.requestCount();
    rig.executor.advance(MenuBarController::subscriptionRefreshInterval * 2);
    rig.executor.runUntilIdle();
    EXPECT_EQ(rig.server.requestCount(), afterQuit);
}

// The menu's server update pauses a connected session and brings it back afterwards, unless
// something made the pause outdated meanwhile (here the preparation for quitting).
TEST_F(MenuBarControllerTest, UpdateFromTheMenuResumesThePausedSessionOnlyWhileItIsCurrent) {
    for (bool outdated : {false, true}) {
        SCOPED_TRACE(outdated ? "outdated" : "current");
        ShellRig fresh;
        fresh.acceptLogins(2);
        fresh.saveLogin();
        auto controller = fresh.make();
        controller->start();
        ASSERT_TRUE(
            fresh.runUntil([&] { return fresh.vpn->state.get() == State::connected && !controller->locked(); }));
        fresh.executor.runUntilIdle();
        fresh.acceptLogins(2);
        fresh.helper->connection.script("stop", testing::FakeServiceConnection::held());
        fresh.choose("refreshNodes");
        ASSERT_TRUE(fresh.runUntil([&] { return fresh.helper->connection.heldCount("stop") == 1; }));
        if (outdated) controller->prepareForTermination();
        fresh.helper->connection.release("stop");
        ASSERT_TRUE(fresh.runUntil([&] { return !controller->locked() && !fresh.vpn->isBusy(); }));
        fresh.executor.runUntilIdle();
        EXPECT_EQ(fresh.vpn->state.get(), outdated ? State::idle : State::connected);
        EXPECT_EQ(fresh.helper->connection.startedConfigurations.size(), outdated ? 1u : 2u);
    }
}

TEST_F(MenuBarControllerTest, BurstOfDesktopChangesEndsInOneRestoreWithTheLastReason) {
    auto controller = rig.make();
    rig.events.clear();
    rig.desktop->fire(desktop::Reason::didWake);
    rig.executor.advance(500ms);
    rig.desktop->fire(desktop::Reason::screensDidWake);
    rig.executor.advance(500ms);
    rig.desktop->fire(desktop::Reason::screenParameters);
    rig.executor.advance(999ms);
    EXPECT_TRUE(rig.events.named("menuBar.restore").empty());
    rig.executor.advance(1ms);
    const auto restores = rig.events.named("menuBar.restore");
    ASSERT_EQ(restores.size(), 1u);
    EXPECT_EQ(restores[0].fields.at("reason"), desktop::Reason::screenParameters);
    EXPECT_EQ(restores[0].fields.at("replaced"), "false");
}

TEST_F(MenuBarControllerTest, ItemThatLostItsPanelIsReplacedAndTheIconFollows) {
    auto controller = rig.make();
    auto& old = rig.item();
    old.setHasWindow(false);
    controller->handleReopen();
    ASSERT_EQ(rig.bar->items().size(), 1u);
    EXPECT_EQ(rig.bar->createdCount(), 2);
    EXPECT_EQ(rig.bar->removedCount(), 1);
    EXPECT_TRUE(rig.item().image());
    EXPECT_EQ(rig.events.named("menuBar.restore").back().fields.at("replaced"), "true");
    EXPECT_EQ(rig.item().menu(), controller->menu());
    rig.item().setAppearance(statusitem::Appearance{true});
    rig.executor.runUntilIdle();
    EXPECT_EQ(rig.item().image()->commands[0].color, (statusitem::Rgba{1, 1, 1, 1}));
}

TEST_F(MenuBarControllerTest, OpenMenuRefreshesTwiceASecondWithOneTimer) {
    auto controller = rig.make();
    rig.item().openMenu();
    controller->menuWillOpen(*controller->menu());
    EXPECT_TRUE(controller->menuRefreshRunning());
    rig.velora->restoreLoginResponse(toBytes(R"({"status":1,"level":2,"name":"alice"})"));
    rig.executor.advance(500ms);
    EXPECT_TRUE(rig.menuItem("showLogin")->hidden());
    controller->menuDidClose(*controller->serverMenu());
    EXPECT_TRUE(controller->menuRefreshRunning());
    rig.item().closeMenu();
    EXPECT_FALSE(controller->menuRefreshRunning());
}

TEST_F(MenuBarControllerTest, SourceCallbackRefusesWhileBusyValidatesFirstAndUpdatesInsideTheVPNPause) {
    using SourceError = DomainConfigurationStore::SourceError;
    auto controller = startSignedIn(2);
    ASSERT_TRUE(rig.runUntil([&] { return rig.vpn->state.get() == State::connected && !controller->locked(); }));
    rig.executor.runUntilIdle();
    // From here the configuration's downloads wait for the test.
    std::optional<ReplyBox<DocumentReply>> download;
    rig.domainDownload = [&](std::string) -> Task<DocumentReply> {
        download = ReplyBox<DocumentReply>();
        co_return co_await *download;
    };

    struct Outcome {
        std::optional<bool> result;
        std::optional<SourceError::Case> error;
    };
    auto configure = [&](std::string address) {
        auto outcome = std::make_shared<Outcome>();
        spawn(rig.executor, [this, outcome, address]() -> Task<void> {
            try {
                outcome->result = co_await rig.login->onConfigureSource(address);
            } catch (const SourceError& error) {
                outcome->error = error.which();
            }
        });
        rig.executor.runUntilIdle();
        return outcome;
    };

    // A refused address is refused before the session is touched.
    auto invalid = configure("http://plain.example");
    EXPECT_EQ(invalid->error, SourceError::Case::invalidURL);
    EXPECT_FALSE(download.has_value());
    EXPECT_EQ(rig.vpn->state.get(), State::connected);
    EXPECT_FALSE(controller->locked());

    // A good address: the session stops first, the download runs marked busy, the session comes back.
    auto update = configure("https://cfg.velora.test");
    ASSERT_TRUE(rig.runUntil([&] { return download.has_value(); }));
    EXPECT_EQ(rig.vpn->state.get(), State::idle);
    EXPECT_FALSE(rig.vpn->isBusy());
    EXPECT_TRUE(controller->locked()) << "the update itself marks the controller busy";
    auto busy = configure("https://other.velora.test");
    EXPECT_EQ(busy->error, SourceError::Case::busy);
    download->finish(DocumentReply{true, 503, {}, 0});
    ASSERT_TRUE(rig.runUntil([&] { return update->result.has_value() && !controller->locked(); }));
    rig.executor.runUntilIdle();
    EXPECT_EQ(update->result, false);
    EXPECT_EQ(rig.events.named("config.request").back().fields.at("manual"), "true");
    EXPECT_EQ(rig.vpn->state.get(), State::connected);
    EXPECT_EQ(rig.helper->connection.startedConfigurations.size(), 2u);
}

}  // namespace
}  // namespace velora
