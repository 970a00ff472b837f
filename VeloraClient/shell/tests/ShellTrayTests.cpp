// The controller's menu and icon as a tray host sees them over the bus, and the host's choices
// driving the controller and, through it, the fakes behind it.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeloraClient/shell/tests/ShellRig.h"
#include "VeloraClient/shell/tests/TrayDesktop.h"
#include "platform/statusitem/SniStatusBar.h"
#include "platform/statusitem/testing/ExportedItem.h"
#include "platform/statusitem/testing/MenuReader.h"

namespace velora::testing {
namespace {

using namespace std::chrono_literals;
using State = VPNController::State;
using statusitem::testing::describe;
using statusitem::testing::ExportedItem;
using statusitem::testing::exportedMenu;
using statusitem::testing::MenuReader;
using statusitem::testing::SniTestHost;

// The model as a host must show it: labels with "_" doubled, the hidden, enabled and check states.
void expectShown(const statusitem::Menu& model, const std::vector<ExportedItem>& shown, const std::string& where) {
    ASSERT_EQ(shown.size(), model.count()) << where;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto& item = model.itemAt(i);
        const std::string at = where + " item " + std::to_string(i) + " " + item.title();
        EXPECT_EQ(shown[i].separator, item.isSeparator()) << at;
        if (item.isSeparator()) continue;
        std::string label;
        for (char c : item.title()) label += c == '_' ? std::string("__") : std::string(1, c);
        EXPECT_EQ(shown[i].label, label) << at;
        EXPECT_EQ(shown[i].enabled, item.enabled()) << at;
        EXPECT_EQ(shown[i].visible, !item.hidden()) << at;
        if (shown[i].toggle) {
            EXPECT_EQ(*shown[i].toggle == 1, item.state() == statusitem::ItemState::on) << at;
        }
        if (item.submenu()) expectShown(*item.submenu(), shown[i].children, at);
    }
}

const ExportedItem* find(const std::vector<ExportedItem>& items, const std::string& label) {
    for (const auto& item : items) {
        if (item.label == label) return &item;
    }
    return nullptr;
}

class ShellTrayTest : public ::testing::Test {
protected:
    ShellTrayTest() {
        statusitem::StatusBar::replaceSystem(
            statusitem::makeSniStatusBar({.log = [this](const std::string& line) { dropped.push_back(line); }}));
    }

    // Runs the controller's jobs and the bus until `done`.
    bool pump(const std::function<bool()>& done) {
        return SniTestHost::runUntil(
            [&] {
                rig.executor.runUntilIdle();
                return done();
            },
            20s);
    }

    // Makes the controller and waits for its item to register with the host.
    void make() {
        controller = rig.make();
        ASSERT_TRUE(pump([&] { return host().registeredItems().size() == 1; }));
        service = host().registeredItems().front();
    }

    std::vector<ExportedItem> shown() { return exportedMenu(host(), service); }

    std::string text(const char* property) {
        GVariant* value = host().property(service, property);
        if (value == nullptr) return "<none>";
        const gchar* body = nullptr;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) body = g_variant_get_string(value, nullptr);
        if (std::string(property) == "ToolTip") g_variant_get_child(value, 2, "&s", &body);
        std::string result = body ? body : "";
        g_variant_unref(value);
        return result;
    }

    // The smallest pixmap's pixels as the host reads them.
    std::string icon() {
        GVariant* pixmaps = host().property(service, "IconPixmap");
        if (pixmaps == nullptr || g_variant_n_children(pixmaps) == 0) return {};
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps, 0, "(ii@ay)", nullptr, nullptr, &bytes);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
        std::string pixels(data, size);
        g_variant_unref(bytes);
        g_variant_unref(pixmaps);
        return pixels;
    }

    void click(const ExportedItem* item) {
        ASSERT_NE(item, nullptr);
        host().event(service, item->id, "clicked");
    }

    SniTestHost& host() { return desktop.host(); }

    TrayDesktop desktop;  // first: the status bar and the host connect to its bus
    ShellRig rig;
    std::shared_ptr<MenuBarController> controller;
    std::string service;
    // What the status bar logged as dropped: events for menu items that are gone.
    std::vector<std::string> dropped;
};

