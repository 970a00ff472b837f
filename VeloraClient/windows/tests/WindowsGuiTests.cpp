/*
 * Drives the login window, the settings window and the failure card as real GTK windows, and
 * checks focus, key handling, sizes and pixels. A test builds its own GuiFixture, shows a panel
 * and takes the native window behind it, so one step can act through GTK and the next can ask the
 * model. Key presses, focus changes and drawing take effect as the main loop runs, which is why a
 * step is followed by a wait in the session before its result is read. An ASSERT guards what later
 * lines depend on, such as a native pointer, while an EXPECT lets the test go on.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <vector>

#include "VeloraClient/windows/ConnectionFailureNotice.h"
#include "VeloraClient/windows/LaunchAtLoginStore.h"
#include "VeloraClient/windows/LoginPanel.h"
#include "VeloraClient/windows/SettingsPanel.h"
#include "VeloraClient/windows/tests/SamplePanels.h"
#include "VeloraClient/windows/tests/WindowsGuiSupport.h"
#include "VeloraClient/windows/tests/WindowsTestSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/testing/GuiTesting.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

namespace gui = ui::testing;
using testing::buttonTitled;
using testing::darkPixel;
using testing::drawnAgain;
using testing::drawnOnScreen;
using testing::GuiFixture;
using testing::shareOnScreen;

// GTK's complaints (a widget allocated smaller than its theme allows, say), counted while alive.
class GtkWarnings {
public:
    // GLib keeps the address of this object as the handler's data, so the object has to stay where
    // it was made until it is destroyed. Messages caught here go to the list instead of GLib's
    // default output.
    GtkWarnings()
        : handler_(g_log_set_handler(
              "Gtk", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
              [](const char*, GLogLevelFlags, const char* message, gpointer self) {
                  static_cast<GtkWarnings*>(self)->messages.emplace_back(message);
              },
              this)) {}
    // The body of a destructor runs before the members go, so the handler is gone before the list
    // it writes to.
    ~GtkWarnings() { g_log_remove_handler("Gtk", handler_); }
    std::vector<std::string> messages;

private:
    guint handler_;
};

// A missing entry reads as a text no test types, so a comparison fails with a readable value and
// GTK is not called on null.
std::string entryText(GtkWidget* entry) {
    return entry ? gtk_entry_get_text(GTK_ENTRY(entry)) : "<none>";
}

// Presses Tab in the real window `presses` times; the name of the view that has the focus after
// each press ("none", or "?" for a view not named).
std::vector<std::string> tabThrough(gui::GuiSession& session, ui::Window& window, int presses,
                                    const std::vector<std::pair<const ui::View*, std::string>>& names) {
    GtkWindow* native = gui::nativeWindow(window);
    std::vector<std::string> seen;
    for (int i = 0; i < presses; ++i) {
        // Noted before the key press, because the wait is for a change from it. A focus that does
        // not move is no error here: after five seconds the same name is recorded again, and the
        // caller's comparison shows at which press it stuck.
        const ui::View* before = window.firstResponder();
        gui::pressKey(native, GDK_KEY_Tab);
        session.runUntil([&] { return window.firstResponder() != before; }, std::chrono::seconds(5));
        std::string name = window.firstResponder() ? "?" : "none";
        for (const auto& [view, viewName] : names) {
            if (view == window.firstResponder()) name = viewName;
        }
        seen.push_back(name);
    }
    return seen;
}

// A null `focus` asks for a window that is active with no view focused. The native window is
// looked up anew in each round, since it may not be there yet.
bool activeWithFocus(gui::GuiSession& session, ui::Window& window, const ui::View* focus) {
    return session.runUntil([&] {
        GtkWindow* native = gui::nativeWindow(window);
        return native && gtk_window_is_active(native) && window.firstResponder() == focus;
    });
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
    // The entries are told apart by their order in the widget tree, so another entry placed ahead
    // of the password would shift these numbers.
    GtkWidget* email = gui::findWidget(GTK_WIDGET(native), GTK_TYPE_ENTRY, 0);
    GtkWidget* password = gui::findWidget(GTK_WIDGET(native), GTK_TYPE_ENTRY, 1);
    ASSERT_TRUE(f.session.runUntil([&] { return email && gtk_widget_has_focus(email); }));
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(password))) << "the password is hidden";

    gui::typeText(native, "a@b.example");
    gui::pressKey(native, GDK_KEY_Return);
    ASSERT_TRUE(f.session.runUntil([&] { return gtk_widget_has_focus(password); })) << "Return moves on";
    gui::typeText(native, "pw 1");
    // The entry must hold the whole text before Return is pressed, or a shorter password could be
    // submitted.
    ASSERT_TRUE(f.session.runUntil([&] { return entryText(password) == "pw 1"; }));
    gui::pressKey(native, GDK_KEY_Return);
    ASSERT_TRUE(f.session.runUntil([&] { return !logins.empty(); }));
    EXPECT_EQ(logins[0], std::make_pair(std::string("a@b.example"), std::string("pw 1")));
    EXPECT_EQ(entryText(email), "a@b.example");

    ASSERT_TRUE(drawnOnScreen(f.session, native, "login-window"));
    bool drawn = f.session.runUntil([&] {
        GdkPixbuf* shot = gui::screenshot(native, "login-window");
        // Text covers little of its field, so a very small share is enough: in an area of 200 by
        // 30, which is 6000 pixels, seven dark ones pass.
        double dark = gui::darkShare(shot, gui::areaInWindow(native, email), 160);
        g_object_unref(shot);
        return dark > 0.001;
    });
    EXPECT_TRUE(drawn) << "the typed e-mail is on screen";

    panel->setBusy(true);
    f.session.settle();
    EXPECT_FALSE(gtk_widget_is_sensitive(email));
}

// The one-letter source button in its 30-point frame and the link on the light background.
TEST(WindowsGui, LoginWindowShowsItsSmallButtonAndItsLink) {
    GuiFixture f;
    // Made before the panel, so complaints raised while the widgets are built and laid out are
    // counted too.
    GtkWarnings warnings;
    auto panel = f.login();
    panel->setOnConfigureSource([](std::string) -> Task<bool> { co_return true; });
    panel->show();
    GtkWindow* native = gui::nativeWindow(panel->window());
    ASSERT_NE(native, nullptr);
    ASSERT_TRUE(drawnOnScreen(f.session, native, "login-window"));
    // The buttons are found by the titles the model gives them. The first match is taken, so the
    // two titles must differ from those of earlier buttons.
    GtkWidget* source = buttonTitled(native, panel->sourceButton().title());
    GtkWidget* link = buttonTitled(native, panel->forgotPasswordLink().title());
    ASSERT_NE(source, nullptr);
    ASSERT_NE(link, nullptr);
    GtkAllocation allocation;
    gtk_widget_get_allocation(source, &allocation);
    EXPECT_EQ(allocation.width, 30);
    EXPECT_EQ(allocation.height, 26);
    // The share last seen comes back even when three seconds were not enough, so a failure prints
    // how much was dark. A pixel is dark when its colours add up to less than 384: 100, 120 and
    // 130 make 350 and count.
    EXPECT_GT(shareOnScreen(f.session, native, gui::areaInWindow(native, source, 5), "login-window", darkPixel, 0.04),
              0.04)
        << "the T is drawn inside the button";
    // Measured against red, so that grey text does not pass: 0, 100, 220 counts, while 120, 120,
    // 120 has no difference at all.
    auto blue = [](int red, int, int blue) { return blue > red + 60; };
    EXPECT_GT(shareOnScreen(f.session, native, gui::areaInWindow(native, link), "login-window", blue, 0.04), 0.04)
        << "the link is drawn in the link colour";
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(warnings.messages.empty()) << warnings.messages.front();
}

// The source button's sheet comes down over the sign-in window, not at a corner of the screen.
TEST(WindowsGui, TheSourceSheetOpensOverTheSignInWindow) {
    GuiFixture f;
    auto panel = f.login();
    panel->setOnConfigureSource([](std::string) -> Task<bool> { co_return true; });
    panel->show();
    GtkWindow* parent = gui::nativeWindow(panel->window());
    ASSERT_NE(parent, nullptr);
    ASSERT_TRUE(drawnOnScreen(f.session, parent, "login-window-before-sheet"));
    GtkWidget* source = buttonTitled(parent, panel->sourceButton().title());
    ASSERT_NE(source, nullptr);
    gui::clickWidget(source);
    // The sheet is dereferenced next, so the test has to end here if none was attached.
    ASSERT_TRUE(f.session.runUntil([&] { return panel->window().attachedSheet() != nullptr; }));
    GtkWindow* sheet = gui::nativeWindow(*panel->window().attachedSheet());
    ASSERT_NE(sheet, nullptr);
    // A draw of the sheet itself is awaited first, then its pixels on the screen.
    ASSERT_TRUE(drawnAgain(f.session, sheet));
    ASSERT_TRUE(drawnOnScreen(f.session, sheet, "source-sheet"));
    g_object_unref(gui::screenshotOfScreen("source-sheet-over-login-window"));
    EXPECT_TRUE(testing::shownOver(sheet, parent));
    for (const auto& [name, window] : {std::pair{"sheet", sheet}, std::pair{"parent", parent}}) {
        const GdkRectangle frame = gui::frameOnScreen(window);
        // Kept in the test's report as width x height + x + y, for example 300x200+60+80, also
        // when the check above passes.
        RecordProperty(name, std::to_string(frame.width) + "x" + std::to_string(frame.height) + "+" +
                                 std::to_string(frame.x) + "+" + std::to_string(frame.y));
    }
}

// Tab runs round each window's loop and never elsewhere: the login window's form, its checkbox and
// back to the e-mail, passing over the source button; the settings window's controls top to bottom,
// passing over what is disabled.
TEST(WindowsGui, TabRunsRoundEachWindowsLoop) {
    GuiFixture f;
    auto login = f.login();
    login->setOnConfigureSource([](std::string) -> Task<bool> { co_return true; });
    login->show("a@b.example");
    // Opened with an address, the window starts in the password field, and the order expected
    // below counts from there.
    ASSERT_TRUE(activeWithFocus(f.session, login->window(), &login->passwordField()));
    gui::typeText(gui::nativeWindow(login->window()), "pw");
    // Tab passes over disabled controls, so the login button must be enabled before the first
    // press.
    ASSERT_TRUE(f.session.runUntil([&] { return login->loginButton().enabled(); }));
    // The source button is named although Tab should skip it: a wrong stop then reads "source" and
    // not "?".
    const std::vector<std::pair<const ui::View*, std::string>> loginNames{
        {&login->emailField(), "e-mail"},
        {&login->passwordField(), "password"},
        {&login->loginButton(), "login"},
        {&login->registerButton(), "register"},
        {&login->forgotPasswordLink(), "forgot password"},
        {&login->launchAtLogin().keyView(), "launch at login"},
        {&login->sourceButton(), "source"},
    };
    // The loop has six stops, so the seventh press must give the first name again, which shows
    // that it closes.
    EXPECT_EQ(tabThrough(f.session, login->window(), 7, loginNames),
              (std::vector<std::string>{"login", "register", "forgot password", "launch at login", "e-mail", "password",
                                        "login"}));
    login->window().close();

    auto settings = f.settings();
    settings->update(std::nullopt, SettingsPanel::ServiceState{.installed = true});
    settings->show();
    ASSERT_TRUE(activeWithFocus(f.session, settings->window(), nullptr));
    const std::vector<std::pair<const ui::View*, std::string>> settingsNames{
        {&settings->launchAtLogin().checkbox(), "launch at login"},
        {&settings->launchAtLogin().settingsButton(), "login item settings"},
        {&settings->installButton(), "install"},
        {&settings->checkButton(), "check"},
        {&settings->uninstallButton(), "uninstall"},
        {&settings->uploadLogsButton(), "upload logs"},
        {&settings->announcementButton(), "announcement"},
        {&settings->updateRulesButton(), "update rules"},
        {&settings->domainEditor(), "domains"},
        {&settings->saveDomainsButton(), "save domains"},
    };
    // Nothing has the focus at first, so the first Tab lands on the top control. Eight stops and a
    // ninth press close the loop. The step from "domains" to "save domains" also shows that Tab
    // leaves the editor, where a GTK text view would by default insert a tab.
    EXPECT_EQ(tabThrough(f.session, settings->window(), 9, settingsNames),
              (std::vector<std::string>{"launch at login", "install", "check", "uninstall", "upload logs",
                                        "update rules", "domains", "save domains", "launch at login"}));
}

// A window's size is its own whatever its title: a title longer than the bar is cut, and the
// title bar's double-click area stays within the window.
TEST(WindowsGui, ALongTitleIsCutAndTheWindowKeepsItsSize) {
    GuiFixture f;
    auto panel = testing::sampleLoginPanel(f.store, std::string(64, 'W'));
    panel->show();
    GtkWindow* native = gui::nativeWindow(panel->window());
    ASSERT_NE(native, nullptr);
    ASSERT_TRUE(drawnOnScreen(f.session, native, "login-long-title"));
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(native));
    // The child is the area below the title bar, so 278 leaves the bar out. GTK's allocation and
    // the model's own size have to agree.
    EXPECT_EQ(gtk_widget_get_allocated_width(content), 420);
    EXPECT_EQ(gtk_widget_get_allocated_height(content), 278);
    EXPECT_EQ(panel->window().contentSize(), (ui::Size{420, 278}));
    GtkWidget* bar = gtk_window_get_titlebar(native);
    ASSERT_NE(bar, nullptr);
    GtkWidget* title = gtk_header_bar_get_custom_title(GTK_HEADER_BAR(bar));
    ASSERT_TRUE(GTK_IS_LABEL(title));
    // True only when text was really cut, not merely when cutting is allowed.
    EXPECT_TRUE(pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(title))));
    // 30 is kept free on either side, which leaves the title at most 360.
    EXPECT_LE(panel->window().titleTextWidth(), 420 - 2 * 30);
    GtkAllocation place;
    GtkAllocation row;
    gtk_widget_get_allocation(title, &place);
    gtk_widget_get_allocation(bar, &row);
    // Middles are compared, not edges: a title at 60 that is 300 wide has its middle at 210, as
    // does a bar of 420 starting at 0. An odd width gives a half, hence the tolerance of 1.
    EXPECT_NEAR(place.x + place.width / 2.0, row.x + row.width / 2.0, 1) << "the cut title stays centred";
}

// The card must appear without becoming active, neither for GTK nor for the model, and without
// activating the application. Its parts are then looked for in the pixels at the places the model
// reports.
TEST(WindowsGui, FailureCardNeverTakesTheFocus) {
    GuiFixture f;
    auto panel = f.login();
    panel->show();
    GtkWindow* login = gui::nativeWindow(panel->window());
    ASSERT_NE(login, nullptr);
    // Read before the notice exists, so that a rise found later counts against the card.
    const int activations = ui::Application::shared().activationCount();
    auto notice = std::make_shared<ConnectionFailureNotice>();
    notice->show("连接失败：测试", false);
    GtkWindow* card = gui::nativeWindow(*notice->panel());
    ASSERT_NE(card, nullptr);
    // A window not yet mapped could not be active anyway, so the checks below mean something only
    // after this.
    ASSERT_TRUE(f.session.runUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(card)); }));
    EXPECT_FALSE(gtk_window_get_accept_focus(card));
    EXPECT_FALSE(gtk_window_is_active(card));
    EXPECT_EQ(ui::Application::shared().activationCount(), activations);
    EXPECT_FALSE(notice->panel()->isKeyWindow());
    EXPECT_TRUE(drawnOnScreen(f.session, card, "failure-card"));

    // The badge's tinted disc, the close mark and the countdown bar, where the model placed them.
    NoticeCardView& view = *notice->card();
    const double height = notice->panel()->frame().size.height;
    // The model measures upwards from the bottom and the screenshot downwards from the top. In a
    // card 100 high, a part from 60 to 90 starts at 100 - 90 = 10; an inset of 8 makes that 18 and
    // the height 30 - 16 = 14. A positive `width` replaces the part's own, so only the left 40 of
    // the countdown bar are read.
    auto area = [&](const ui::View& part, double inset, double width = 0) {
        ui::Rect r = part.frameInWindow();
        return GdkRectangle{int(r.origin.x + inset), int(height - r.maxY() + inset),
                            int((width > 0 ? width : r.size.width) - 2 * inset), int(r.size.height - 2 * inset)};
    };
    // A pale tint is enough: 250, 220, 200 passes, and a grey with equal red and blue does not.
    auto orange = [](int red, int, int blue) { return blue < red - 15; };
    EXPECT_GT(shareOnScreen(f.session, card, area(view.badge(), 8), "failure-card", orange, 0.6), 0.6)
        << "the badge's disc";
    EXPECT_GT(shareOnScreen(f.session, card, area(view.countdown(), 0, 40), "failure-card", orange, 0.6), 0.6)
        << "the countdown bar";
    // Looser than darkPixel, for a mark drawn in grey: 150, 150, 150 adds up to 450 and counts
    // here, but not there.
    auto marked = [](int red, int green, int blue) { return red + green + blue < 3 * 200; };
    EXPECT_GT(shareOnScreen(f.session, card, area(view.closeButton(), 3), "failure-card", marked, 0.03), 0.03)
        << "the close mark";
    // Rounded: the screen behind shows at the corner (Xvfb's black), the card's backdrop inside it.
    EXPECT_GT(shareOnScreen(f.session, card, {0, 0, 3, 3}, "failure-card", darkPixel, 1), 0.99) << "the corner";
    // A minimum of 0 is met by the first screenshot, so there is no waiting; the checks above have
    // already waited for the drawn card. One dark pixel among these 1000 fails it.
    EXPECT_EQ(shareOnScreen(f.session, card, {18, 3, 100, 10}, "failure-card", darkPixel, 0), 0) << "the backdrop";
    // A second notice has to reuse the window: the pointer taken for the first one must still be
    // mapped afterwards.
    notice->show("second", true);
    f.session.settle();
    EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(card)));
}

// Covers the stored domains in the editor, the layout rules, and the device code, which can be
// selected but must not hold the focus when the window opens.
TEST(WindowsGui, SettingsWindowShowsItsLines) {
    GuiFixture f;
    // Stored before the panel is made, so the editor's text has to come from the defaults.
    f.defaults.set("customProxyDomains", plist::PlistArray{"example.com"});
    auto panel = f.settings();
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
    // GTK returns a new copy, which the test frees.
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    EXPECT_STREQ(text, "example.com");
    g_free(text);
    // Exactly one, so any further rule the layout cannot meet fails here.
    EXPECT_EQ(ui::violatedConstraints(panel->constraints()).size(), 1u) << "only the hidden upload line";
    EXPECT_TRUE(drawnOnScreen(f.session, native, "settings-window"));

    // The selectable device code neither takes the first focus nor shows a selection.
    GtkWidget* code = nullptr;
    for (int i = 0; GtkWidget* label = gui::findWidget(GTK_WIDGET(native), GTK_TYPE_LABEL, i); ++i) {
        // Found by its text; if several labels show the same one, the last is taken.
        if (panel->deviceIdentifier().text() == gtk_label_get_text(GTK_LABEL(label))) code = label;
    }
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(code)));
    // A selectable label can take the focus, and GTK may select its whole text when it does, so
    // both are checked.
    EXPECT_NE(gtk_window_get_focus(native), code);
    EXPECT_FALSE(gtk_label_get_selection_bounds(GTK_LABEL(code), nullptr, nullptr));
    EXPECT_EQ(panel->window().firstResponder(), nullptr);
    // Clicked into (as the user does to copy it), then the window closed and opened again.
    gtk_widget_grab_focus(code);
    // A GTK window remembers its focus widget while hidden, so the code would have the focus again
    // on reopening unless it is cleared. The same native window is expected to come back.
    panel->window().close();
    panel->show();
    ASSERT_TRUE(f.session.runUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(native)); }));
    EXPECT_NE(gtk_window_get_focus(native), code);
}

}  // namespace
}  // namespace velora
