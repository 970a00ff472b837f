#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "VeloraClient/notices/BulletinPanel.h"
#include "platform/ui/Application.h"
#include "platform/ui/testing/GuiTesting.h"
#include "platform/web/WebView.h"
#include "platform/workspace/Workspace.h"

namespace velora {
namespace {

namespace gui = ui::testing;

// Pure blue: neither the black of a window not drawn yet nor the white of an empty page.
bool bluePixel(int red, int green, int blue) {
    return blue > 200 && red < 60 && green < 60;
}

// Waits until the page's area on screen is the announcement's blue block.
bool pageShowsItsBlueBlock(gui::GuiSession& session, GtkWindow* window, GtkWidget* page, const char* name) {
    return session.runUntil(
        [&] {
            GdkPixbuf* shot = gui::screenshot(window, name);
            if (!shot) return false;
            const double share = gui::pixelShare(shot, gui::areaInWindow(window, page, 40), bluePixel);
            g_object_unref(shot);
            return share > 0.9;
        },
        std::chrono::seconds(30));
}

// The real toolkit and engine: an announcement is drawn over a base the engine rewrites, without
// falling back, and with scripting off: its block sits in <noscript>, which an engine running
// scripts does not draw, and its script would turn it red. Return reaches the primary button
// through the page and acknowledges it.
TEST(BulletinPanelGui, AnAnnouncementIsDrawnWithoutScriptsAndReturnAcknowledgesIt) {
    gui::GuiSession session;
    web::useWebKitModule(VELORA_WEB_WEBKIT_MODULE);
    std::vector<bool> completions;
    const std::string body =
        "<noscript><div id=\"block\" style=\"background:#00f;height:2000px\">公告</div></noscript>"
        "<script>document.body.innerHTML = '<div style=\"background:#f00;height:2000px\"></div>';</script>";
    auto panel = BulletinPanel::make({.title = "网站公告 · 2024-05-01 08:30:00",
                                      .body = body,
                                      .primary = "我知道了",
                                      .html = true,
                                      .baseURL = "https://Example.COM:443"},
                                     [&](bool acknowledged) { completions.push_back(acknowledged); });
    panel->show();
    ASSERT_TRUE(ui::Application::shared().toolkitLoaded());
    ASSERT_NE(panel->htmlView(), nullptr);
    GtkWindow* native = gui::nativeWindow(panel->window());
    ASSERT_NE(native, nullptr);
    auto* page = GTK_WIDGET(panel->htmlView()->view().nativeWidget());
    ASSERT_NE(page, nullptr);

    EXPECT_TRUE(pageShowsItsBlueBlock(session, native, page, "bulletin-announcement"))
        << "the announcement's blue block is on screen: the page loaded and no script ran";
    EXPECT_NE(panel->htmlView(), nullptr) << "the page did not fall back";

    gui::pressKey(native, GDK_KEY_Return);
    ASSERT_TRUE(session.runUntil([&] { return !completions.empty(); }));
    EXPECT_EQ(completions, std::vector<bool>{true});
    EXPECT_FALSE(panel->window().isVisible());
}

// A click on an announcement's link under the real engine reaches the desktop's browser with the
// link's address, and the page stays as it was.
TEST(BulletinPanelGui, AClickedLinkGoesToTheBrowser) {
    gui::GuiSession session;
    web::useWebKitModule(VELORA_WEB_WEBKIT_MODULE);
    auto workspace = std::make_shared<workspace::RecordingWorkspace>();
    auto previous = workspace::Workspace::replaceShared(workspace);
    auto panel = BulletinPanel::make({.title = "网站公告 · 链接",
                                      .body = "<a href=\"https://shop.example/renew?plan=1\" "
                                              "style=\"display:block;height:2000px;background:#00f\">续费</a>",
                                      .primary = "我知道了",
                                      .html = true,
                                      .baseURL = "https://www.example"},
                                     [](bool) {});
    panel->show();
    ASSERT_NE(panel->htmlView(), nullptr);
    GtkWindow* native = gui::nativeWindow(panel->window());
    ASSERT_NE(native, nullptr);
    auto* page = GTK_WIDGET(panel->htmlView()->view().nativeWidget());
    ASSERT_TRUE(pageShowsItsBlueBlock(session, native, page, "bulletin-link"));

    // The engine may drop a click that arrives before its input handling is ready after the first
    // paint: click again until one arrives.
    bool opened = false;
    for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
        gui::clickWidget(page);
        opened = session.runUntil([&] { return !workspace->openedURLs.empty(); }, std::chrono::seconds(2));
    }
    ASSERT_TRUE(opened);
    for (const auto& url : workspace->openedURLs) EXPECT_EQ(url, "https://shop.example/renew?plan=1");
    EXPECT_EQ(panel->htmlView()->view().currentURL(), "https://www.example/") << "the view did not follow it";
    EXPECT_TRUE(panel->window().isVisible());
    workspace::Workspace::replaceShared(previous);
}

}  // namespace
}  // namespace velora
