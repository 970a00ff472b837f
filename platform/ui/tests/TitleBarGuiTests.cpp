// A window's title-bar buttons on the real toolkit, where the desktop's button layout puts them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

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
    if (GTK_IS_BUTTON(widget) && gtk_style_context_has_class(gtk_widget_get_style_context(widget), name) &&
        gtk_widget_get_visible(widget)) {
        found.push_back(widget);
    }
    if (GTK_IS_CONTAINER(widget)) {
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
    const Row rows[] = {
        {"menu:minimize,maximize,close", true},  // GNOME's and Xfce's default
        {"close,minimize,maximize:", false},
    };
    for (const Row& row : rows) {
        g_object_set(gtk_settings_get_default(), "gtk-decoration-layout", row.layout, nullptr);
        auto window = Window::make({400, 200}, {.closable = true, .miniaturizable = false});
        window->setTitle(row.layout);
        window->center();
        window->makeKeyAndOrderFront();
        GtkWindow* native = nullptr;
        ASSERT_TRUE(session.runUntil([&] {
            native = gui::nativeWindow(*window);
            return native && gtk_widget_get_mapped(GTK_WIDGET(native)) && !titleButtons(native, "close").empty() &&
                   gtk_widget_get_allocated_width(titleButtons(native, "close").front()) > 1;
        })) << row.layout;
        const auto close = titleButtons(native, "close");
        ASSERT_EQ(close.size(), 1u) << row.layout;
        EXPECT_TRUE(titleButtons(native, "minimize").empty()) << row.layout << ": the window does not minimise";
        EXPECT_TRUE(titleButtons(native, "maximize").empty()) << row.layout << ": nor resize";
        int x = 0;
        int y = 0;
        ASSERT_TRUE(gtk_widget_translate_coordinates(close.front(), GTK_WIDGET(native), 0, 0, &x, &y));
        const int width = gtk_widget_get_allocated_width(GTK_WIDGET(native));
        EXPECT_EQ(x > width / 2, row.closeAtTheRight) << row.layout << ": close at x " << x << " of " << width;

        gtk_button_clicked(GTK_BUTTON(close.front()));
        EXPECT_TRUE(session.runUntil([&] { return !window->isVisible(); })) << row.layout << ": close closes";
    }
}

}  // namespace
}  // namespace velora::ui
