// On a 1280 x 720 screen (see CMakeLists.txt) whose top 32 pixels a panel reserves.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "VeloraClient/configuration-documents/CustomProxyDomains.h"
#include "VeloraClient/configuration-documents/domain-source-sheet/DomainSourcePanel.h"
#include "VeloraClient/notices/BulletinPanel.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogPanel.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "VeloraClient/windows/ConnectionFailureNotice.h"
#include "VeloraClient/windows/RenewalBrowserPanel.h"
#include "VeloraClient/windows/tests/WindowsGuiSupport.h"
#include "platform/ui/Application.h"
#include "platform/ui/testing/GuiTesting.h"

namespace velora {
namespace {

namespace gui = ui::testing;
using testing::buttonTitled;
using testing::drawnAgain;
using testing::drawnOnScreen;
using testing::GuiFixture;

// Shows the client's windows with GTK on a small screen and measures them as they are drawn, not
// only as their view classes report them. Each test builds a window, runs the fixture's session
// until the expected state appears, and only then measures, because layout and scrolling finish
// some time after the call that starts them. The helpers turn widget positions into the
// coordinates of the scroller or window around them. Between them the tests check that windows
// stay in the work area, that the long settings page can be scrolled and holds its place when it
// grows, and that the notice card's text stays clear of its countdown.
constexpr GdkRectangle workArea{0, 32, 1280, 688};

bool insideWorkArea(GtkWindow* window) {
    const GdkRectangle frame = gui::frameOnScreen(window);
    // An empty frame is refused, since it could otherwise pass the edge tests. Touching an edge is
    // allowed: at y = 32 a height of 688 ends at 720 and passes, 689 does not.
    return frame.width > 0 && frame.x >= workArea.x && frame.y >= workArea.y &&
           frame.x + frame.width <= workArea.x + workArea.width &&
           frame.y + frame.height <= workArea.y + workArea.height;
}

// Whether the widget lies wholly in the part of the window's content that shows.
bool inSight(GtkWidget* scroller, GtkWidget* widget) {
    int x = 0;
    int y = 0;
    // Translation fails when the widgets are unrealized or share no ancestor; that counts as not
    // in sight. The result moves with the scroll position, so a widget scrolled off above has a
    // negative y.
    if (!gtk_widget_translate_coordinates(widget, scroller, 0, 0, &x, &y)) return false;
    return x >= 0 && y >= 0 && x + gtk_widget_get_allocated_width(widget) <= gtk_widget_get_allocated_width(scroller) &&
           y + gtk_widget_get_allocated_height(widget) <= gtk_widget_get_allocated_height(scroller);
}

TEST(SmallScreenGui, TheSettingsWindowFitsTheWorkAreaAndSaveDomainsIsReachedByScrolling) {
    // Declared before the fixture, so the reservation exists before any window is made and is
    // destroyed after the fixture.
    gui::ReservedWorkArea panelStrut(workArea);
    GuiFixture f;
    auto panel = f.settings();
    panel->update(std::nullopt, SettingsPanel::ServiceState{});
    panel->show();
    GtkWindow* native = gui::nativeWindow(panel->window());
    ASSERT_NE(native, nullptr);
    ASSERT_TRUE(drawnOnScreen(f.session, native, "small-screen-settings-window"));
    EXPECT_TRUE(insideWorkArea(native));
    EXPECT_TRUE(panel->window().contentScrolls());
    // The layout keeps (at least) its own size, and its whole column, which the toolkit's text may
    // make taller than the window was made for.
    const ui::View& column = *panel->window().contentView().subviews().front();
    EXPECT_TRUE(f.session.runUntil(
        [&] { return column.frame().minY() >= 0 && column.frame().maxY() <= panel->window().contentSize().height; }));
    EXPECT_EQ(panel->window().contentSize().width, 620);
    // 780 is more than the work area's 688, so the content cannot show whole and has to scroll.
    EXPECT_GE(panel->window().contentSize().height, 780);
    // The returned object is a reference the caller owns; the test does not look at it and
    // releases it at once.
    g_object_unref(gui::screenshotOfScreen("small-screen-settings-top"));

    GtkWidget* scroller = gui::findWidget(GTK_WIDGET(native), GTK_TYPE_SCROLLED_WINDOW, 0);
    GtkWidget* save = buttonTitled(native, L10n::text("保存域名"));
    ASSERT_NE(save, nullptr);
    // The button must start out of sight, or the loop below would end without a single notch and
    // prove nothing about scrolling.
    EXPECT_FALSE(inSight(scroller, save)) << "below the part shown";

    // The user scrolls with the wheel until the button shows, then clicks it.
    for (int notch = 0; notch < 40 && !inSight(scroller, save); ++notch) {
        // Taken anew for each notch, so the wait below sees this notch's own movement. A notch
        // that moves nothing, as at the end of the content, fails the test there instead of using
        // up the 40 tries.
        const double before = panel->window().scrollOffset().height;
        gui::scrollWheel(scroller);
        ASSERT_TRUE(f.session.runUntil([&] { return panel->window().scrollOffset().height != before; }));
    }
    // The loop also ends when its 40 notches are spent, so its end alone does not show that the
    // button was reached.
    ASSERT_TRUE(inSight(scroller, save));
    ASSERT_TRUE(drawnAgain(f.session, native));
    g_object_unref(gui::screenshotOfScreen("small-screen-settings-bottom"));
    // Typed in mixed case, so that the stored "example.com" below shows the domain was lowercased
    // on its way to the defaults.
    panel->domainEditor().userReplacedText("Example.COM");
    gui::clickWidget(save);
    ASSERT_TRUE(f.session.runUntil(
        [&] { return panel->domainMessage().text() == L10n::text("域名已保存，仅在连接开启时生效。"); }));
    EXPECT_EQ(f.defaults.stringArray(CustomProxyDomains::key), std::vector<std::string>{"example.com"});
}

// The label widget showing `text`, or null.
GtkWidget* labelShowing(GtkWindow* window, const std::string& text) {
    // Walks the window's labels by index until none is left. The whole text must match, and the
    // first match wins.
    for (int i = 0; GtkWidget* label = gui::findWidget(GTK_WIDGET(window), GTK_TYPE_LABEL, i); ++i) {
        if (text == gtk_label_get_text(GTK_LABEL(label))) return label;
    }
    return nullptr;
}

// The top of the widget below the top of the part of the content shown.
int topInScroller(GtkWidget* scroller, GtkWidget* widget) {
    int x = 0;
    // A failed translation leaves this -1 in place, which cannot equal the margin of 28 awaited
    // below.
    int y = -1;
    gtk_widget_translate_coordinates(widget, scroller, 0, 0, &x, &y);
    return y;
}

// The message dialog shown for an alert.
GtkWindow* alertDialog() {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* link = all; link; link = link->next) {
        // Hidden dialogs can still be among the toplevels, so only a visible one counts. With none
        // the result is null, which lets a test poll this function until the alert appears.
        if (GTK_IS_MESSAGE_DIALOG(link->data) && gtk_widget_get_visible(GTK_WIDGET(link->data)))
            found = GTK_WINDOW(link->data);
    }
    // Only the list belongs to the caller; the windows in it are not released.
    g_list_free(all);
    return found;
}

// In either language (the test runs once in each): the heading keeps the column's margin below the
// title bar, and a failed upload's message line leaves the part the user scrolled to in place.
TEST(SmallScreenGui, TheSettingsHeadingKeepsItsMarginAndAFailedUploadKeepsThePartShown) {
    gui::ReservedWorkArea panelStrut(workArea);
    GuiFixture f;
    testing::ScriptedLogSender log;
    // One scripted answer, an exception, makes the single upload of this test fail.
    log.answers = {std::make_exception_ptr(std::runtime_error("offline"))};
    auto panel = SettingsPanel::make({}, {}, {},
                                     {.launchAtLoginStore = f.store,
                                      .deviceCode = [] { return std::string("ab12"); },
                                      .defaults = &f.defaults,
                                      .rules = [] { return SettingsPanel::RulesState{}; },
                                      .announcementSource = [] { return std::optional<std::string>(); },
                                      .sourceAddress = [] { return std::string("https://oss.example/c.json"); },
                                      .sendLog = log.sender()});
    const auto destination =
        DiagnosticLogUpload::Destination::make(std::nullopt, std::nullopt, {"https://login.example"});
    panel->logUploadDestination = [&] { return destination; };
    panel->update(std::nullopt, SettingsPanel::ServiceState{});
    panel->show();
    ui::Window& window = panel->window();
    GtkWindow* native = gui::nativeWindow(window);
    ASSERT_NE(native, nullptr);
    ASSERT_TRUE(drawnOnScreen(f.session, native, "settings-heading"));
    GtkWidget* scroller = gui::findWidget(GTK_WIDGET(native), GTK_TYPE_SCROLLED_WINDOW, 0);
    GtkWidget* heading = labelShowing(native, L10n::text("泰摩拉云服务设置"));
    ASSERT_NE(heading, nullptr);
    const ui::View& column = *window.contentView().subviews().front();
    // Measured on the GTK label itself, so it tells where the heading is really placed.
    EXPECT_TRUE(f.session.runUntil([&] { return topInScroller(scroller, heading) == 28; }, std::chrono::seconds(5)))
        << topInScroller(scroller, heading);
    // View coordinates run upwards from the bottom, so minY is the margin under the column.
    EXPECT_EQ(column.frame().minY(), 28) << "and as much below the column";
    g_object_unref(gui::screenshotOfScreen("settings-heading-screen"));

    // Scrolled to the end, where the upload button shows; its upload fails.
    window.scrollContentTo({0, 0});
    GtkWidget* upload = buttonTitled(native, L10n::text("上传日志"));
    ASSERT_NE(upload, nullptr);
    GtkAdjustment* vertical = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
    // The place recorded below would be out of date if GTK's own offset had not yet caught up with
    // the window's.
    ASSERT_TRUE(f.session.runUntil([&] { return gtk_adjustment_get_value(vertical) == window.scrollOffset().height; }));
    ASSERT_TRUE(inSight(scroller, upload));
    const int place = topInScroller(scroller, upload);
    const double offset = window.scrollOffset().height;
    const double height = window.contentSize().height;
    gui::clickWidget(upload);
    ASSERT_TRUE(f.session.runUntil([] { return alertDialog() != nullptr; }));
    gui::pressKey(alertDialog(), GDK_KEY_Return);
    // Waiting for the growth as well as the message matters: before the content is taller, the
    // button would be in its old place anyway.
    ASSERT_TRUE(
        f.session.runUntil([&] { return !panel->uploadMessage().hidden() && window.contentSize().height > height; }));
    EXPECT_TRUE(f.session.runUntil(
        [&] {
            // The adjustment's upper value is the full content height as GTK knows it. Only once
            // it matches the new size does an unchanged place prove anything.
            return gtk_adjustment_get_upper(vertical) == window.contentSize().height &&
                   topInScroller(scroller, upload) == place;
        },
        std::chrono::seconds(5)))
        << topInScroller(scroller, upload) << " against " << place;
    // Same offset from the top and same place for the button mean that the added height went in
    // below the button's top.
    EXPECT_EQ(window.scrollOffset().height, offset);
    EXPECT_EQ(gtk_adjustment_get_value(vertical), offset);
    EXPECT_TRUE(inSight(scroller, labelShowing(native, panel->uploadMessage().text())));
    ASSERT_TRUE(drawnAgain(f.session, native));
    g_object_unref(gui::screenshotOfScreen("settings-upload-failed"));
}

TEST(SmallScreenGui, EveryOtherWindowShowsWholeInsideTheWorkArea) {
    gui::ReservedWorkArea panelStrut(workArea);
    GuiFixture f;
    // Each window as soon as it shows (the notice card hides itself after five seconds).
    auto check = [&](const std::string& name, ui::Window* window, ui::Size content) {
        SCOPED_TRACE(name);
        // A failed ASSERT leaves only this lambda, so the windows after it are still checked; the
        // trace above names the one that failed.
        ASSERT_NE(window, nullptr);
        GtkWindow* native = gui::nativeWindow(*window);
        ASSERT_NE(native, nullptr);
        ASSERT_TRUE(drawnOnScreen(f.session, native, ("small-screen-" + name).c_str()));
        EXPECT_TRUE(insideWorkArea(native));
        // Together with the exact size below, this rules out a window that fits only by shrinking
        // or scrolling its content.
        EXPECT_FALSE(window->contentScrolls());
        EXPECT_EQ(window->contentLayoutRect().size, content);
        g_object_unref(gui::screenshotOfScreen("small-screen-screen-" + name));
    };

    auto login = f.login();
    login->show();
    check("login", &login->window(), {420, 278});
    auto source = DomainSourcePanel::make();
    source->open(login->window(), "https://oss.example/c.json");
    check("domain-source-sheet", &source->window(), {560, 230});
    EXPECT_TRUE(testing::shownOver(gui::nativeWindow(source->window()), gui::nativeWindow(login->window())));

    auto bulletin = BulletinPanel::make({.title = "公告", .body = "正文", .primary = "我知道了"}, [](bool) {});
    bulletin->show();
    check("bulletin", &bulletin->window(), {560, 370});

    auto logs = DiagnosticLogPanel::make();
    logs->show();
    check("log-viewer", &logs->window(), {760, 480});

    auto notice = std::make_shared<ConnectionFailureNotice>();
    notice->show("连接失败：测试", false);
    // The card is compared with its own content size rather than a fixed one.
    check("notice-card", notice->panel(), notice->panel()->contentSize());

    // The renewal browser is made larger than the work area: being resizable, it gives way.
    auto renewal = RenewalBrowserPanel::make();
    renewal->openForSubaccount("https://www.example");
    const ui::Window& browser = renewal->window();
    const double titleBar = browser.frame().size.height - browser.contentLayoutRect().size.height;
    const double border = ui::Application::shared().backend().windowBorder();
    // The width of 1040 fits and is kept; only the height gives way. With a title bar of 30 and a
    // border of 1, for example, 688 - 30 - 2 leaves 656.
    check("renewal-browser", &renewal->window(), {1040, workArea.height - titleBar - 2 * border});
    g_object_unref(gui::screenshotOfScreen("small-screen-all-windows"));
}

// The label showing `text` among the window's widgets, or null.
GtkWidget* labelShowing(GtkWidget* widget, const std::string& text) {
    if (GTK_IS_LABEL(widget) && text == gtk_label_get_text(GTK_LABEL(widget))) return widget;
    GtkWidget* found = nullptr;
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        // Searches depth first and stops at the first match, still passing through the call that
        // frees the list.
        for (GList* child = children; child && !found; child = child->next) {
            found = labelShowing(GTK_WIDGET(child->data), text);
        }
        g_list_free(children);
    }
    return found;
}

