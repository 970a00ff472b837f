// The client program as a desktop runs it: under a private session bus with a tray host, no
// network and no display.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "VeloraClient/shell/tests/ClientProcess.h"
#include "VeloraClient/shell/tests/TrayDesktop.h"
#include "platform/statusitem/testing/ExportedItem.h"

namespace velora::testing {
namespace {

using namespace std::chrono_literals;
using statusitem::testing::describe;
using statusitem::testing::ExportedItem;
using statusitem::testing::exportedMenu;
using statusitem::testing::SniTestHost;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Every wait here is for an event, bounded only so that a hang ends the test. A sanitized client's
// start-up on a machine running two tests a core has taken over 30 s: the whole start-up gets one
// bound well above that, and each later step its own.
constexpr auto startUpLimit = 75s;
constexpr auto launchLimit = 30s;

std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
}

std::string textProperty(SniTestHost& host, const std::string& service, const char* name) {
    GVariant* value = host.property(service, name);
    if (value == nullptr) return "<none>";
    std::string text =
        g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
            ? g_variant_get_string(value, nullptr)
            : "";
    if (std::string(name) == "ToolTip") {
        const gchar* body = nullptr;
        g_variant_get_child(value, 2, "&s", &body);
        text = body;
    }
    g_variant_unref(value);
    return text;
}

long signalCount(const SniTestHost& host, const std::string& name) {
    return std::ranges::count(host.itemSignals(), name);
}

class ClientProcessTest : public ::testing::Test {
protected:
    std::unique_ptr<ClientProcess> launch() {
        return std::make_unique<ClientProcess>(VELORA_CLIENT, std::vector<std::string>{}, desktop.environment());
    }

    // Launches the client and waits until its item is registered and its start-up sequence has
    // ended (the sign-in item is no longer the "restoring" one), then until the delayed status-item
    // check of the start-up has run.
    std::string launchAndSettle() {
        const auto deadline = std::chrono::steady_clock::now() + startUpLimit;
        client = launch();
        EXPECT_TRUE(SniTestHost::runUntil([&] { return host().registeredItems().size() == 1; }, leftUntil(deadline)))
            << "the item never registered";
        if (host().registeredItems().empty()) return {};
        const std::string service = host().registeredItems().front();
        EXPECT_TRUE(SniTestHost::runUntil(
            [&] {
                menu = exportedMenu(host(), service);
                return menu.size() > 1 && menu[1].label == "登录…" && menu[1].enabled;
            },
            leftUntil(deadline)))
            << "the start-up sequence did not end";
        // Construction, start-up and the check a second later each set the item up once.
        EXPECT_TRUE(SniTestHost::runUntil([&] { return signalCount(host(), "NewStatus") >= 3; }, leftUntil(deadline)));
        return service;
    }

    SniTestHost& host() { return desktop.host(); }

    TrayDesktop desktop;
    std::unique_ptr<ClientProcess> client;
    std::vector<ExportedItem> menu;
};

TEST_F(ClientProcessTest, LaunchRegistersTheItemWithItsIconAndTheSignedOutMenu) {
    const std::string service = launchAndSettle();
    ASSERT_FALSE(service.empty());
    EXPECT_EQ(service.rfind("org.kde.StatusNotifierItem-" + std::to_string(client->pid()) + "-", 0), 0u) << service;
    EXPECT_EQ(textProperty(host(), service, "Id"), "com.tesmora.mac.primary-status-item");
    EXPECT_EQ(textProperty(host(), service, "ToolTip"), "泰摩拉云服务：未连接");
    EXPECT_EQ(textProperty(host(), service, "Menu"), "/MenuBar");

    GVariant* pixmaps = host().property(service, "IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    ASSERT_EQ(g_variant_n_children(pixmaps), 5u) << "the glyph at the sizes hosts ask for";
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, 4, "(ii@ay)", &width, &height, &bytes);
    EXPECT_EQ(g_variant_n_children(bytes), static_cast<gsize>(width) * height * 4);
    EXPECT_EQ(width, 48);
    EXPECT_EQ(height, 48);
    g_variant_unref(bytes);
    g_variant_unref(pixmaps);

    const auto shown = describe(menu);
    ASSERT_EQ(shown.size(), 17u);
    EXPECT_THAT(shown[0], StartsWith("(off) 泰摩拉云服务：未连接 · v"));
    EXPECT_THAT(std::vector(shown.begin() + 1, shown.end()),
                ElementsAre("登录…", "✓ 停止代理", "(off) 自动模式", "(off) 全局模式", "(off) TUN 模式", "---",
                            "服务器列表", "(off) 更新服务器线路", "---", "(off) 复制终端代理命令", "---", "设置…",
                            "官网续费", "(hidden) 退出账号", "---", "退出客户端"));
    EXPECT_THAT(describe(menu[7].children), ElementsAre("(off) 请先登录"));
    EXPECT_EQ(menu[2].shortcut, "Control+t");
    // One key press, its key by name: GTK's readers (Xfce's menu, the pop-up) read no bare "," and
    // no second key press, so Qt's (Plasma's, LXQt's), which know "," but no "comma", show none.
    EXPECT_EQ(menu[12].shortcut, "Control+comma");
    EXPECT_EQ(menu[16].shortcut, "Control+q");
}

TEST_F(ClientProcessTest, SecondInstanceHandsOverToTheFirstAndExits) {
    ASSERT_FALSE(launchAndSettle().empty());
    const long setUps = signalCount(host(), "NewStatus");

    auto second = launch();
    ASSERT_TRUE(SniTestHost::runUntil([&] { return second->ended(); }, startUpLimit));
    EXPECT_EQ(second->exitStatus(), 0);
    // The first one was asked to reopen: its item is set up again now and once more a second later.
    EXPECT_TRUE(SniTestHost::runUntil([&] { return signalCount(host(), "NewStatus") >= setUps + 2; }, launchLimit))
        << "the running client got no Reopen";
    EXPECT_FALSE(client->ended());
    EXPECT_EQ(host().registrations(), 1) << "the second instance made no item";
}

TEST_F(ClientProcessTest, RestartedTrayHostGetsTheItemAgain) {
    const std::string service = launchAndSettle();
    ASSERT_FALSE(service.empty());
    const long setUps = signalCount(host(), "NewStatus");

    host().restart();
    ASSERT_TRUE(SniTestHost::runUntil(
        [&] { return host().registrations() >= 2 && host().registeredItems().size() == 1; }, launchLimit));
    // The client noticed the new watcher and checked its item a second later.
    EXPECT_TRUE(SniTestHost::runUntil([&] { return signalCount(host(), "NewStatus") > setUps; }, launchLimit));
    // The check may set the item up anew (a new registration whose menu follows): wait until the
    // host holds one item with the whole menu.
    EXPECT_TRUE(SniTestHost::runUntil(
        [&] {
            const auto items = host().registeredItems();
            if (items.size() != 1) return false;
            const auto shown = describe(exportedMenu(host(), items.front()));
            return std::ranges::find(shown, "退出客户端") != shown.end();
        },
        launchLimit))
        << "the item registered again has no whole menu";
}

TEST_F(ClientProcessTest, TerminationSignalEndsTheRunWithStatusZero) {
    ASSERT_FALSE(launchAndSettle().empty());
    client->signal(SIGTERM);
    ASSERT_TRUE(SniTestHost::runUntil([&] { return client->ended(); }, launchLimit));
    EXPECT_EQ(client->exitStatus(), 0);
}

}  // namespace
}  // namespace velora::testing
