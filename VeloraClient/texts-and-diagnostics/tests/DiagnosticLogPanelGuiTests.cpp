/*
 * Drives the log panel through a real GTK window: a wrong code, then the right one, then closing.
 * Input arrives as key and mouse events, and results are read back from both the widgets and
 * screenshots. The reader given to the panel is a lambda that accepts a single code, so no log
 * file is involved. The panel answers later, so the steps wait with runUntil before checking what
 * depends on them.
 */
#include <gtest/gtest.h>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogPanel.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/ui/Application.h"
#include "platform/ui/testing/GuiTesting.h"

namespace velora {
namespace {

namespace gui = ui::testing;

// Returns the wanted text when some label shows it and an empty string otherwise, so a failed
// comparison prints what was missing.
std::string labelText(GtkWidget* root, const std::string& wanted) {
    for (int i = 0;; ++i) {
        // The index selects the i-th label under the root; a null result means there are no more.
        GtkWidget* label = gui::findWidget(root, GTK_TYPE_LABEL, i);
        if (!label) return {};
        if (wanted == gtk_label_get_text(GTK_LABEL(label))) return wanted;
    }
}

std::string bufferText(GtkWidget* view) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    // GTK hands over an allocated string that the caller must release with g_free, so it is copied
    // first.
    std::string copy(text);
    g_free(text);
    return copy;
}

// The real window on GTK: typed into with X key events, its text view read back and its pixels
// checked before and after the rows arrive.
TEST(DiagnosticLogPanelGui, TypedCodeDecryptsAndTheRowsAppearOnScreen) {
    gui::GuiSession session;
    std::string rows;
    for (int i = 0; i < 30; ++i) rows += "{\"event\":\"app.start\",\"n\":" + std::to_string(i) + "}\n";
    auto panel = DiagnosticLogPanel::make([rows](std::string_view code) -> std::string {
        if (code != "abc123") throw DiagnosticLog::ReadError(DiagnosticLog::ReadError::incorrectKey);
        return rows;
    });
    EXPECT_FALSE(ui::Application::shared().toolkitLoaded()) << "nothing of the toolkit before the first window";
    panel->show();
    ASSERT_TRUE(ui::Application::shared().toolkitLoaded());
    GtkWindow* window = gui::nativeWindow(panel->window());
    ASSERT_NE(window, nullptr);
    GtkWidget* entry = gui::findWidget(GTK_WIDGET(window), GTK_TYPE_ENTRY);
    GtkWidget* text = gui::findWidget(GTK_WIDGET(window), GTK_TYPE_TEXT_VIEW);
    ASSERT_TRUE(entry && text);
    // Keys typed before the entry has the focus would not reach it, so the test waits for both
    // drawing and focus.
    ASSERT_TRUE(
        session.runUntil([&] { return gtk_widget_is_drawable(GTK_WIDGET(window)) && gtk_widget_has_focus(entry); }));

    // The real layout keeps the constraint table at the toolkit's sizes.
    EXPECT_TRUE(ui::violatedConstraints(panel->constraints()).empty());
    GtkAllocation scroll;
    gtk_widget_get_allocation(gtk_widget_get_parent(text), &scroll);
    EXPECT_EQ(scroll.width, 720);
    EXPECT_GE(scroll.height, 200);

    session.settle();
    // The returned image belongs to the caller; this one is released at once, while the two
    // compared below are kept until the end.
    g_object_unref(gui::screenshot(window, "log-panel-shown"));
    gui::typeText(window, "wrong");
    session.runUntil([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "wrong"; });
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "wrong");
    gui::pressKey(window, GDK_KEY_Return);
    ASSERT_TRUE(session.runUntil([&] { return panel->status().text() == L10n::text("密钥不正确"); }));
    EXPECT_EQ(labelText(GTK_WIDGET(window), L10n::text("密钥不正确")), L10n::text("密钥不正确"));
    // A refused code stays in the field, which is why the next attempt has to replace it.
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "wrong");
    session.settle();
    const GdkRectangle place = gui::areaInWindow(window, gtk_widget_get_parent(text));
    // The sample area starts 10 pixels inside the scroll area, clear of its border, and the same
    // area is measured in both screenshots.
    GdkRectangle textArea{place.x + 10, place.y + 10, 300, 150};
    GdkPixbuf* before = gui::screenshot(window, "log-panel-wrong-code");
    EXPECT_LT(gui::darkShare(before, textArea), 0.001) << "an empty text view";

    // With the whole text selected, typing replaces it; otherwise the field would hold
    // "wrongabc123" and be refused again.
    gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
    gui::typeText(window, "abc123");
    GtkWidget* unlock = nullptr;
    for (int i = 0; GtkWidget* button = gui::findWidget(GTK_WIDGET(window), GTK_TYPE_BUTTON, i); ++i) {
        const char* label = gtk_button_get_label(GTK_BUTTON(button));
        // Buttons are matched by the panel's own title, since the window may hold others and a
        // button's label can be null.
        if (label && panel->unlock().title() == label) unlock = button;
    }
    ASSERT_NE(unlock, nullptr);
    gui::clickWidget(unlock);
    ASSERT_TRUE(session.runUntil([&] { return bufferText(text) == rows; }));
    EXPECT_EQ(labelText(GTK_WIDGET(window), L10n::text("日志已解密，仅在本窗口显示。")),
              L10n::text("日志已解密，仅在本窗口显示。"));
    session.settle();
    GdkPixbuf* after = gui::screenshot(window, "log-panel-rows");
    EXPECT_GT(gui::darkShare(after, textArea), 0.01) << "the rows are drawn";

    // The title bar's close button clears everything.
    panel->window().close();
    ASSERT_TRUE(session.runUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));
    EXPECT_EQ(bufferText(text), "");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "");
    g_object_unref(before);
    g_object_unref(after);
}

}  // namespace
}  // namespace velora
