/*
 * Drives the sheet on a real GTK display: key events go in, and GTK widgets, window flags and
 * screenshot pixels are read back. The single test takes one panel through opening, a submission
 * kept waiting by a `ReplyBox`, a failure and a successful retry, then dismisses a second panel
 * with Escape. The stages build on each other: the retry relies on the text and focus that the
 * failure left in the entry. Effects of events are awaited with `session.runUntil`, so a step does
 * not begin before the state it needs is there.
 */
#include <gtest/gtest.h>

#include <optional>

#include "VeloraClient/configuration-documents/domain-source-sheet/DomainSourcePanel.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/ui/Application.h"
#include "platform/ui/testing/GuiTesting.h"
#include "runtime/ReplyBox.h"

namespace velora {
namespace {

namespace gui = ui::testing;
using SourceError = DomainConfigurationStore::SourceError;

// Tries the labels by index until one matches or `findWidget` runs out; the null of that last
// lookup is then the "not found" result. The whole text must match, line breaks included.
GtkWidget* labelShowing(GtkWidget* root, const std::string& text) {
    for (int i = 0;; ++i) {
        GtkWidget* label = gui::findWidget(root, GTK_TYPE_LABEL, i);
        if (!label || text == gtk_label_get_text(GTK_LABEL(label))) return label;
    }
}

// `gtk_button_get_label` gives null for a button without a text label, so that is tested before
// the comparison; such a button is passed over and the search goes on.
GtkWidget* buttonTitled(GtkWidget* root, const std::string& title) {
    for (int i = 0;; ++i) {
        GtkWidget* button = gui::findWidget(root, GTK_TYPE_BUTTON, i);
        if (!button) return nullptr;
        const char* label = gtk_button_get_label(GTK_BUTTON(button));
        if (label && title == label) return button;
    }
}

// Pixels that are clearly red: the theme's error colour, never its text or dim-label grey.
int redPixels(GdkPixbuf* shot) {
    // Rows may be padded, so a row starts at `y * stride` and not at `y * width * channels`.
    // Channels are 3, or 4 with alpha; red, green and blue come first in both.
    int channels = gdk_pixbuf_get_n_channels(shot);
    int stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    int red = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            // Red must be strong and also lead both other channels: (200, 40, 40) counts, as 200 >
            // 120, while a grey of (180, 180, 180) does not, as 180 > 260 fails.
            if (p[0] > 140 && p[0] > p[1] + 80 && p[0] > p[2] + 80) ++red;
        }
    }
    return red;
}

