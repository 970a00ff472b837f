// A window's title-bar buttons on the real toolkit, where the desktop's button layout puts them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/Window.h"
#include "platform/ui/testing/GuiTesting.h"

namespace velora::ui {
namespace {

namespace gui = velora::ui::testing;

// The title bar's buttons (GTK's own, inside the bar) with the style class `name`.
void collect(GtkWidget* widget, const char* name, std::vector<GtkWidget*>& found) {
    // A hidden button does not count, so an empty result means that no button of this kind has its
    // visible flag set, not that GTK made none.
    if (GTK_IS_BUTTON(widget) && gtk_style_context_has_class(gtk_widget_get_style_context(widget), name) &&
        gtk_widget_get_visible(widget)) {
        found.push_back(widget);
    }
    // GTK's buttons are containers themselves, so the search also goes on below a match.
    // gtk_container_forall visits internal children too, and GtkHeaderBar keeps its window buttons
    // among those; gtk_container_foreach would pass them over.
    if (GTK_IS_CONTAINER(widget)) {
        // GTK takes a plain C callback, so the lambda cannot capture and gets the name and the
        // list through the data pointer. The pair may live on the stack because
        // gtk_container_forall returns after the last child.
        std::pair<const char*, std::vector<GtkWidget*>*> context(name, &found);
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) {
                auto* context = static_cast<std::pair<const char*, std::vector<GtkWidget*>*>*>(data);
                collect(child, context->first, *context->second);
            },
            &context);
    }
}

// A window without a title-bar widget gives an empty list, just like a bar that lacks the button.
std::vector<GtkWidget*> titleButtons(GtkWindow* native, const char* name) {
    std::vector<GtkWidget*> found;
    if (GtkWidget* bar = gtk_window_get_titlebar(native)) collect(bar, name, found);
    return found;
}

TEST(TitleBarGui, TheButtonsStandWhereTheDesktopsLayoutPutsThemAndCloseCloses) {
    gui::GuiSession session;
    struct Row {
        const char* layout;
        bool closeAtTheRight;
    };
    // In GTK's layout string the colon parts the left side of the bar from the right, so the place
    // of "close" relative to the colon decides the expected flag.
    const Row rows[] = {
        {"menu:minimize,maximize,close", true},  // GNOME's and Xfce's default
        {"close,minimize,maximize:", false},
    };
    for (const Row& row : rows) {
        // The default settings object outlives the window, so each row sets its layout anew,
        // before the window is made.
        g_object_set(gtk_settings_get_default(), "gtk-decoration-layout", row.layout, nullptr);
        auto window = Window::make({400, 200}, {.closable = true, .miniaturizable = false});
        window->setTitle(row.layout);
        window->center();
        window->makeKeyAndOrderFront();
        GtkWindow* native = nullptr;
        // Mapping and size allocation happen in the main loop, hence the polling. GTK reports a
        // width of 1 for a widget it has not allocated yet; a position read before then would mean
        // nothing.
        ASSERT_TRUE(session.runUntil([&] {
            native = gui::nativeWindow(*window);
            return native && gtk_widget_get_mapped(GTK_WIDGET(native)) && !titleButtons(native, "close").empty() &&
                   gtk_widget_get_allocated_width(titleButtons(native, "close").front()) > 1;
        })) << row.layout;
        const auto close = titleButtons(native, "close");
        ASSERT_EQ(close.size(), 1u) << row.layout;
        // The layout may name both buttons, but this window is made without miniaturizable and
        // without resizable, so neither may show.
        EXPECT_TRUE(titleButtons(native, "minimize").empty()) << row.layout << ": the window does not minimise";
        EXPECT_TRUE(titleButtons(native, "maximize").empty()) << row.layout << ": nor resize";
        int x = 0;
        int y = 0;
        // Turns the button's top-left corner into window coordinates; GTK returns false when the
        // two widgets cannot be related.
        ASSERT_TRUE(gtk_widget_translate_coordinates(close.front(), GTK_WIDGET(native), 0, 0, &x, &y));
        const int width = gtk_widget_get_allocated_width(GTK_WIDGET(native));
        // In a window 400 wide, a close button at x 370 gives 370 > 200, which is true and matches
        // the first row; at x 10 it gives false and matches the second.
        EXPECT_EQ(x > width / 2, row.closeAtTheRight) << row.layout << ": close at x " << x << " of " << width;

        // Emits the button's clicked signal without a pointer event. The window is then polled, so
        // the close may take effect in a later turn of the main loop.
        gtk_button_clicked(GTK_BUTTON(close.front()));
        EXPECT_TRUE(session.runUntil([&] { return !window->isVisible(); })) << row.layout << ": close closes";
    }
}