// In either language, the countdown bar keeps clear of the message's last line as drawn.
TEST(SmallScreenGui, TheNoticeCardsCountdownKeepsClearOfItsMessage) {
    GuiFixture f;
    auto notice = std::make_shared<ConnectionFailureNotice>();
    // Long enough to wrap, which the line count below confirms; the last line is the one nearest
    // the countdown.
    const std::string message = L10n::text("客户端已更新，请在设置中点击“安装 / 修复服务”更新授权后重试。");
    notice->show(message, false);
    GtkWindow* card = gui::nativeWindow(*notice->panel());
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(f.session.runUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(card)); }));
    f.session.settle();
    // The GtkWidget pointer selects the recursive overload, not the one that takes a window.
    GtkWidget* label = labelShowing(GTK_WIDGET(card), message);
    ASSERT_NE(label, nullptr);
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(label));
    ASSERT_GE(pango_layout_get_line_count(layout), 2) << "a message of two lines at least";
    // The last line's ink, in the card's coordinates.
    PangoRectangle ink;
    pango_layout_line_get_pixel_extents(pango_layout_get_line_readonly(layout, pango_layout_get_line_count(layout) - 1),
                                        &ink, nullptr);
    PangoLayoutIter* lines = pango_layout_get_iter(layout);
    // The empty body is intended: the call returns false at the last line and leaves the iterator
    // there, ready for its baseline.
    while (pango_layout_iter_next_line(lines)) {
    }
    const int baseline = PANGO_PIXELS(pango_layout_iter_get_baseline(lines));
    pango_layout_iter_free(lines);
    int offsetX = 0;
    int offsetY = 0;
    // For a label these offsets include the allocation's origin, which is why it is subtracted
    // again below before the label's place in the card is added.
    gtk_label_get_layout_offsets(GTK_LABEL(label), &offsetX, &offsetY);
    int labelX = 0;
    int labelY = 0;
    GtkAllocation allocation;
    gtk_widget_get_allocation(label, &allocation);
    ASSERT_TRUE(gtk_widget_translate_coordinates(label, GTK_WIDGET(card), 0, 0, &labelX, &labelY));
    // ink.y is relative to the baseline and negative above it. With labelY 20, no inner offset,
    // baseline 34, ink.y -12 and ink height 15, the text ends at 57.
    const int textBottom = labelY + (offsetY - allocation.y) + baseline + ink.y + ink.height;
    const double height = notice->panel()->frame().size.height;
    // Turns the upward view coordinate into a distance from the top, like textBottom: a card 90
    // high with maxY 27 gives 63, a gap of 6 to the 57 above, which just passes.
    const double countdownTop = height - notice->card()->countdown().frameInWindow().maxY();
    EXPECT_GE(countdownTop - textBottom, 6)
        << "the message's last line ends at " << textBottom << ", the countdown starts at " << countdownTop;
    std::printf("countdown %.0f px under the message's last line\n", countdownTop - textBottom);
}

}  // namespace
}  // namespace velora