// The real sheet on GTK, on a real parent: typed into and confirmed with X key events, its widgets
// read back and its failure text found red on screen.
TEST(DomainSourcePanelGui, TypedAddressIsSubmittedAndTheOutcomeShows) {
    gui::GuiSession session;
    auto parent = ui::Window::make({480, 320}, {.titled = true, .closable = true});
    parent->setTitle("Sheet parent");
    auto panel = DomainSourcePanel::make();
    std::vector<std::string> submitted;
    // Empty until `onSubmit` has run, so `has_value()` doubles as the signal that a submission
    // reached the owner.
    std::optional<ReplyBox<bool>> held;
    int closes = 0;
    panel->onSubmit = [&](std::string text) -> Task<bool> {
        submitted.push_back(text);
        held = ReplyBox<bool>();
        co_return co_await *held;
    };
    panel->onClose = [&] { ++closes; };
    // Parent and panel both exist by now, so making them must not load the toolkit; a native
    // window is asked for only after the parent is shown.
    EXPECT_FALSE(ui::Application::shared().toolkitLoaded()) << "nothing of the toolkit before the first window";
    parent->makeKeyAndOrderFront();
    GtkWindow* parentWindow = gui::nativeWindow(*parent);
    ASSERT_NE(parentWindow, nullptr);
    ASSERT_TRUE(session.runUntil([&] { return gtk_widget_is_drawable(GTK_WIDGET(parentWindow)); }));

    panel->open(*parent, "https://oss.example.com/tesmora/s.json");
    GtkWindow* sheet = gui::nativeWindow(panel->window());
    ASSERT_NE(sheet, nullptr);
    GtkWidget* root = GTK_WIDGET(sheet);
    GtkWidget* entry = gui::findWidget(root, GTK_TYPE_ENTRY);
    GtkWidget* spinner = gui::findWidget(root, GTK_TYPE_SPINNER);
    GtkWidget* ok = buttonTitled(root, L10n::text("确定"));
    GtkWidget* cancel = buttonTitled(root, L10n::text("取消"));
    ASSERT_TRUE(entry && spinner && ok && cancel);
    // Key events go to the focused widget, so typing has to wait until the entry has the focus.
    ASSERT_TRUE(session.runUntil([&] { return gtk_widget_is_drawable(root) && gtk_widget_has_focus(entry); }));
    EXPECT_EQ(gtk_window_get_transient_for(sheet), parentWindow);
    EXPECT_TRUE(gtk_window_get_modal(sheet));
    EXPECT_FALSE(gtk_window_get_resizable(sheet));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "");
    EXPECT_EQ(gtk_entry_get_placeholder_text(GTK_ENTRY(entry)), L10n::text("输入 HTTPS 配置源网址"));
    EXPECT_NE(labelShowing(root, panel->help().text()), nullptr);
    EXPECT_TRUE(panel->help().text().ends_with("\nhttps://oss.exam"));
    EXPECT_FALSE(gtk_widget_get_visible(spinner)) << "a stopped spinner is not shown";

    // The toolkit's own sizes keep the constraint table.
    session.settle();
    EXPECT_EQ(ui::violatedConstraints(panel->constraints()), std::vector<std::string>{});
    GtkAllocation field;
    gtk_widget_get_allocation(entry, &field);
    // The sheet's 560 points of content less a margin of 24 on each side.
    EXPECT_EQ(field.width, 512);
    EXPECT_EQ(field.height, 28);

    gui::typeText(sheet, "https://cfg.example/a");
    // Return must not be sent before the last typed character has arrived, or a shorter address
    // would be submitted.
    ASSERT_TRUE(
        session.runUntil([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "https://cfg.example/a"; }));
    // Return in the field reaches the OK button, with the text as typed.
    gui::pressKey(sheet, GDK_KEY_Return);
    ASSERT_TRUE(session.runUntil([&] { return held.has_value(); }));
    EXPECT_EQ(submitted, std::vector<std::string>{"https://cfg.example/a"});
    ASSERT_TRUE(session.runUntil([&] { return gtk_widget_get_visible(spinner); }));
    EXPECT_FALSE(gtk_widget_get_sensitive(ok));
    EXPECT_FALSE(gtk_widget_get_sensitive(cancel));
    EXPECT_FALSE(gtk_widget_get_sensitive(entry));
    EXPECT_NE(labelShowing(root, L10n::text("正在更新配置…")), nullptr);
    session.settle();
    GdkPixbuf* working = gui::screenshot(sheet, "domain-source-working");
    // The baseline for the later check: with no red at all here, red pixels in the failure
    // screenshot come from the failure.
    EXPECT_EQ(redPixels(working), 0);
    // Escape cannot dismiss the sheet while the owner works: it goes past the sheet's key handling
    // to the handler the test adds behind it.
    int escapes = 0;
    // GTK calls handlers in the order they were connected and stops at the first that returns
    // TRUE. This one is connected last, so it counts an Escape only if the sheet's own handlers
    // let it pass.
    gulong escapeHandler =
        g_signal_connect(sheet, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer count) {
                             if (event->keyval == GDK_KEY_Escape) ++*static_cast<int*>(count);
                             return FALSE;
                         }),
                         &escapes);
    gui::pressKey(sheet, GDK_KEY_Escape);
    ASSERT_TRUE(session.runUntil([&] { return escapes == 1; }));
    g_signal_handler_disconnect(sheet, escapeHandler);
    EXPECT_TRUE(panel->working());
    EXPECT_TRUE(gtk_widget_get_visible(root));
    // The error is thrown out of the `co_await` in `onSubmit`, so the panel meets it as an
    // exception from its owner and not as a false result.
    held->fail(SourceError(SourceError::Case::busy));
    // Failure line and reason are expected in one label, joined by a line break, because
    // `labelShowing` compares whole texts.
    const std::string failure =
        L10n::text("更新泰摩拉配置文件失败") + "\n" + *SourceError(SourceError::Case::busy).errorDescription();
    ASSERT_TRUE(session.runUntil([&] { return labelShowing(root, failure) != nullptr; }));
    // The focus has to be back in the entry for the Return sent further down to submit again.
    ASSERT_TRUE(session.runUntil([&] { return gtk_widget_has_focus(entry); }));
    EXPECT_FALSE(gtk_widget_get_visible(spinner));
    EXPECT_TRUE(gtk_widget_get_sensitive(ok));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "https://cfg.example/a");
    session.settle();
    GdkPixbuf* failed = gui::screenshot(sheet, "domain-source-failed");
    EXPECT_GT(redPixels(failed), 20) << "the failure text is drawn in the error colour";

    // Submitted again by Return; success ends the sheet and closes its window.
    held.reset();
    // `held` was emptied first: still filled from the first submission, it would end the next wait
    // at once and `finish` would answer the old box.
    gui::pressKey(sheet, GDK_KEY_Return);
    ASSERT_TRUE(session.runUntil([&] { return held.has_value(); }));
    held->finish(true);
    ASSERT_TRUE(session.runUntil([&] { return closes == 1; }));
    EXPECT_FALSE(gtk_widget_get_visible(root));
    EXPECT_EQ(parent->attachedSheet(), nullptr);
    EXPECT_EQ(submitted.size(), 2u);

    // A second opening is dismissed with Escape.
    auto second = DomainSourcePanel::make();
    bool secondClosed = false;
    second->onClose = [&] { secondClosed = true; };
    second->open(*parent, "https://a.b");
    GtkWindow* secondSheet = gui::nativeWindow(second->window());
    ASSERT_NE(secondSheet, nullptr);
    GtkWidget* secondEntry = gui::findWidget(GTK_WIDGET(secondSheet), GTK_TYPE_ENTRY);
    ASSERT_TRUE(session.runUntil([&] { return gtk_widget_has_focus(secondEntry); }));
    gui::pressKey(secondSheet, GDK_KEY_Escape);
    ASSERT_TRUE(session.runUntil([&] { return secondClosed; }));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(secondSheet)));
    // The test holds a reference to each screenshot and gives it back here, after the pixels have
    // been counted.
    g_object_unref(working);
    g_object_unref(failed);
}

}  // namespace
}  // namespace velora
