/*
 * Drives the menu bar controller through a ShellRig, whose fakes stand for the helper, login
 * window, settings window, renewal windows, keychain and status bar. A test scripts the server and
 * helper replies, starts the controller, acts through menu items or window callbacks, and then
 * reads the recorded calls, titles and events. Time is the rig executor's: advance() moves the
 * timers, runUntil() waits for a condition, and runUntilIdle() drains queued work such as
 * presentation updates. Replies have to be scripted before the step that uses them. A held reply
 * keeps an operation open, so that a test can act in the middle of it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeloraClient/account/AccountSignOut.h"
#include "VeloraClient/connection/ServiceError.h"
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
using ::testing::StartsWith;
using Step = testing::FakeServiceConnection;
using testing::ShellRig;

class MenuBarControllerTest : public ::testing::Test {
protected:
    // Renders the top-level menu as text so that one matcher covers order, visibility,
    // availability and check marks. The prefixes come in a fixed order: a disabled "自动模式" gives
    // "(off) 自动模式", and a checked, enabled stop item gives "✓ 停止代理". Hidden items stay in the list
    // with their own prefix, so positions do not shift.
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
        // The end of the start-up sequence is not the end of the automatic connection. Tests that
        // need a session wait for State::connected themselves.
        EXPECT_TRUE(rig.runUntil([&] { return !controller->restoring(); }));
        return controller;
    }

    // Signs in through the start-up sequence with a saved login and `nodes` nodes served.
    std::shared_ptr<MenuBarController> startSignedIn(int nodes = 3) {
        // Both the server's replies and the saved login must be in place before start(), because
        // the start-up sequence reads the login and signs in with it.
        rig.acceptLogins(nodes);
        rig.saveLogin();
        return started();
    }

    // Signs in through the start-up sequence and waits for the automatic connection.
    static std::shared_ptr<MenuBarController> connectedIn(ShellRig& on,
                                                          std::vector<std::string> arguments = {"VeloraClient"}) {
        // Static, and given its rig, because table tests build a fresh one per row. It scripts no
        // login replies: the caller calls acceptLogins first, with the token its case needs.
        on.saveLogin();
        auto controller = on.make(std::move(arguments));
        controller->start();
        // Connected alone is too early, because the controller may still be locked by the flow
        // that made the connection. The drain afterwards lets the menu catch up before a test
        // chooses an item.
        EXPECT_TRUE(on.runUntil([&] { return on.vpn->state.get() == State::connected && !controller->locked(); }));
        on.executor.runUntilIdle();
        return controller;
    }

    ShellRig rig;
};

// Ends the status title for as long as a renewal window holds the controller locked.
const std::string renewalSuffix = " [关闭续费窗口后方可开启代理]";
// The start of the call a renewal window records when the shop page is opened. Tests match it as a
// prefix, since the rest of the address follows "target=".
const std::string shopPage = "open https://shop.velora.test/appApi/redirect?target=";

TEST_F(MenuBarControllerTest, FreshControllerShowsTheSignedOutMenu) {
    // start() is not called: construction alone must give the complete signed-out menu.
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
    // The item's width follows its icon, with 8 added to the image width.
    EXPECT_DOUBLE_EQ(rig.item().length, rig.item().image()->width + 8);
}

TEST_F(MenuBarControllerTest, ControlCommaInAWindowOpensTheSettingsThroughTheInstalledMainMenu) {
    auto controller = rig.make();
    // Construction installs the controller's main menu in the shared application. The key presses
    // below go through that application, not through the controller.
    ASSERT_EQ(ui::Application::shared().mainMenu(), controller->mainMenu());
    EXPECT_TRUE(ui::Application::shared().performKeyEquivalent(","));
    EXPECT_EQ(rig.settings->shows, 1);
    // The edit entries have no target: their keys go on to the focused text field.
    EXPECT_FALSE(ui::Application::shared().performKeyEquivalent("c"));
}

TEST_F(MenuBarControllerTest, AnUnchangedSnapshotTouchesNoItem) {
    auto controller = rig.make();
    // The baselines are taken after construction, which writes these properties itself. Two
    // refreshes with no change between them must then add no write at all, not even one of an
    // equal value.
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

TEST_F(MenuBarControllerTest, ALongServerListIsFilledASliceAtATimeAndANewerListTakesOver) {
    // The sign-in comes first because server entries are shown for an account; signed out, the
    // submenu holds a single "请先登录" line.
    const auto controller = startSignedIn(3);
    const auto links = [](int count, const std::string& port) {
        std::vector<std::string> result;
        for (int i = 0; i < count; ++i) {
            result.push_back("vless://0b4a1c5e-8c1d-4c5a-9f61-2a7a1d9c2b70@n" + std::to_string(i) +
                             ".nodes.example:" + port + "?security=tls&type=tcp#n" + std::to_string(i));
        }
        return result;
    };
    // The first slice is placed at once, the rest on later turns.
    rig.velora->restoreCachedNodes(links(4500, "443"));
    controller->refreshPresentation();
    // Checked before any executor turn, so the count shows just what the refresh placed
    // synchronously.
    EXPECT_LT(controller->serverMenu()->count(), 4500u);
    rig.executor.runUntilIdle();
    auto titles = rig.serverTitles();
    // 4500 servers, a separator and the latency item make 4502 entries. The last server therefore
    // stands at index 4499.
    ASSERT_EQ(titles.size(), 4502u);
    EXPECT_EQ(titles[4499], "— ms    n4499");
    EXPECT_EQ(titles.back(), "测试服务器延迟");

    // A newer list while the menu is still being filled: only the newer list is shown.
    rig.velora->restoreCachedNodes(links(4500, "8443"));
    controller->refreshPresentation();
    // No executor turn runs between the two refreshes, so the first fill still has slices waiting
    // when the second list arrives. Those slices must be dropped, or servers on port 8443 would
    // turn up behind the two new ones.
    rig.velora->restoreCachedNodes(links(2, "80"));
    controller->refreshPresentation();
    rig.executor.runUntilIdle();
    titles = rig.serverTitles();
    EXPECT_THAT(titles, ElementsAre("— ms    n0", "— ms    n1", "---", "测试服务器延迟"));
    // n0 and n1 occur in all three lists, so the titles cannot tell them apart. The represented
    // link can: its port 80 belongs to the newest list alone.
    EXPECT_EQ(controller->serverMenu()->itemAt(1).representedObject(), links(2, "80")[1]);
}

TEST_F(MenuBarControllerTest, StartWithoutSavedLoginPreparesTheHelperAndShowsTheLoginWindow) {
    auto controller = rig.make();
    controller->start();
    // The refresh timer is armed inside start(), before the start-up sequence has had a turn and
    // although nobody is signed in.
    EXPECT_TRUE(controller->subscriptionRefreshArmed());
    rig.executor.runUntilIdle();
    ASSERT_TRUE(rig.runUntil([&] { return !controller->restoring(); }));
    EXPECT_THAT(rig.login->calls, ElementsAre("show |"));
    EXPECT_THAT(rig.helper->connection.calls, ::testing::Contains("status"));
    EXPECT_TRUE(controller->startupServiceReady());
    ASSERT_FALSE(rig.events.named("app.start").empty());
    EXPECT_EQ(rig.events.named("app.start")[0].fields.at("version"), ClientVersion::version());
    const auto restores = rig.events.named("menuBar.restore");
    // The fields are logged as text, which is why the flag and the thickness are compared with
    // strings.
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
    // The exact match also shows that a successful connection adds no notice of its own; the node
    // update is the one thing announced.
    EXPECT_THAT(rig.notice->shown, ElementsAre(Pair("节点更新成功", true)));
    ASSERT_EQ(rig.velora->nodes().size(), 3u);
    EXPECT_EQ(rig.helper->connection.startedConfigurations.size(), 1u);

    // The state changes before the presentation follows it, so the menu and the icon are read
    // after a drain.
    rig.executor.runUntilIdle();
    EXPECT_EQ(controller->menuStatusTitle(), "泰摩拉云服务：已连接 · v" + ClientVersion::display());
    // A connected icon carries its own colours. As a template image, as in the signed-out state,
    // it would be tinted by the bar.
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
    // The refusal here has a message but no reason code. It still ends in a sign-out, and the
    // window opens with an empty address, whereas a refusal with a code such as
    // "account_unavailable" keeps the address.
    rig.refuseLogins("密码错误");
    rig.saveLogin();
    auto controller = started();
    EXPECT_FALSE(rig.credentials->load());
    // The marker is removed again once the saved login has been deleted, so the next start finds
    // no unfinished sign-out.
    EXPECT_FALSE(rig.defaults->boolean(AccountSignOut::revokedKey));
    EXPECT_FALSE(rig.velora->account());
    ASSERT_FALSE(rig.notice->shown.empty());
    EXPECT_EQ(rig.notice->shown.back(), std::make_pair(std::string("账号信息已被修改，请重新登录。"), false));
    EXPECT_EQ(rig.login->calls.back(), "show |账号信息已被修改，请重新登录。");
    EXPECT_FALSE(rig.events.named("account.signOut").empty());
}

TEST_F(MenuBarControllerTest, RejectionWithASignOutReasonSignsOutKeepingTheSavedAddress) {
    // The reason code and the 403 status make this a sign-out ordered by the server. The saved
    // record goes, but its address is carried over into the login window.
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
    // A saved login together with the marker is what a sign-out leaves when its keychain delete
    // did not succeed. Start-up must finish that deletion and must not sign in with the record it
    // finds.
    rig.saveLogin();
    rig.defaults->set(AccountSignOut::revokedKey, plist::PlistValue(true));
    auto controller = started();
    EXPECT_FALSE(rig.credentials->load());
    EXPECT_FALSE(rig.defaults->boolean(AccountSignOut::revokedKey));
    EXPECT_FALSE(rig.velora->account());
    // An exact match: the window is shown once, with neither an address nor a message.
    EXPECT_THAT(rig.login->calls, ElementsAre("show |"));
}

TEST_F(MenuBarControllerTest, LoginFromTheWindowSavesClosesAndConnects) {
    auto controller = rig.make();
    controller->start();
    ASSERT_TRUE(rig.runUntil([&] { return !controller->restoring(); }));
    rig.acceptLogins(2);
    rig.login->onLogin(" Alice@Example.COM ", "secret");
    // The lock and the busy mark are set inside the callback, before any executor turn, which
    // leaves no gap for a second submission.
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
    // The typed address is kept for another try. The text after the bar is the reason, which this
    // test leaves open.
    EXPECT_TRUE(rig.login->calls.back().starts_with("show bob@example.com|")) << rig.login->calls.back();
    EXPECT_FALSE(rig.credentials->load());
}

TEST_F(MenuBarControllerTest, ModeChoiceWhileConnectedStopsFirstThenConnectsInTheNewMode) {
    auto controller = startSignedIn();
    ASSERT_TRUE(rig.runUntil([&] { return rig.vpn->state.get() == State::connected; }));
    rig.executor.runUntilIdle();
    // The sign-in has already made helper calls, a start among them. Clearing the list makes the
    // first "stop" and "start" found below those of the mode change.
    rig.helper->connection.calls.clear();
    const auto generation = controller->resumeGeneration();

    rig.choose("selectProxyChoice:", rawValue(ProxyMenuChoice::global));
    EXPECT_TRUE(controller->locked());
    // The generation moves as soon as the mode is chosen, before the running session has stopped.
    EXPECT_NE(controller->resumeGeneration(), generation);
    ASSERT_TRUE(rig.runUntil([&] { return !controller->locked() && rig.vpn->state.get() == State::connected; }));
    EXPECT_EQ(rig.defaults->string(ConnectionMode::defaultsKey), "global");
    const auto& calls = rig.helper->connection.calls;
    const auto stop = std::ranges::find(calls, "stop");
    const auto start = std::ranges::find(calls, "start");
    ASSERT_NE(stop, calls.end());
    // The running session has to be stopped before the new one is started; the order of the
    // recorded calls proves it.
    EXPECT_LT(stop, start);
    rig.executor.runUntilIdle();
    EXPECT_EQ(rig.menuItem("selectProxyChoice:")->state(), statusitem::ItemState::off);
    // With the global session up, the icon's third drawing command must have this red. The drain
    // above is needed because the image follows the state on a later turn.
    EXPECT_EQ(rig.item().image()->commands[2].color, (statusitem::Rgba{0.82, 0.10, 0.16, 1}));
}

TEST_F(MenuBarControllerTest, ModeItemsWithoutAnAccountAskForTheLoginAndTheStopItemStillStops) {
    auto controller = rig.make();
    // The mode items are disabled without an account; the action still guards itself.
    auto* tun = rig.item().menu()->items()[5].get();
    // Calling perform() directly goes round the disabled menu item. Index 5 is the TUN entry:
    // status, login, stop, automatic and global come before it.
    controller->perform("selectProxyChoice:", *tun);
    EXPECT_THAT(rig.login->calls, ElementsAre("show |"));
    EXPECT_FALSE(controller->locked());
    // Unlike the mode items, the stop item is enabled while signed out, so it can be chosen
    // through the menu. It must still reach the helper with a "disconnect".
    rig.choose("selectProxyChoice:", rawValue(ProxyMenuChoice::stopped));
    ASSERT_TRUE(rig.runUntil([&] { return !controller->locked(); }));
    EXPECT_THAT(rig.helper->connection.calls, ::testing::Contains("disconnect"));
    // An unset mode and a stored mode other than "tun" both pass. What must not happen is that the
    // refused choice was saved.
    EXPECT_FALSE(rig.defaults->string(ConnectionMode::defaultsKey).has_value() &&
                 rig.defaults->string(ConnectionMode::defaultsKey) == "tun");
}

TEST_F(MenuBarControllerTest, FailedConnectShowsTheNoticeAndKeepsTheAutomaticConnectionPending) {
    // Scripted before the sign-in, because the automatic connection starts without a further step
    // by the test.
    rig.helper->connection.script("start", testing::FakeServiceConnection::failure(std::runtime_error("refused")));
    auto controller = startSignedIn();
    // The first notice reports the node update and the second the failed connection, hence the
    // wait for two.
    ASSERT_TRUE(rig.runUntil([&] { return rig.notice->shown.size() >= 2; }));
    EXPECT_EQ(rig.notice->shown.back(), std::make_pair(std::string("当前线路连接失败，尝试切换其他线路"), false));
    // The pending flag survives the failure, while a successful connection clears it.
    EXPECT_TRUE(controller->startupProxyPending());
    EXPECT_NE(rig.vpn->state.get(), State::connected);
}

TEST_F(MenuBarControllerTest, ServerItemsShowLatenciesAndAreReusedWhenOnlyLatenciesChange) {
    rig.helper->connection.script("start", testing::FakeServiceConnection::failure(std::runtime_error("refused")));
    rig.latencyAnswers["n0.nodes.example"] = 42;
    auto controller = startSignedIn(2);
    // Two nodes are served but only n0 has an answer. The table therefore ends with one entry, and
    // n1 is shown with a dash.
    ASSERT_TRUE(rig.runUntil([&] { return controller->latencies().size() == 1; }));
    rig.executor.runUntilIdle();
    const auto* servers = rig.item().menu()->items()[7]->submenu().get();
    // Kept to compare identity after the refresh: an equal title on a newly made item would not
    // pass.
    const auto firstItem = servers->items()[0];
    controller->refreshPresentation();
    EXPECT_THAT(rig.serverTitles(), ElementsAre("42 ms    n0", "— ms    n1", "---", "测试服务器延迟"));
    EXPECT_EQ(servers->items()[0], firstItem);
    EXPECT_EQ(servers->items()[0]->toolTip(), "VLESS · 延迟为 TCP 握手参考值；Hy2 不使用 TCP 测速");
    for (const auto& entry : servers->items()) {
        // The separator and the latency item share this submenu but have no node, so they are
        // skipped. For the servers, the check mark must agree with the selected node's identifier.
        if (entry->action() != std::optional<std::string>("selectNode:")) continue;
        const bool selected = rig.velora->selectedNodeID() == entry->tag();
        EXPECT_EQ(entry->state(), selected ? statusitem::ItemState::on : statusitem::ItemState::off);
    }

    // A new measurement changes the labels only: not one item leaves its place or is added again,
    // so the exported menu is patched, never rebuilt.
    const int structureWrites = servers->structureWrites();
    rig.latencyAnswers["n1.nodes.example"] = 7;
    // The test opens the menu before it chooses an entry, as a user would.
    rig.item().openMenu();
    ASSERT_TRUE(rig.item().choose(*servers->itemWithAction("retestLatency")));
    ASSERT_TRUE(rig.runUntil([&] { return controller->latencies().size() == 2; }));
    rig.executor.runUntilIdle();
    controller->refreshPresentation();
    EXPECT_THAT(rig.serverTitles(), ElementsAre("42 ms    n0", "7 ms    n1", "---", "测试服务器延迟"));
    // Label writes do not count as structure writes. A difference of zero means that nothing was
    // inserted, removed or moved, although n1 went from a dash to 7 ms.
    EXPECT_EQ(servers->structureWrites() - structureWrites, 0);

    // Each measurement starts from an empty table: a server that answers no more loses its figure.
    rig.latencyAnswers.erase("n0.nodes.example");
    rig.item().openMenu();
    ASSERT_TRUE(rig.item().choose(*servers->itemWithAction("retestLatency")));
    ASSERT_TRUE(rig.runUntil([&] { return controller->latencies().size() == 1; }));
    rig.executor.runUntilIdle();
    controller->refreshPresentation();
    EXPECT_THAT(rig.serverTitles(), ElementsAre("— ms    n0", "7 ms    n1", "---", "测试服务器延迟"));
}

// The keychain is written on a worker while the main loop runs on; the sign-in waits for its own
// writes before it lets the menu's other flows in, so nothing (a sign-out) can overtake them.
TEST_F(MenuBarControllerTest, SignInWaitsForItsKeychainWritesWithoutHoldingTheMainLoop) {
    std::vector<std::function<void()>> held;
    // Keychain jobs are parked here instead of run, so the test decides when each read or write
    // happens.
    rig.keychainWorker = [&](std::function<void()> job) { held.push_back(std::move(job)); };
    const auto runHeld = [&] {
        // One job at a time is part of the check: the next write may not be queued before the
        // previous one has finished.
        ASSERT_EQ(held.size(), 1u);
        // The job is taken out and the list emptied before it runs. Clearing afterwards could
        // throw away a job queued meanwhile.
        auto job = std::move(held.front());
        held.clear();
        job();
    };
    rig.acceptLogins(2);
    auto controller = rig.make();
    controller->start();
    ASSERT_TRUE(rig.runUntil([&] { return held.size() == 1; }));  // the start-up's read
    runHeld();
    ASSERT_TRUE(rig.runUntil([&] { return !controller->restoring(); }));

    controller->submitLogin("alice@example.com", "secret");
    ASSERT_TRUE(rig.runUntil([&] { return held.size() == 1; }));  // the accepted login's record
    rig.executor.runUntilIdle();
    // The server has accepted the login, but its record is still parked. The window must stay open
    // until the record is written.
    EXPECT_FALSE(rig.credentials->load());
    EXPECT_EQ(std::ranges::count(rig.login->calls, "close"), 0);
    runHeld();
    ASSERT_TRUE(rig.runUntil([&] { return held.size() == 1; }));  // the node list
    rig.executor.runUntilIdle();
    EXPECT_EQ(rig.velora->nodes().size(), 2u);
    EXPECT_EQ(std::ranges::count(rig.login->calls, "close"), 1);
    // The first write has stored the login without its nodes, and the node list waits as a second
    // write. The controller stays locked between the two.
    EXPECT_FALSE(rig.credentials->load()->cachedNodeURIs);
    EXPECT_TRUE(controller->locked());
    // A sign-out asked for while the second write is outstanding is refused, not queued. The
    // account, the record and the empty sign-out log below show that nothing of it happened later
    // either.
    controller->logout();
    runHeld();
    ASSERT_TRUE(rig.runUntil([&] { return !controller->locked(); }));
    EXPECT_EQ(rig.credentials->load()->cachedNodeURIs->size(), 2u);
    EXPECT_TRUE(rig.velora->account());
    EXPECT_TRUE(rig.events.named("account.signOut").empty());
    EXPECT_TRUE(held.empty());
}

TEST_F(MenuBarControllerTest, SignOutFromTheMenuClearsEverythingAndRemovesTheMarker) {
    auto controller = startSignedIn();
    ASSERT_TRUE(rig.runUntil([&] { return rig.vpn->state.get() == State::connected; }));
    rig.executor.runUntilIdle();
    rig.choose("logout");
    // The account disappears before the flow has ended, so the wait also asks for the lock to be
    // released. Without that, the marker and the login window could be read too early.
    ASSERT_TRUE(rig.runUntil([&] { return !rig.velora->account() && !controller->locked(); }));
    EXPECT_EQ(rig.vpn->state.get(), State::idle);
    EXPECT_FALSE(rig.credentials->load());
    EXPECT_FALSE(rig.defaults->boolean(AccountSignOut::revokedKey));
    EXPECT_TRUE(controller->knownEmail().empty());
    EXPECT_TRUE(controller->latencies().empty());
    EXPECT_EQ(rig.login->calls.back(), "show |");
    rig.executor.runUntilIdle();
    EXPECT_TRUE(rig.menuItem("logout")->hidden());
    // The submenu returns to the line that a controller without an account shows.
    EXPECT_THAT(rig.serverTitles(), ElementsAre("请先登录"));
}

TEST_F(MenuBarControllerTest, FailedKeychainDeleteKeepsTheMarkerAndSaysSo) {
    auto controller = startSignedIn();
    rig.executor.runUntilIdle();
    // The failure is set after the sign-in, so the login was saved normally and the sign-out's
    // delete is what meets it.
    rig.keychain->failWith(-25293);
    rig.choose("logout");
    ASSERT_TRUE(rig.runUntil([&] { return !rig.velora->account() && !controller->locked(); }));
    // The account is signed out in memory although the record could not be deleted. The marker has
    // to stay, because the next start relies on it to finish the deletion before restoring
    // anything.
    EXPECT_EQ(rig.defaults->boolean(AccountSignOut::revokedKey), true);
    EXPECT_TRUE(rig.login->calls.back().starts_with("show |")) << rig.login->calls.back();
    // Something must follow the bar: the window tells the user about the failed delete without the
    // test fixing the words.
    EXPECT_GT(rig.login->calls.back().size(), std::string("show |").size());
}

TEST_F(MenuBarControllerTest, RefreshTimerUpdatesTheServersAndWaitsWhileLocked) {
    auto controller = startSignedIn(2);
    ASSERT_TRUE(rig.runUntil([&] { return rig.vpn->state.get() == State::connected; }));
    rig.executor.runUntilIdle();
    const auto requests = rig.server.requestCount();
    // The replies for the coming refresh are queued first, since advancing the clock can set it
    // off at once.
    rig.acceptLogins(2);
    // Stopping one second short shows that the refresh waits for the full interval; the next
    // second sets it off.
    rig.executor.advance(MenuBarController::subscriptionRefreshInterval - 1s);
    EXPECT_EQ(rig.server.requestCount(), requests);
    rig.executor.advance(1s);
    ASSERT_TRUE(rig.runUntil([&] { return rig.server.requestCount() > requests && !controller->locked(); }));
    // The timer is armed again after it has fired, so refreshes repeat for as long as the
    // controller runs.
    EXPECT_TRUE(controller->subscriptionRefreshArmed());
    EXPECT_EQ(rig.notice->shown.back(), std::make_pair(std::string("节点更新成功"), true));

    controller->prepareForTermination();
    EXPECT_FALSE(controller->subscriptionRefreshArmed());
    const auto afterQuit = rig.server.requestCount();
    // Two whole intervals pass after the preparation for quitting. A timer left armed, or armed
    // again by some late step, would send a request in that time.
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
        // The held stop freezes the update while it pauses the session. That is the moment in
        // which the second round makes the pause outdated.
        fresh.helper->connection.script("stop", testing::FakeServiceConnection::held());
        fresh.choose("refreshNodes");
        ASSERT_TRUE(fresh.runUntil([&] { return fresh.helper->connection.heldCount("stop") == 1; }));
        if (outdated) controller->prepareForTermination();
        fresh.helper->connection.release("stop");
        ASSERT_TRUE(fresh.runUntil([&] { return !controller->locked() && !fresh.vpn->isBusy(); }));
        fresh.executor.runUntilIdle();
        EXPECT_EQ(fresh.vpn->state.get(), outdated ? State::idle : State::connected);
        // The automatic connection accounts for one start. A resumed session adds a second, and an
        // outdated pause must add none.
        EXPECT_EQ(fresh.helper->connection.startedConfigurations.size(), outdated ? 1u : 2u);
    }
}

TEST_F(MenuBarControllerTest, BurstOfDesktopChangesEndsInOneRestoreWithTheLastReason) {
    auto controller = rig.make();
    // Drops the events logged during construction, so that the restore counted below comes from
    // the desktop changes.
    rig.events.clear();
    rig.desktop->fire(desktop::Reason::didWake);
    rig.executor.advance(500ms);
    rig.desktop->fire(desktop::Reason::screensDidWake);
    rig.executor.advance(500ms);
    rig.desktop->fire(desktop::Reason::screenParameters);
    // The changes arrive at 0, 500 and 1000 ms, and each one starts the wait of a second again. At
    // 1999 ms nothing may have happened yet; at 2000 ms the single restore runs.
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
    // An item without a window is the condition for a replacement. While the window is there, a
    // restore keeps the item and logs "replaced" as false.
    old.setHasWindow(false);
    controller->handleReopen();
    ASSERT_EQ(rig.bar->items().size(), 1u);
    // Two created and one removed leave a single item: the old one must go, or the bar would show
    // two.
    EXPECT_EQ(rig.bar->createdCount(), 2);
    EXPECT_EQ(rig.bar->removedCount(), 1);
    EXPECT_TRUE(rig.item().image());
    EXPECT_EQ(rig.events.named("menuBar.restore").back().fields.at("replaced"), "true");
    EXPECT_EQ(rig.item().menu(), controller->menu());
    // The appearance is changed on the new item. The icon turns white only if the controller
    // listens to the replacement as well as the original.
    rig.item().setAppearance(statusitem::Appearance{true});
    rig.executor.runUntilIdle();
    EXPECT_EQ(rig.item().image()->commands[0].color, (statusitem::Rgba{1, 1, 1, 1}));
}

TEST_F(MenuBarControllerTest, OpenMenuRefreshesTwiceASecondWithOneTimer) {
    auto controller = rig.make();
    rig.item().openMenu();
    // The menu is announced as open a second time. The single closeMenu() at the end must still
    // stop the refresh, so the two openings may not leave two timers.
    controller->menuWillOpen(*controller->menu());
    EXPECT_TRUE(controller->menuRefreshRunning());
    rig.velora->restoreLoginResponse(toBytes(R"({"status":1,"level":2,"name":"alice"})"));
    rig.executor.advance(500ms);
    EXPECT_TRUE(rig.menuItem("showLogin")->hidden());
    // The server list is a submenu with its own close call. Closing it leaves the main menu open,
    // so the refresh has to go on.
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
    // Each download gets a new reply box and waits on it. An engaged optional therefore also tells
    // the test that a download has begun.
    rig.domainDownload = [&](std::string) -> Task<DocumentReply> {
        download = ReplyBox<DocumentReply>();
        co_return co_await *download;
    };

    struct Outcome {
        std::optional<bool> result;
        std::optional<SourceError::Case> error;
    };
    auto configure = [&](std::string address) {
        // The outcome is shared with the coroutine, because a good address is still waiting for
        // its download when configure() returns.
        auto outcome = std::make_shared<Outcome>();
        spawn(rig.executor, [this, outcome, address]() -> Task<void> {
            try {
                outcome->result = co_await rig.login->onConfigureSource(address);
            } catch (const SourceError& error) {
                outcome->error = error.which();
            }
        });
        // A refusal needs no outside reply, so after this drain its error is already in the
        // returned outcome.
        rig.executor.runUntilIdle();
        return outcome;
    };

    // A refused address is refused before the session is touched.
    auto invalid = configure("http://plain.example");
    // Plain http is rejected. The session is still connected and no download has begun, which
    // shows that validation comes before the pause.
    EXPECT_EQ(invalid->error, SourceError::Case::invalidURL);
    EXPECT_FALSE(download.has_value());
    EXPECT_EQ(rig.vpn->state.get(), State::connected);
    EXPECT_FALSE(controller->locked());

    // A good address: the session stops first, the download runs marked busy, the session comes back.
    auto update = configure("https://cfg.velora.test");
    ASSERT_TRUE(rig.runUntil([&] { return download.has_value(); }));
    // Once the download is asked for, the stop has been completed, not just requested: the
    // connection is idle and not busy.
    EXPECT_EQ(rig.vpn->state.get(), State::idle);
    EXPECT_FALSE(rig.vpn->isBusy());
    EXPECT_TRUE(controller->locked()) << "the update itself marks the controller busy";
    auto busy = configure("https://other.velora.test");
    // The second address is valid, so the running update is the reason for the refusal.
    EXPECT_EQ(busy->error, SourceError::Case::busy);
    download->finish(DocumentReply{true, 503, {}, 0});
    ASSERT_TRUE(rig.runUntil([&] { return update->result.has_value() && !controller->locked(); }));
    rig.executor.runUntilIdle();
    // A 503 answer is a result, not an exception: the callback returns false and error stays
    // empty. The paused session must come back in spite of it.
    EXPECT_EQ(update->result, false);
    EXPECT_EQ(rig.events.named("config.request").back().fields.at("manual"), "true");
    EXPECT_EQ(rig.vpn->state.get(), State::connected);
    EXPECT_EQ(rig.helper->connection.startedConfigurations.size(), 2u);
}

// Where the renewal page opens by account, and whether closing its window brings back the
// session that was paused for it, in the node and mode it had then.
TEST_F(MenuBarControllerTest, RenewalPausesTheSessionAndClosingTheWindowResumesIt) {
    struct Case {
        const char* name;
        std::optional<std::string> token;
        bool connected;
        std::string window;   // the window's only call; empty: no window is built
        std::string browser;  // the address opened in the browser
        std::string event;    // "renewal.open" or "renewal.external"
        bool resumes;
    };
    // The account's token decides the destination: 64 letters lead to the shop page,
    // "employee-v2:x1" to the sub-account notice, and no token to the website in the browser. The
    // last row repeats the first without a session, so that closing the window has nothing to
    // resume.
    const std::vector<Case> cases{
        {"shop page while connected", std::string(64, 'a'), true, shopPage, "", "renewal.open", true},
        {"sub-account notice while connected", "employee-v2:x1", true, "subaccount https://www.velora.test", "", "",
         true},
        {"website while connected", std::nullopt, true, "", "https://www.velora.test", "renewal.external", false},
        {"shop page while idle", std::string(64, 'a'), false, shopPage, "", "renewal.open", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ShellRig fresh;
        fresh.acceptLogins(2, 1, row.token);
        auto controller = connectedIn(fresh);
        if (!row.connected) {
            fresh.choose("selectProxyChoice:", rawValue(ProxyMenuChoice::stopped));
            ASSERT_TRUE(fresh.runUntil([&] { return !controller->locked() && fresh.vpn->state.get() == State::idle; }));
        }
        auto& connection = fresh.helper->connection;
        // The sign-in, and the stop made for the idle row, have already reached the helper. Later
        // counts are compared with these baselines.
        const auto stops = connection.count("stop");
        const auto starts = connection.startedConfigurations.size();

        fresh.choose("openWebsite");
        ASSERT_TRUE(fresh.runUntil([&] { return !fresh.renewals.empty() || !fresh.opened.empty(); }));
        fresh.executor.runUntilIdle();
        // A running session is stopped even when the page goes to the browser. With no window
        // whose closing could be noticed, that session stays stopped.
        EXPECT_EQ(connection.count("stop") - stops, row.connected ? 1u : 0u);
        EXPECT_EQ(fresh.vpn->state.get(), State::idle);
        EXPECT_EQ(fresh.opened, row.browser.empty() ? std::vector<std::string>{} : std::vector{row.browser});
        // Both names are checked in each row, so a wrong event fails as well as a missing one. The
        // sub-account notice logs neither.
        for (const char* name : {"renewal.open", "renewal.external"}) {
            EXPECT_EQ(fresh.events.named(name).size(), row.event == name ? 1u : 0u) << name;
        }
        if (!row.event.empty()) {
            // The logged field must not carry the access token that belongs to the shop address.
            const std::string host = fresh.events.named(row.event)[0].fields.at("host");
            EXPECT_EQ(host.find("access_token"), std::string::npos) << host;
        }
        // A browser renewal ends here: there is no window to wait for, so the lock and the title
        // suffix are already gone.
        if (row.window.empty()) {
            EXPECT_TRUE(fresh.renewals.empty());
            EXPECT_FALSE(controller->locked());
            EXPECT_FALSE(controller->menuStatusTitle().ends_with(renewalSuffix));
            continue;
        }
        ASSERT_EQ(fresh.renewals.size(), 1u);
        EXPECT_THAT(fresh.renewals[0]->calls, ElementsAre(StartsWith(row.window)));
        // While the window is open only the renewal item works, and the title says why.
        EXPECT_TRUE(controller->locked());
        EXPECT_TRUE(controller->menuStatusTitle().ends_with(renewalSuffix)) << controller->menuStatusTitle();
        EXPECT_EQ(fresh.item().menu()->itemAt(0).title(), controller->menuStatusTitle());
        EXPECT_TRUE(fresh.menuItem("openWebsite")->enabled());
        EXPECT_FALSE(fresh.menuItem("logout")->enabled());

        // The mode stored meanwhile does not count: the session comes back as it was paused.
        fresh.defaults->set(ConnectionMode::defaultsKey, plist::PlistValue(std::string("tun")));
        fresh.renewals[0]->close();
        ASSERT_TRUE(fresh.runUntil([&] { return !controller->locked(); }));
        fresh.executor.runUntilIdle();
        // Closing is logged for each kind of window, with or without a session to resume.
        EXPECT_EQ(fresh.events.named("renewal.closed").size(), 1u);
        EXPECT_EQ(fresh.vpn->state.get(), row.resumes ? State::connected : State::idle);
        ASSERT_EQ(connection.startedConfigurations.size(), starts + (row.resumes ? 1u : 0u));
        // The newest configuration equals the first one, so the node and the mode are those of the
        // paused session. Reading the stored mode again would have started "tun" here.
        EXPECT_EQ(connection.startedConfigurations.back(), connection.startedConfigurations.front());
        EXPECT_FALSE(controller->menuStatusTitle().ends_with(renewalSuffix));
    }
}

TEST_F(MenuBarControllerTest, RenewalItemIsRefusedWhileOpeningAndBringsAnOpenWindowToTheFront) {
    rig.acceptLogins(2);
    auto controller = connectedIn(rig);
    rig.helper->connection.script("stop", Step::held());
    rig.choose("openWebsite");
    ASSERT_TRUE(rig.runUntil([&] { return rig.helper->connection.heldCount("stop") == 1; }));
    // The first opening is still waiting for its stop, so there is no window yet to bring forward.
    // This call must be dropped; otherwise a second stop or a second window would appear below.
    controller->openWebsite();
    rig.helper->connection.release("stop");
    ASSERT_TRUE(rig.runUntil([&] { return !rig.renewals.empty(); }));
    rig.executor.runUntilIdle();
    EXPECT_EQ(rig.helper->connection.count("stop"), 1u);
    ASSERT_EQ(rig.renewals.size(), 1u);
    EXPECT_THAT(rig.renewals[0]->calls, ElementsAre(StartsWith(shopPage)));

    rig.choose("openWebsite");
    rig.executor.runUntilIdle();
    // The page is not loaded again: the open window records "front" and nothing else, and no other
    // window is built.
    EXPECT_THAT(rig.renewals[0]->calls, ElementsAre(StartsWith(shopPage), "front"));
    EXPECT_EQ(rig.renewals.size(), 1u);
}

// Renewals of one account share a window; a sign-out closes it, clears it and lets it go, so the
// next account's renewal never finds the address with the old access token or the old cookies.
TEST_F(MenuBarControllerTest, SignOutDropsTheRenewalWindowAndTheNextAccountGetsANewOne) {
    rig.acceptLogins(2);
    auto controller = connectedIn(rig);
    // The second round proves the reuse: the call count of renewals[0] reaches 2, which a newly
    // built window would not allow.
    for (std::size_t opening = 1; opening <= 2; ++opening) {
        rig.choose("openWebsite");
        ASSERT_TRUE(rig.runUntil([&] { return !rig.renewals.empty() && rig.renewals[0]->calls.size() == opening; }));
        rig.executor.runUntilIdle();
        rig.renewals[0]->close();
        // Waits for the resumed session, so that the next opening starts from the same connected
        // state as the first.
        ASSERT_TRUE(rig.runUntil([&] { return !controller->locked() && rig.vpn->state.get() == State::connected; }));
    }
    EXPECT_EQ(rig.renewals.size(), 1u);
    // Taken before the sign-out, whose own closing of the window must not be logged as a user
    // closing it.
    const auto closes = rig.events.named("renewal.closed").size();

    rig.choose("logout");
    ASSERT_TRUE(rig.runUntil([&] { return !rig.velora->account() && !controller->locked(); }));
    EXPECT_EQ(rig.renewals[0]->calls.back(), "closeAndClear");
    // The rig's list holds the one remaining reference. A reference kept by the controller could
    // bring the old account's window back.
    EXPECT_EQ(rig.renewals[0].use_count(), 1) << "the controller still holds the window";
    EXPECT_EQ(rig.events.named("renewal.closed").size(), closes) << "the close reached the controller";

    rig.acceptLogins(2);
    rig.login->onLogin("bob@example.com", "secret");
    ASSERT_TRUE(rig.runUntil([&] { return rig.vpn->state.get() == State::connected && !controller->locked(); }));
    rig.executor.runUntilIdle();
    rig.choose("openWebsite");
    // A second entry means that a window was built for the new account. Its call list then starts
    // with the shop page and holds nothing of the old one.
    ASSERT_TRUE(rig.runUntil([&] { return rig.renewals.size() == 2; }));
    rig.executor.runUntilIdle();
    EXPECT_THAT(rig.renewals[1]->calls, ElementsAre(StartsWith(shopPage)));
}

// The switch is a whole argument, and it opens the renewal only for an account on screen.
TEST_F(MenuBarControllerTest, OpenRenewalSwitchOpensTheRenewalOnceTheStartUpHasSignedIn) {
    struct Case {
        std::vector<std::string> arguments;
        bool savedLogin;
        bool opens;
    };
    // The rows vary one thing at a time: the position of the switch, a missing saved login, a
    // missing switch, and "--open-renewal=1", which contains the switch but is a different
    // argument and so opens nothing.
    const std::vector<Case> cases{
        {{"VeloraClient", "--open-renewal"}, true, true},
        {{"VeloraClient", "--verbose", "--open-renewal"}, true, true},
        {{"VeloraClient", "--open-renewal"}, false, false},
        {{"VeloraClient"}, true, false},
        {{"VeloraClient", "--open-renewal=1"}, true, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(::testing::PrintToString(row.arguments) + (row.savedLogin ? " signed in" : " signed out"));
        ShellRig fresh;
        fresh.acceptLogins(2);
        if (row.savedLogin) fresh.saveLogin();
        auto controller = fresh.make(row.arguments);
        controller->start();
        ASSERT_TRUE(fresh.runUntil([&] { return !controller->restoring(); }));
        fresh.executor.runUntilIdle();
        // The drain before this check gives a late or second opening time to appear, which matters
        // most for the rows that expect none.
        ASSERT_EQ(fresh.renewals.size(), row.opens ? 1u : 0u);
        if (row.opens) {
            EXPECT_THAT(fresh.renewals[0]->calls, ElementsAre(StartsWith(shopPage)));
        }
    }
}

// The settings window's check and removal buttons: one message line each; only the removal
// refreshes the presentation.
TEST_F(MenuBarControllerTest, SettingsServiceActionsReportTheirOutcomeInTheWindow) {
    struct Case {
        const char* name;
        std::function<void(testing::FakeHelperControl&)> script;
        // A pointer to the controller's method, so that checks and removals run through the same
        // steps in the loop below.
        void (MenuBarController::*action)();
        std::string message;
        bool refreshes;
    };
    const std::vector<Case> cases{
        {"check while a core runs", [](auto& helper) { helper.connection.script("status", Step::answer(true)); },
         &MenuBarController::checkService, "服务正常，VPN 正在运行。", false},
        {"check while none runs", [](auto& helper) { helper.connection.script("status", Step::answer(false)); },
         &MenuBarController::checkService, "服务正常，VPN 未连接。", false},
        {"check of an unreachable helper",
         [](auto& helper) {
             helper.connection.script("status", Step::failure(ServiceError(ServiceError::unavailable)));
         },
         &MenuBarController::checkService, "无法连接 VPN 服务，请在设置中安装或修复服务。", false},
        {"removal", [](auto& helper) { helper.messageValue = "VPN 服务已卸载。"; },
         &MenuBarController::uninstallService, "VPN 服务已卸载。", true},
        {"removal refused",
         [](auto& helper) { helper.uninstallError = std::make_exception_ptr(ServiceError(ServiceError::install)); },
         &MenuBarController::uninstallService, "服务安装或卸载未完成，请检查系统授权。", true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ShellRig fresh;
        auto controller = fresh.make();
        // The settings window is shown first, because the outcome is written into it.
        controller->showSettings();
        // Showing the window may update it, so the count is taken afterwards and the loop looks
        // only for growth. A refused removal refreshes as well as a completed one.
        const int updates = fresh.settings->updates;
        row.script(*fresh.helper);
        ((*controller).*row.action)();
        ASSERT_TRUE(fresh.runUntil([&] { return !fresh.settings->messages.empty(); }));
        fresh.executor.runUntilIdle();
        EXPECT_THAT(fresh.settings->messages, ElementsAre(row.message));
        EXPECT_EQ(fresh.settings->updates > updates, row.refreshes);
    }
}

// An installation from the settings window after the start-up preparation failed: a refused one
// changes nothing; a good one marks the service ready and makes the automatic connection.
TEST_F(MenuBarControllerTest, InstallFromTheSettingsAfterAFailedPreparationConnectsOnceItSucceeds) {
    const std::string notReady = "VPN 服务准备未完成，可在设置中重试安装 / 修复服务。";
    auto& connection = rig.helper->connection;
    connection.installedValue = false;
    // Two refusals are scripted, and the next two attempts fail: the one made at start-up and the
    // first one from the settings. The third finds no script and succeeds.
    connection.script("install", Step::failure(ServiceError(ServiceError::install)));
    connection.script("install", Step::failure(ServiceError(ServiceError::install)));
    rig.acceptLogins(2);
    rig.saveLogin();
    auto controller = started();
    // Signing in does not depend on the helper: the account is there although the service is not
    // ready. That is what lets the later installation connect without another login.
    ASSERT_TRUE(rig.runUntil([&] { return rig.velora->lastLoginSucceeded() && !controller->locked(); }));
    rig.executor.runUntilIdle();
    EXPECT_FALSE(controller->startupServiceReady());
    EXPECT_EQ(rig.vpn->state.get(), State::idle);
    controller->showSettings();
    // The failure happened before the window was shown, so its message has to be kept and
    // delivered on opening.
    EXPECT_THAT(rig.settings->messages, ElementsAre(notReady));

    controller->installService();
    ASSERT_TRUE(rig.runUntil([&] { return rig.settings->messages.size() == 2; }));
    rig.executor.runUntilIdle();
    EXPECT_EQ(rig.settings->messages.back(), "服务安装或卸载未完成，请检查系统授权。");
    EXPECT_FALSE(controller->startupServiceReady());
    EXPECT_EQ(rig.vpn->state.get(), State::idle);

    rig.helper->messageValue = "VPN 服务已安装，后续连接无需重复输入管理员密码。";
    controller->installService();
    // Nobody chooses a mode here. The successful installation itself sets off the automatic
    // connection that was left over from the start-up.
    ASSERT_TRUE(rig.runUntil([&] { return rig.vpn->state.get() == State::connected && !controller->locked(); }));
    EXPECT_EQ(rig.settings->messages.back(), rig.helper->messageValue);
    EXPECT_TRUE(controller->startupServiceReady());
    // Opening the window again repeats the latest outcome, so the old message about the failed
    // preparation is gone.
    controller->showSettings();
    EXPECT_EQ(rig.settings->messages.back(), rig.helper->messageValue);
}

// The three connection modes need a node to connect; the stop item never does.
TEST_F(MenuBarControllerTest, ModeItemsNeedASignedInAccountWithASelectedNode) {
    auto controller = rig.make();
    // The stop item and the three modes share one action. Read in menu order, the first value is
    // the stop item and the others are automatic, global and TUN.
    auto modes = [&] {
        std::vector<bool> enabled;
        for (const auto& item : rig.item().menu()->items())
            if (item->action() == std::optional<std::string>("selectProxyChoice:")) enabled.push_back(item->enabled());
        return enabled;
    };
    EXPECT_THAT(modes(), ElementsAre(true, false, false, false)) << "signed out";
    rig.velora->restoreLoginResponse(toBytes(R"({"status":1,"level":2,"name":"alice"})"));
    rig.executor.runUntilIdle();
    EXPECT_THAT(modes(), ElementsAre(true, false, false, false)) << "signed in, no nodes";
    const std::string lines = ShellRig::nodeLines(2);
    // Of the two generated lines only the text before the first line break is used, which gives
    // one node.
    rig.velora->restoreCachedNodes({lines.substr(0, lines.find('\n'))});
    // Clears whatever selection restoring the list may have made. A node is then available, and
    // the missing selection is the only thing that keeps the modes disabled.
    rig.velora->setSelectedNodeID(std::nullopt);
    rig.executor.runUntilIdle();
    EXPECT_THAT(modes(), ElementsAre(true, false, false, false)) << "signed in, no node selected";
    rig.velora->setSelectedNodeID(rig.velora->nodes().front().id);
    rig.executor.runUntilIdle();
    EXPECT_THAT(modes(), ElementsAre(true, true, true, true)) << "signed in with a node";
}

// A timer refresh that finds the controller busy tries again after 30 s; one that finds the
// service unavailable after a minute; each comes back at once when its time is up.
TEST_F(MenuBarControllerTest, RefreshTimerRetriesSoonWhileBusyOrWhileTheServiceIsUnavailable) {
    rig.acceptLogins(2);
    auto controller = connectedIn(rig);
    // Counts the login requests alone, since a refresh signs in again and other requests to the
    // server would blur the comparison.
    const auto logins = [&] {
        return std::ranges::count_if(rig.server.requests(), [](const auto& r) { return r.target == "/api/v2/login"; });
    };

    // Busy: the renewal window is open when the timer fires.
    rig.choose("openWebsite");
    ASSERT_TRUE(rig.runUntil([&] { return !rig.renewals.empty(); }));
    rig.executor.runUntilIdle();
    const auto before = logins();
    // The timer fires while the window holds the lock. It must skip the sign-in and arm the
    // shorter delay, not wait for another full interval.
    rig.executor.advance(MenuBarController::subscriptionRefreshInterval);
    rig.executor.runUntilIdle();
    EXPECT_EQ(logins(), before) << "refreshed while busy";
    rig.renewals[0]->close();
    ASSERT_TRUE(rig.runUntil([&] { return !controller->locked() && rig.vpn->state.get() == State::connected; }));
    // Queued for the retry: the busy attempt reached no server and so used up no reply.
    rig.acceptLogins(2);
    // At 29 s the count is unchanged, and the thirtieth second brings the login.
    rig.executor.advance(MenuBarController::subscriptionRefreshBusyDelay - 1s);
    rig.executor.runUntilIdle();
    EXPECT_EQ(logins(), before);
    rig.executor.advance(1s);
    ASSERT_TRUE(rig.runUntil([&] { return logins() > before && !controller->locked(); }));
    rig.executor.runUntilIdle();

    // The service is unavailable at the next refresh: nothing is shown, a minute later it tries again.
    rig.refuseLogins("维护中", "service_unavailable", 503);
    const auto notices = rig.notice->shown.size();
    const auto beforeUnavailable = logins();
    rig.executor.advance(MenuBarController::subscriptionRefreshInterval);
    // The login count rises while the refresh is still under way. The wait goes on until the lock
    // is released and the session is connected, so that the notices are counted after the refresh
    // has ended.
    ASSERT_TRUE(rig.runUntil([&] {
        return logins() > beforeUnavailable && !controller->locked() && rig.vpn->state.get() == State::connected;
    }));
    rig.executor.runUntilIdle();
    EXPECT_EQ(rig.notice->shown.size(), notices);
    const auto afterUnavailable = logins();
    rig.executor.advance(MenuBarController::subscriptionRefreshRetryDelay - 1s);
    rig.executor.runUntilIdle();
    EXPECT_EQ(logins(), afterUnavailable);
    rig.executor.advance(1s);
    EXPECT_TRUE(rig.runUntil([&] { return logins() > afterUnavailable; }));
}

TEST_F(MenuBarControllerTest, OpeningTheMenuAgainKeepsOneRefreshTimerAndClosingEndsIt) {
    auto controller = rig.make();
    // Work already pending before the menu opens is the baseline, so the checks below measure the
    // refresh timer alone.
    const auto idle = rig.executor.pendingCount();
    controller->menuWillOpen(*controller->menu());
    const auto open = rig.executor.pendingCount();
    EXPECT_GT(open, idle);
    controller->menuWillOpen(*controller->menu());
    // An unchanged count means that the second opening neither added a timer nor left the old one
    // beside a new one.
    EXPECT_EQ(rig.executor.pendingCount(), open);
    controller->menuDidClose(*controller->menu());
    // Back at the baseline, the timer has been removed from the executor, not just marked as
    // stopped.
    EXPECT_EQ(rig.executor.pendingCount(), idle);
    EXPECT_FALSE(controller->menuRefreshRunning());
}

}  // namespace
}  // namespace velora
