#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/GuiTesting.h"
#include "platform/web/WebErrors.h"
#include "platform/web/WebView.h"

namespace velora::web {
namespace {

namespace gui = ui::testing;

// Allows a page's own load only when the engine's address equals the base, compared in canonical
// form, as the announcement view does.
struct OwnLoadOnly : NavigationDelegate {
    std::string base;
    std::vector<std::string> asked;
    int finished = 0;
    std::vector<WebError> failures;

    void decideAction(WebView&, const NavigationAction& action, Decision decision) override {
        asked.push_back(action.url.value_or(""));
        if (action.url && canonicalAddress(*action.url) == canonicalAddress(base)) {
            decision.allow();
        } else {
            decision.cancel();
        }
    }
    void decideResponse(WebView&, const NavigationResponse&, Decision decision) override { decision.allow(); }
    void didFinish(WebView&) override { ++finished; }
    void didFailProvisional(WebView&, const WebError& error) override { failures.push_back(error); }
    void didFail(WebView&, const WebError& error) override { failures.push_back(error); }
};

// The real engine: a page given a base the engine rewrites ("https://Example.COM:443" is asked for
// as "https://example.com/") still loads when the base is compared canonically, and is drawn.
TEST(WebKitView, APageWithAnUncanonicalBaseLoadsAndIsDrawn) {
    gui::GuiSession session;
    useWebKitModule(VELORA_WEB_WEBKIT_MODULE);
    auto window = ui::Window::make({480, 320}, {.titled = true, .closable = true});
    window->setTitle("web view");
    auto view = WebView::make({.javaScriptEnabled = false});
    ASSERT_TRUE(ui::Application::shared().toolkitLoaded());
    ASSERT_NE(view->engine(), nullptr);
    window->contentView().addSubview(view);
    window->setLayout([&](ui::Size content) { view->setFrame({{0, 0}, content}); });
    auto delegate = std::make_shared<OwnLoadOnly>();
    delegate->base = "https://Example.COM:443";
    view->setNavigationDelegate(delegate);
    window->makeKeyAndOrderFront();
    view->loadHTML("<body style='margin:0;background:#000'><p>hello</p></body>", delegate->base);
    ASSERT_TRUE(session.runUntil([&] { return delegate->finished == 1 || !delegate->failures.empty(); },
                                 std::chrono::seconds(30)));
    EXPECT_EQ(delegate->asked, std::vector<std::string>{"https://example.com/"});
    EXPECT_TRUE(delegate->failures.empty());
    EXPECT_EQ(view->currentURL(), "https://example.com/");

    GtkWindow* native = gui::nativeWindow(*window);
    ASSERT_NE(native, nullptr);
    bool drawn = session.runUntil(
        [&] {
            GdkPixbuf* shot = gui::screenshot(native, "web-view");
            const GdkRectangle area = gui::areaInWindow(native, GTK_WIDGET(view->nativeWidget()));
            double dark = gui::darkShare(shot, {area.x + 10, area.y + 40, 200, 100}, 40);
            g_object_unref(shot);
            return dark > 0.9;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(drawn) << "the page's black background is on screen";
}

// The engine asks for a page's own load whether or not its view was ever on screen: a view in no
// window, and one whose window is shown only afterwards.
TEST(WebKitView, TheOwnLoadIsDecidedBeforeTheViewIsOnScreen) {
    gui::GuiSession session;
    useWebKitModule(VELORA_WEB_WEBKIT_MODULE);
    auto loose = WebView::make({.dataStore = DataStore::nonPersistent(), .javaScriptEnabled = false});
    auto window = ui::Window::make({320, 200}, {.titled = true});
    window->setTitle("web view later");
    auto placed = WebView::make({.dataStore = DataStore::nonPersistent(), .javaScriptEnabled = false});
    ASSERT_NE(loose->engine(), nullptr);
    window->contentView().addSubview(placed);
    std::vector<std::shared_ptr<OwnLoadOnly>> delegates;
    for (const auto& view : {loose, placed}) {
        auto delegate = std::make_shared<OwnLoadOnly>();
        delegate->base = "http://H.example:80/";
        view->setNavigationDelegate(delegate);
        view->loadHTML("<p>page</p>", delegate->base);
        delegates.push_back(delegate);
    }
    ASSERT_TRUE(session.runUntil([&] { return !delegates[0]->asked.empty() && !delegates[1]->asked.empty(); },
                                 std::chrono::seconds(30)));
    EXPECT_FALSE(window->isVisible());
    window->makeKeyAndOrderFront();
    ASSERT_TRUE(session.runUntil([&] { return delegates[0]->finished == 1 && delegates[1]->finished == 1; },
                                 std::chrono::seconds(30)));
    for (const auto& delegate : delegates) {
        EXPECT_EQ(delegate->asked, std::vector<std::string>{"http://h.example/"});
        EXPECT_TRUE(delegate->failures.empty());
    }
}

// Tab inside a page moves between the page's own fields; the window's other views are reached only
// after the page's last field.
TEST(WebKitView, TabInsideAPageMovesThroughThePagesFields) {
    gui::GuiSession session;
    useWebKitModule(VELORA_WEB_WEBKIT_MODULE);
    auto window = ui::Window::make({480, 320}, {.titled = true, .closable = true});
    window->setTitle("web view tab");
    auto field = ui::TextField::make();
    auto view = WebView::make({});
    window->contentView().addSubview(field);
    window->contentView().addSubview(view);
    window->setLayout([&](ui::Size content) {
        field->setFrame({{10, content.height - 38}, {200, 28}});
        view->setFrame({{0, 0}, {content.width, content.height - 48}});
    });
    auto delegate = std::make_shared<OwnLoadOnly>();
    delegate->base = "https://example.com/";
    view->setNavigationDelegate(delegate);
    window->makeKeyAndOrderFront();
    // Each field of the page, once focused, asks to load an address of its own.
    view->loadHTML(
        "<input id=first onfocus=\"location.href='https://example.com/first'\">"
        "<input id=second onfocus=\"location.href='https://example.com/second'\">",
        delegate->base);
    ASSERT_TRUE(session.runUntil([&] { return delegate->finished == 1; }, std::chrono::seconds(30)));
    GtkWindow* native = gui::nativeWindow(*window);
    ASSERT_TRUE(session.runUntil([&] { return native && gtk_window_is_active(native); }));
    GtkWidget* page = GTK_WIDGET(view->nativeWidget());
    gtk_widget_grab_focus(page);
    ASSERT_TRUE(session.runUntil([&] { return gtk_widget_has_focus(page); }));

    for (const char* address : {"https://example.com/first", "https://example.com/second"}) {
        SCOPED_TRACE(address);
        gui::pressKey(native, GDK_KEY_Tab);
        EXPECT_TRUE(session.runUntil([&] { return delegate->asked.back() == address; }, std::chrono::seconds(20)));
        EXPECT_TRUE(gtk_widget_has_focus(page));
        EXPECT_NE(window->firstResponder(), field.get());
    }
    // Past the page's last field, Tab goes on to the window's own views.
    gui::pressKey(native, GDK_KEY_Tab);
    EXPECT_TRUE(session.runUntil([&] { return window->firstResponder() == field.get(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(gtk_widget_has_focus(page));
}

}  // namespace
}  // namespace velora::web
