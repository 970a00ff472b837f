#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeloraClient/notices/BulletinPanel.h"
#include "platform/ui/Application.h"
#include "platform/ui/testing/GuiTesting.h"
#include "platform/web/WebView.h"

namespace velora {
namespace {

namespace gui = ui::testing;

// The real toolkit and engine: an announcement whose script would empty the page is drawn with
// its black block intact (no script ran), over a base the engine rewrites, without falling back;
// Return reaches the primary button through the page and acknowledges it.
TEST(BulletinPanelGui, ASanitisedAnnouncementIsDrawnAndReturnAcknowledgesIt) {
    gui::GuiSession session;
    web::useWebKitModule(VELORA_WEB_WEBKIT_MODULE);
    std::vector<bool> completions;
    const std::string body =
        "<div style=\"background:#000;height:2000px\">公告</div>"
        "<script>document.body.innerHTML = '';</script>";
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

    const bool drawn = session.runUntil(
        [&] {
            GdkPixbuf* shot = gui::screenshot(native, "bulletin-announcement");
            GtkAllocation area;
            gtk_widget_get_allocation(page, &area);
            int x = 0, y = 0;
            gtk_widget_translate_coordinates(page, GTK_WIDGET(native), 0, 0, &x, &y);
            const double dark = gui::darkShare(shot, {x + 40, y + 40, area.width - 80, area.height - 80}, 40);
            g_object_unref(shot);
            return dark > 0.9;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(drawn) << "the announcement's black block is on screen: no script ran and the page loaded";
    EXPECT_NE(panel->htmlView(), nullptr) << "the page did not fall back";

    gui::pressKey(native, GDK_KEY_Return);
    ASSERT_TRUE(session.runUntil([&] { return !completions.empty(); }));
    EXPECT_EQ(completions, std::vector<bool>{true});
    EXPECT_FALSE(panel->window().isVisible());
}

}  // namespace
}  // namespace velora
