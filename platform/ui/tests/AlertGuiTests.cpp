// Alerts on the real toolkit: as a sheet on a window and application-modal, answered with keys and
// clicks.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/GuiTesting.h"
#include "runtime/TaskHandle.h"

namespace velora::ui {
namespace {

namespace gui = velora::ui::testing;

// The dialog once it has the keyboard. Without a window manager (Xvfb) nothing but the alert's own
// presenting gives it the keyboard.
GtkWindow* focused(GtkWindow* dialog) {
    // Null stands for both "no dialog" and "not active yet", so a wait can poll this with whatever
    // alertDialog() returns.
    return dialog && gtk_window_is_active(dialog) ? dialog : nullptr;
}

// The message dialog shown for an alert: the one visible toplevel of that type.
GtkWindow* alertDialog() {
    // The walk doesn't stop at a match, so with two visible dialogs the later one in the list
    // would win; the tests let one dialog go before they look for the next. Only the list is
    // freed, as the windows belong to GTK.
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* link = all; link; link = link->next) {
        if (GTK_IS_MESSAGE_DIALOG(link->data) && gtk_widget_get_visible(GTK_WIDGET(link->data))) {
            found = GTK_WINDOW(link->data);
        }
    }
    g_list_free(all);
    return found;
}

std::string property(GtkWindow* dialog, const char* name) {
    // g_object_get hands out a newly allocated copy of a string property, which has to be freed
    // here; an unset property reads as empty text.
    char* value = nullptr;
    g_object_get(dialog, name, &value, nullptr);
    std::string text = value ? value : "";
    g_free(value);
    return text;
}

TEST(AlertGui, ASheetAlertShowsItsTextsAndAnswersReturnAndClicks) {
    gui::GuiSession session;
    auto window = Window::make({360, 200}, {.titled = true, .closable = true});
    window->setTitle("alert parent");
    window->makeKeyAndOrderFront();
    GtkWindow* parent = gui::nativeWindow(*window);
    ASSERT_NE(parent, nullptr);
    // The parent must be mapped before the sheet opens, since its frame on the screen is compared
    // with the dialog's below.
    ASSERT_TRUE(session.runUntil([&] { return gtk_widget_is_drawable(GTK_WIDGET(parent)); }));

    std::optional<Response> answer;
    auto alert = Alert::make();
    alert->setMessageText("Upload <b>logs</b> %s");
    alert->setInformativeText("The log goes to the first secure origin.");
    alert->addButton("Upload");
    alert->addButton("Cancel");
    alert->beginSheet(*window, [&](Response response) { answer = response; });
    // Being visible is not enough here: the key press further down goes through the X server,
    // which delivers it to the window with the keyboard.
    ASSERT_TRUE(session.runUntil([&] { return focused(alertDialog()) != nullptr; }));
    GtkWindow* dialog = alertDialog();
    EXPECT_EQ(gtk_window_get_transient_for(dialog), parent);
    EXPECT_TRUE(gtk_window_get_modal(dialog));
    // Over its window, across the middle of it.
    const GdkRectangle frame = gui::frameOnScreen(dialog);
    const GdkRectangle over = gui::frameOnScreen(parent);
    // Centres are compared, within 2 pixels: over a parent at x 100 and 360 wide (centre 280), a
    // dialog 300 wide has to start between 128 and 132.
    EXPECT_NEAR(frame.x + frame.width / 2.0, over.x + over.width / 2.0, 2) << frame.x << " on " << over.x;
    // Together with the next check this only asks that the vertical spans overlap, leaving the
    // exact height to the toolkit and the window manager.
    EXPECT_GT(frame.y + frame.height, over.y);
    EXPECT_LT(frame.y, over.y + over.height);
    // Plain text: no markup read, no format directive expanded.
    EXPECT_EQ(property(dialog, "text"), "Upload <b>logs</b> %s");
    EXPECT_EQ(property(dialog, "secondary-text"), "The log goes to the first secure origin.");
    EXPECT_TRUE(alert->isShowing());
    EXPECT_EQ(alert->sheetWindow(), window.get());

    // No button was given a key, so Return has to reach the first one added.
    gui::pressKey(dialog, GDK_KEY_Return);
    ASSERT_TRUE(session.runUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, alertFirstButton);
    EXPECT_FALSE(alert->isShowing());
    // The answer may arrive while the dialog is still visible. Without this wait the search for
    // the second alert's dialog could find the first one.
    ASSERT_TRUE(session.runUntil([&] { return alertDialog() == nullptr; }));

    // The second button by a click.
    answer.reset();
    auto second = Alert::make();
    second->setMessageText("Again");
    second->addButton("OK");
    second->addButton("Copy");
    second->beginSheet(*window, [&](Response response) { answer = response; });
    ASSERT_TRUE(session.runUntil([&] { return alertDialog() != nullptr; }));
    GtkWidget* copy = nullptr;
    // The index grows until findWidget returns null, which ends the loop. A button without a label
    // gives a null string, hence the test before the comparison.
    for (int i = 0; GtkWidget* button = gui::findWidget(GTK_WIDGET(alertDialog()), GTK_TYPE_BUTTON, i); ++i) {
        const char* label = gtk_button_get_label(GTK_BUTTON(button));
        if (label && std::string(label) == "Copy") copy = button;
    }
    ASSERT_NE(copy, nullptr);
    // A click aims at the widget's centre on the screen, which is settled only once the button is
    // mapped.
    ASSERT_TRUE(session.runUntil([&] { return gtk_widget_is_drawable(copy); }));
    gui::clickWidget(copy);
    ASSERT_TRUE(session.runUntil([&] { return answer.has_value(); }));
    // Answers count up from alertFirstButton in the order the buttons were added, so "Copy", the
    // second, is one more.
    EXPECT_EQ(*answer, alertFirstButton + 1);
}

// An application-modal alert with `buttons`, awaited by a task; its answer lands in `answer`. The
// button titled `escape` takes Escape.
GtkWindow* runModal(gui::GuiSession& session, const std::shared_ptr<Alert>& alert,
                    std::initializer_list<const char*> buttons, std::optional<Response>& answer,
                    std::string_view escape = {}) {
    alert->setMessageText("Quit?");
    for (const char* title : buttons) {
        Button& button = alert->addButton(title);
        // `escape` is a string_view, so this compares characters and not pointers.
        if (title == escape) button.setKeyEquivalent(std::string(escapeKeyEquivalent));
    }
    // The task writes through a reference, so the caller's `answer` has to outlive it. It is
    // suspended in co_await while the dialog is up, which leaves the loop free for the wait below.
    spawn(session.executor(), [alert, &answer]() -> Task<void> { answer = co_await alert->runModal(); });
    // The result is dropped on purpose: after a timeout focused() gives null, and the callers
    // assert on that.
    session.runUntil([&] { return focused(alertDialog()) != nullptr; });
    return focused(alertDialog());
}

TEST(AlertGui, AnApplicationModalAlertResumesItsTaskWithTheAnswer) {
    gui::GuiSession session;
    std::optional<Response> answer;
    auto alert = Alert::make();
    GtkWindow* dialog = runModal(session, alert, {"Quit", "Stay"}, answer);
    ASSERT_NE(dialog, nullptr);
    // Unlike the sheet, this alert has no parent window, yet it must still be modal.
    EXPECT_EQ(gtk_window_get_transient_for(dialog), nullptr);
    EXPECT_TRUE(gtk_window_get_modal(dialog));
    EXPECT_FALSE(answer.has_value()) << "the loop runs on while the alert waits";
    gui::pressKey(dialog, GDK_KEY_Return);
    ASSERT_TRUE(session.runUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, alertFirstButton);
}

TEST(AlertGui, EscapeOnAnAlertWithoutACancelButtonIsNoAnswer) {
    gui::GuiSession session;
    std::optional<Response> answer;
    auto alert = Alert::make();
    GtkWindow* dialog = runModal(session, alert, {"Quit"}, answer);
    ASSERT_NE(dialog, nullptr);
    // Keys arrive in order: Escape has been handled when Return answers. A window manager's close
    // is no answer either.
    gui::pressKey(dialog, GDK_KEY_Escape);
    // Asks for the close as a title bar button would; the dialog must stay up for the Return that
    // follows.
    gtk_window_close(dialog);
    gui::pressKey(dialog, GDK_KEY_Return);
    // Had Escape or the close taken the dialog down, Return would find nothing to answer and this
    // wait would run out.
    ASSERT_TRUE(session.runUntil([&] { return answer.has_value(); })) << "the dialog went without an answer";
    EXPECT_EQ(*answer, alertFirstButton);
}

TEST(AlertGui, EscapeAnswersWithTheAlertsEscapeButton) {
    gui::GuiSession session;
    std::optional<Response> answer;
    auto alert = Alert::make();
    GtkWindow* dialog = runModal(session, alert, {"Upload", "Cancel"}, answer, "Cancel");
    ASSERT_NE(dialog, nullptr);
    gui::pressKey(dialog, GDK_KEY_Escape);
    ASSERT_TRUE(session.runUntil([&] { return answer.has_value(); }));
    // "Cancel" was added second, so Escape gives the second button's answer, not a special code
    // for cancelling.
    EXPECT_EQ(*answer, alertFirstButton + 1);
    EXPECT_TRUE(session.runUntil([&] { return alertDialog() == nullptr; }));
}

}  // namespace
}  // namespace velora::ui
