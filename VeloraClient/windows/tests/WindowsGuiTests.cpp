#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "VeloraClient/windows/ConnectionFailureNotice.h"
#include "VeloraClient/windows/LaunchAtLoginStore.h"
#include "VeloraClient/windows/LoginPanel.h"
#include "VeloraClient/windows/SettingsPanel.h"
#include "VeloraClient/windows/tests/WindowsTestSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/testing/GuiTesting.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

namespace gui = ui::testing;

struct GuiFixture {
    gui::GuiSession session;
    testing::TempRoot root;
    UserDefaults defaults{root.path() / "defaults.plist"};
    std::shared_ptr<LaunchAtLoginStore> store =
        LaunchAtLoginStore::make({.backend = std::make_shared<testing::FakeLaunchAtLoginBackend>(),
                                  .defaults = &defaults,
                                  .observeActivation = false});

    std::shared_ptr<LoginPanel> login() {
        return LoginPanel::make({
            .launchAtLoginStore = store,
            .deviceCode = [] { return std::string("ab12"); },
            .websiteURL = [] { return std::string("https://www.example"); },
            .loginOrigins = [] { return std::vector<std::string>{"https://login.example"}; },
            .sourceAddress = [] { return std::string("https://oss.example/c.json"); },
        });
    }
};

// Waits until the window's pixels are on screen (not the black of a window not drawn yet), then
// keeps a screenshot under the name.
bool drawnOnScreen(gui::GuiSession& session, GtkWindow* window, const char* name) {
    return session.runUntil([&] {
        GdkPixbuf* shot = gui::screenshot(window, name);
        if (!shot) return false;
        int width = gdk_pixbuf_get_width(shot);
        int height = gdk_pixbuf_get_height(shot);
        double black = gui::darkShare(shot, {0, 0, width, height}, 24);
        g_object_unref(shot);
        return black < 0.5;
    });
}

std::string entryText(GtkWidget* entry) {
    return entry ? gtk_entry_get_text(GTK_ENTRY(entry)) : "<none>";
}

// The real window: typed into with key events and submitted with Return, as a user would.
TEST(WindowsGui, LoginWindowIsTypedIntoAndSubmitted) {
    GuiFixture f;
    auto panel = f.login();
    std::vector<std::pair<std::string, std::string>> logins;
    panel->onLogin = [&](std::string email, std::string password) { logins.emplace_back(email, password); };
    panel->show();
    GtkWindow* native = gui::nativeWindow(panel->window());
    ASSERT_NE(native, nullptr);
    GtkWidget* email = gui::findWidget(GTK_WIDGET(native), GTK_TYPE_ENTRY, 0);
    GtkWidget* password = gui::findWidget(GTK_WIDGET(native), GTK_TYPE_ENTRY, 1);
    ASSERT_TRUE(f.session.runUntil([&] { return email && gtk_widget_has_focus(email); }));
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(password))) << "the password is hidden";

    gui::typeText(native, "a@b.example");
    gui::pressKey(native, GDK_KEY_Return);
    ASSERT_TRUE(f.session.runUntil([&] { return gtk_widget_has_focus(password); })) << "Return moves on";
    gui::typeText(native, "pw 1");
    ASSERT_TRUE(f.session.runUntil([&] { return entryText(password) == "pw 1"; }));
    gui::pressKey(native, GDK_KEY_Return);
    ASSERT_TRUE(f.session.runUntil([&] { return !logins.empty(); }));
    EXPECT_EQ(logins[0], std::make_pair(std::string("a@b.example"), std::string("pw 1")));
    EXPECT_EQ(entryText(email), "a@b.example");

    ASSERT_TRUE(drawnOnScreen(f.session, native, "login-window"));
    bool drawn = f.session.runUntil([&] {
        GdkPixbuf* shot = gui::screenshot(native, "login-window");
        GtkAllocation area;
        gtk_widget_get_allocation(email, &area);
        double dark = gui::darkShare(shot, {area.x, area.y, area.width, area.height}, 160);
        g_object_unref(shot);
        return dark > 0.001;
    });
    EXPECT_TRUE(drawn) << "the typed e-mail is on screen";

    panel->setBusy(true);
    f.session.settle();
    EXPECT_FALSE(gtk_widget_is_sensitive(email));
}

TEST(WindowsGui, FailureCardNeverTakesTheFocus) {
    GuiFixture f;
    auto panel = f.login();
    panel->show();
    GtkWindow* login = gui::nativeWindow(panel->window());
    ASSERT_NE(login, nullptr);
    const int activations = ui::Application::shared().activationCount();
    auto notice = std::make_shared<ConnectionFailureNotice>();
    notice->show("连接失败：测试", false);
    GtkWindow* card = gui::nativeWindow(*notice->panel());
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(f.session.runUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(card)); }));
    EXPECT_FALSE(gtk_window_get_accept_focus(card));
    EXPECT_FALSE(gtk_window_is_active(card));
    EXPECT_EQ(ui::Application::shared().activationCount(), activations);
    EXPECT_FALSE(notice->panel()->isKeyWindow());
    EXPECT_TRUE(drawnOnScreen(f.session, card, "failure-card"));
    notice->show("second", true);
    f.session.settle();
    EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(card)));
}

TEST(WindowsGui, SettingsWindowShowsItsLines) {
    GuiFixture f;
    f.defaults.set("customProxyDomains", plist::PlistArray{"example.com"});
    auto panel = SettingsPanel::make({}, {}, {},
                                     {.launchAtLoginStore = f.store,
                                      .deviceCode = [] { return std::string("ab12"); },
                                      .defaults = &f.defaults,
                                      .rules = [] { return SettingsPanel::RulesState{}; },
                                      .announcementSource = [] { return std::optional<std::string>(); },
                                      .sourceAddress = [] { return std::string("https://oss.example/c.json"); }});
    panel->update(std::nullopt, SettingsPanel::ServiceState{});
    panel->show();
    GtkWindow* native = gui::nativeWindow(panel->window());
    ASSERT_NE(native, nullptr);
    ASSERT_TRUE(f.session.runUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(native)); }));
    GtkWidget* editor = gui::findWidget(GTK_WIDGET(native), GTK_TYPE_TEXT_VIEW, 0);
    ASSERT_NE(editor, nullptr);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(editor));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    EXPECT_STREQ(text, "example.com");
    g_free(text);
    EXPECT_EQ(ui::violatedConstraints(panel->constraints()).size(), 1u) << "only the hidden upload line";
    EXPECT_TRUE(drawnOnScreen(f.session, native, "settings-window"));
}

}  // namespace
}  // namespace velora