// A window with every button: each side shows the desktop's buttons in the desktop's order, read from
// the left.
TEST(TitleBarGui, SeveralButtonsStandInTheLayoutsOrderOnTheirSide) {
    gui::GuiSession session;
    struct Row {
        const char* layout;
        std::vector<std::string> left;
        std::vector<std::string> right;
    };
    const Row rows[] = {
        {":minimize,maximize,close", {}, {"minimize", "maximize", "close"}},
        {"close,maximize:", {"close", "maximize"}, {}},
        {"maximize:minimize,close", {"maximize"}, {"minimize", "close"}},
    };
    for (const Row& row : rows) {
        g_object_set(gtk_settings_get_default(), "gtk-decoration-layout", row.layout, nullptr);
        auto window = Window::make({400, 200}, {.closable = true, .miniaturizable = true, .resizable = true});
        window->setTitle(row.layout);
        window->center();
        window->makeKeyAndOrderFront();
        // Both variables stand outside the lambda because the checks below read what the last poll
        // left in them.
        GtkWindow* native = nullptr;
        // Every button of the row laid out, as (x, name).
        std::vector<std::pair<int, std::string>> shown;
        auto laidOut = [&] {
            // Each poll starts from an empty list; otherwise the buttons of earlier attempts would
            // add up and spoil the count.
            shown.clear();
            native = gui::nativeWindow(*window);
            if (!native || !gtk_widget_get_mapped(GTK_WIDGET(native))) return false;
            for (const char* name : {"close", "minimize", "maximize"}) {
                for (GtkWidget* button : titleButtons(native, name)) {
                    int x = 0;
                    int y = 0;
                    // One button without a size or position fails the whole attempt, and the next
                    // poll collects them all again.
                    if (gtk_widget_get_allocated_width(button) <= 1 ||
                        !gtk_widget_translate_coordinates(button, GTK_WIDGET(native), 0, 0, &x, &y))
                        return false;
                    shown.emplace_back(x, name);
                }
            }
            // The third row waits for 1 + 2 = 3 buttons. Only the number is compared here; which
            // buttons they are and where they stand is checked after the wait.
            return shown.size() == row.left.size() + row.right.size();
        };
        ASSERT_TRUE(session.runUntil(laidOut)) << row.layout << ": " << shown.size() << " buttons";
        // The buttons were collected name by name, not by position. Pairs sort by x first, which
        // gives the order from left to right.
        std::sort(shown.begin(), shown.end());
        const int width = gtk_widget_get_allocated_width(GTK_WIDGET(native));
        std::vector<std::string> left;
        std::vector<std::string> right;
        // Keeps the sorted order on each side. With a width of 400, buttons at x 10, 330 and 365
        // give one on the left and two on the right, as the third row expects.
        for (const auto& [x, name] : shown) (x < width / 2 ? left : right).push_back(name);
        EXPECT_EQ(left, row.left) << row.layout;
        EXPECT_EQ(right, row.right) << row.layout;
        // Ends this row's window before the next row changes the layout.
        window->close();
    }
}

}  // namespace
}  // namespace velora::ui