TEST_F(ShellTrayTest, HostSeesTheMenuOfEachStateAndTheIconFollowsTheConnection) {
    make();
    controller->start();
    ASSERT_TRUE(pump([&] { return !controller->restoring(); }));
    const std::string signedOutIcon = icon();
    ASSERT_FALSE(signedOutIcon.empty());
    EXPECT_EQ(text("ToolTip"), "泰摩拉云服务：未连接");
    expectShown(*controller->menu(), shown(), "signed out");

    rig.acceptLogins(3);
    rig.login->onLogin("alice@example.com", "secret");
    ASSERT_TRUE(pump([&] { return rig.vpn->state.get() == State::connected && !controller->locked(); }));
    // The refresh posted by the connection reaches the host as a new glyph and tool tip.
    ASSERT_TRUE(pump([&] { return text("ToolTip") == "泰摩拉云服务：已连接"; }));
    EXPECT_NE(icon(), signedOutIcon);
    EXPECT_THAT(host().itemSignals(), ::testing::Contains("NewIcon"));

    const auto menu = shown();
    expectShown(*controller->menu(), menu, "connected");
    ASSERT_EQ(menu.size(), 17u);
    EXPECT_EQ(describe(menu)[1], "(hidden) 登录…");
    EXPECT_EQ(menu[14].label, "退出账号 [alice@example.com] · 主账号 · VIP:1");
    EXPECT_TRUE(menu[14].visible);
    // The server the start picked (at random) carries the check mark.
    ASSERT_TRUE(rig.velora->selectedNode());
    std::vector<std::string> servers{"— ms    n0", "— ms    n1", "— ms    n2", "---", "(off) 测试服务器延迟"};
    servers[static_cast<std::size_t>(rig.velora->selectedNode()->name[1] - '0')].insert(0, "✓ ");
    EXPECT_EQ(describe(menu[7].children), servers);
    // Stop Proxy and the three modes exclude each other: radio items, the connected mode's on.
    for (std::size_t i = 2; i <= 5; ++i) {
        EXPECT_EQ(menu[i].toggleType, "radio") << menu[i].label;
        EXPECT_EQ(menu[i].toggle, menu[i].label == "自动模式" ? 1 : 0) << menu[i].label;
    }
}

TEST_F(ShellTrayTest, ChoicesInTheHostsMenuDriveTheControllerAndTheHelper) {
    rig.acceptLogins(3);
    rig.saveLogin();
    make();
    const std::string idleIcon = icon();
    controller->start();
    ASSERT_TRUE(pump([&] { return rig.vpn->state.get() == State::connected && !controller->locked(); }));
    ASSERT_TRUE(pump([&] { return icon() != idleIcon; }));

    // Opening the menu starts its refresh timer; a choice closes it first.
    host().aboutToShow(service, 0);
    ASSERT_TRUE(pump([&] { return controller->menuRefreshRunning(); }));
    click(find(shown(), "复制终端代理命令"));
    ASSERT_TRUE(pump([&] { return !rig.copied.empty(); }));
    EXPECT_FALSE(controller->menuRefreshRunning());
    ASSERT_TRUE(rig.vpn->terminalProxyCommand());
    EXPECT_EQ(rig.copied.front(), *rig.vpn->terminalProxyCommand());

    // Another server while connected: the session comes back on it.
    const auto servers = find(shown(), "服务器列表")->children;
    const std::size_t other = servers[0].toggle == 1 ? 1 : 0;
    const std::string name = "n" + std::to_string(other);
    click(&servers[other]);
    ASSERT_TRUE(pump([&] {
        return rig.helper->connection.startedConfigurations.size() == 2 && rig.vpn->state.get() == State::connected &&
               !controller->locked();
    }));
    EXPECT_EQ(rig.velora->selectedNode()->name, name);
    EXPECT_EQ(toString(rig.helper->connection.startedConfigurations.back()).rfind(name + " ", 0), 0u);
    ASSERT_TRUE(pump([&] { return find(shown(), "服务器列表")->children[other].toggle == 1; }));

    click(find(shown(), "停止代理"));
    ASSERT_TRUE(pump([&] { return rig.vpn->state.get() == State::idle && !controller->locked(); }));
    EXPECT_THAT(rig.helper->connection.calls, ::testing::Contains("stop"));
    ASSERT_TRUE(pump([&] { return icon() == idleIcon; })) << "the idle glyph is back";
    EXPECT_EQ(describe(shown())[2], "✓ 停止代理");
}

