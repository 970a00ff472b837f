// A window larger than the work area, a resizable window resized by the user, and sheets, on the
// real toolkit.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/ui/Button.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/GuiTesting.h"

namespace velora::ui {
namespace {

namespace gui = velora::ui::testing;
using namespace std::chrono_literals;

// A panel leaves the windows 400 pixels of height at the top of the screen.
constexpr GdkRectangle lowWorkArea{0, 0, 1280, 400};

GtkAdjustment* verticalScroll(GtkWindow* native) {
    GtkWidget* scroller = gui::findWidget(GTK_WIDGET(native), GTK_TYPE_SCROLLED_WINDOW, 0);
    return scroller ? gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller)) : nullptr;
}

// Shown and allocated: GTK's viewport has its final size.
GtkWindow* shown(gui::GuiSession& session, const Window& window) {
    GtkWindow* native = nullptr;
    session.runUntil([&] {
        native = gui::nativeWindow(window);
        return native && gtk_widget_get_mapped(GTK_WIDGET(native)) &&
               gtk_widget_get_allocated_height(GTK_WIDGET(native)) > 1;
    });
    return native;
}

TEST(WindowSizeGui, TheViewportShowsThePartTheModelScrolledToAlsoAfterTheContentGrows) {
    gui::ReservedWorkArea panel(lowWorkArea);
    gui::GuiSession session;
    auto window = Window::make({400, 800}, {.closable = true});
    window->setTitle("scrolled");
    auto top = TextField::make();
    auto bottom = TextField::make();
    top->setFrame({{20, 760}, {200, 28}});
    bottom->setFrame({{20, 12}, {200, 28}});
    window->contentView().addSubview(top);
    window->contentView().addSubview(bottom);
    // Focusing the lowest field scrolls the model before GTK has sized its viewport.
    window->setInitialFirstResponder(bottom);
    window->center();
    window->makeKeyAndOrderFront();
    GtkWindow* native = shown(session, *window);
    ASSERT_NE(native, nullptr);
    ASSERT_TRUE(window->contentScrolls());
    const double offset = window->scrollOffset().height;
    ASSERT_GT(offset, 300);
    GtkAdjustment* vertical = verticalScroll(native);
    EXPECT_TRUE(session.runUntil([&] { return gtk_adjustment_get_value(vertical) == offset; }, 5s))
        << gtk_adjustment_get_value(vertical) << " shown, the model at " << offset;

    // The content grows below: the part shown stays where it was, in the model and on screen.
    window->setContentSize({400, 900});
    EXPECT_EQ(window->scrollOffset().height, offset);
    EXPECT_TRUE(session.runUntil(
        [&] { return gtk_adjustment_get_upper(vertical) == 900 && gtk_adjustment_get_value(vertical) == offset; }, 5s))
        << gtk_adjustment_get_value(vertical) << " shown of " << gtk_adjustment_get_upper(vertical);
}

TEST(WindowSizeGui, AMinimumLargerThanTheWorkAreaNeverPushesTheWindowPastIt) {
    gui::ReservedWorkArea panel(lowWorkArea);
    gui::GuiSession session;
    auto window = Window::make({600, 500}, {.closable = true, .resizable = true});
    window->setTitle("minimum");
    window->setMinSize({500, 480});
    window->center();
    window->makeKeyAndOrderFront();
    GtkWindow* native = shown(session, *window);
    ASSERT_NE(native, nullptr);
    session.settle();
    const GdkRectangle frame = gui::frameOnScreen(native);
    EXPECT_LE(frame.y + frame.height, lowWorkArea.height) << frame.y << " + " << frame.height;
    EXPECT_EQ(window->frame().size.height, lowWorkArea.height - 2 * Application::shared().backend().windowBorder());
    EXPECT_TRUE(window->contentScrolls());
}

TEST(WindowSizeGui, AResizableWindowsContentFollowsTheUserBelowItsNaturalSize) {
    gui::GuiSession session;
    auto window = Window::make({600, 500}, {.closable = true, .resizable = true});
    window->setTitle("resizable");
    window->setMinSize({300, 200});
    Size laidOut;
    window->setLayout([&](Size size) { laidOut = size; });
    window->center();
    window->makeKeyAndOrderFront();
    GtkWindow* native = shown(session, *window);
    ASSERT_NE(native, nullptr);

    // The user drags the window's corner inwards, then outwards.
    for (const Size size : {Size{400, 300}, Size{700, 560}}) {
        SCOPED_TRACE(size.width);
        gtk_window_resize(native, int(size.width), int(size.height));
        EXPECT_TRUE(session.runUntil([&] { return window->contentLayoutRect().size == size; }, 5s))
            << window->contentLayoutRect().size.width << " x " << window->contentLayoutRect().size.height;
        EXPECT_EQ(window->contentSize(), size);
        EXPECT_EQ(laidOut, size);
        EXPECT_FALSE(window->contentScrolls());
    }
}

}  // namespace
}  // namespace velora::ui