// A panel keeps the menu it read and sends its ids long after; the item's pop-up keeps one reader of
// the connection's own name for the whole run. Across every restore the client makes, with the item
// kept or replaced, and across a refill of the server list, a choice in a reader acts. A panel reads
// a replacement item anew once it registers, as a restarted or re-registered tray does.
TEST_F(ShellTrayTest, ReadersKeptAcrossEveryRestoreAndARefillStillAct) {
    struct Row {
        const char* reason;
        bool lostByThePanel;  // the panel dropped the item before the restore
        bool replaced;
    };
    const Row rows[] = {
        {"startup", true, false},  // never replaces, even an item the panel lost
        {"startup-delayed", false, true},
        {"reopen", false, false},
        {"reopen", true, true},
        {"reopen-delayed", false, false},
        {desktop::Reason::didWake.data(), false, false},
        {desktop::Reason::didWake.data(), true, true},
        {desktop::Reason::screensDidWake.data(), false, false},
        {desktop::Reason::screensDidWake.data(), true, true},
        {desktop::Reason::sessionDidBecomeActive.data(), false, false},
        {desktop::Reason::sessionDidBecomeActive.data(), true, true},
        {desktop::Reason::screenParameters.data(), false, false},
        {desktop::Reason::screenParameters.data(), true, true},
        {desktop::Reason::trayHostChanged.data(), false, false},
        {desktop::Reason::trayHostChanged.data(), true, true},
    };
    const std::string settings = "设置…";
    rig.acceptLogins(3);
    rig.saveLogin();
    make();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    MenuReader popUp(g_dbus_connection_get_unique_name(bus));
    g_object_unref(bus);
    auto panel = std::make_unique<MenuReader>(service);
    ASSERT_TRUE(pump([&] { return popUp.find(settings) && panel->find(settings); }));

    // Chooses Settings… in `reader` and waits for the window or for the event to be dropped.
    auto chooseSettings = [&](MenuReader& reader) {
        const int shows = rig.settings->shows;
        ASSERT_TRUE(pump([&] { return reader.find(settings) != nullptr; })) << "the reader has the menu";
        ASSERT_TRUE(reader.choose(settings));
        ASSERT_TRUE(pump([&] { return rig.settings->shows > shows || !dropped.empty(); }));
        EXPECT_EQ(rig.settings->shows, shows + 1);
        EXPECT_EQ(dropped, std::vector<std::string>{});
        dropped.clear();
    };

    for (const Row& row : rows) {
        const std::string reason = row.reason;
        SCOPED_TRACE(reason + (row.lostByThePanel ? ", lost by the panel" : ""));
        if (row.lostByThePanel) {
            host().forget(service);
            ASSERT_TRUE(pump([&] { return !controller->statusItem().button()->hasWindow(); }));
        }
        const std::size_t restores = rig.events.named("menuBar.restore").size();
        if (reason == "startup") {
            controller->start();
        } else if (reason == "reopen") {
            controller->handleReopen();
        } else if (reason == "startup-delayed" || reason == "reopen-delayed") {
            rig.executor.advance(MenuBarController::menuBarRecoveryDelay);
        } else {
            if (reason == desktop::Reason::trayHostChanged) host().restart();
            rig.desktop->fire(reason);
            rig.executor.advance(MenuBarController::menuBarRecoveryDelay);
        }
        // A reopen's own restore is followed by a delayed one: this row looks at the first.
        const auto events = rig.events.named("menuBar.restore");
        ASSERT_GT(events.size(), restores);
        EXPECT_EQ(events[restores].fields.at("reason"), reason);
        EXPECT_EQ(events[restores].fields.at("replaced"), row.replaced ? "true" : "false");
        if (row.replaced || reason == desktop::Reason::trayHostChanged) {
            // The panel reads the item that registered now, as a new one.
            ASSERT_TRUE(pump([&] {
                return !host().registeredItems().empty() &&
                       (!row.replaced || host().registeredItems().back() != service) &&
                       controller->statusItem().button()->hasWindow();
            }));
            service = host().registeredItems().back();
            panel = std::make_unique<MenuReader>(service);
        }
        chooseSettings(*panel);
        chooseSettings(popUp);
    }

    // Signed in and connected by now: a refill of the server list from the panel's menu, then a
    // server of the new list chosen in each reader.
    ASSERT_TRUE(pump([&] { return rig.vpn->state.get() == State::connected && !controller->locked(); }));
    rig.acceptLogins(4);
    ASSERT_TRUE(panel->choose("更新服务器线路"));
    auto serverNamed = [](MenuReader& reader, const std::string& name) -> std::string {
        for (const auto& label : reader.labels("服务器列表")) {
            if (label.ends_with(" " + name)) return label;
        }
        return {};
    };
    ASSERT_TRUE(pump([&] {
        return rig.velora->nodes().size() == 4 && !controller->locked() && !rig.vpn->isBusy() &&
               !serverNamed(*panel, "n3").empty() && !serverNamed(popUp, "n3").empty();
    })) << "both readers read the new list";
    for (auto [reader, name] : {std::pair{panel.get(), "n3"}, std::pair{&popUp, "n2"}}) {
        SCOPED_TRACE(name);
        if (rig.velora->selectedNode()->name == name) continue;
        ASSERT_TRUE(reader->choose(serverNamed(*reader, name)));
        ASSERT_TRUE(pump([&, name = name] { return rig.velora->selectedNode()->name == name || !dropped.empty(); }));
        EXPECT_EQ(dropped, std::vector<std::string>{});
        ASSERT_TRUE(pump([&] { return !controller->locked() && !rig.vpn->isBusy(); }));
    }
}

}  // namespace
}  // namespace velora::testing
