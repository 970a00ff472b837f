// The views, the focus order, position updates and the panel's shape on the real toolkit.
#include <gtest/gtest.h>

// After gtest: X11 defines None and Bool as macros.
#include <X11/extensions/shape.h>
#include <cairo.h>
#include <gdk/gdkx.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/DrawingView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/GuiTesting.h"

namespace velora::ui {
namespace {

namespace gui = velora::ui::testing;

TEST(ViewsGui, ADrawingShowsWhereTheModelPutsIt) {
    gui::GuiSession session;
    auto window = Window::make({200, 100}, {.titled = false, .borderless = true});
    window->setTitle("drawing");
    // Black in the model's lower-left quadrant (y up): GDK's lower-left, since GDK's y runs down.
    auto drawing = DrawingView::make([](const DrawingContext& context) {
        cairo_set_source_rgb(context.cairo(), 0, 0, 0);
        cairo_rectangle(context.cairo(), 0, 0, 100, 50);
        cairo_fill(context.cairo());
    });
    drawing->setFrame({{}, {200, 100}});
    // The background adds no colour of its own, so dark pixels in the lower left come from the
    // drawing.
    window->contentView().setBackgroundColor(Color{ColorRole::clear, 0});
    window->contentView().addSubview(drawing);
    window->setFrame({{40, 300}, {200, 100}});
    window->makeKeyAndOrderFront();
    ASSERT_TRUE(session.runUntil([&] { return gui::nativeWindow(*window) != nullptr; }));
    // The native window exists before its content is painted, so the screenshot has to wait for
    // the toolkit to come to rest.
    session.settle();

    GdkPixbuf* shot = gui::screenshot(gui::nativeWindow(*window), "drawing");
    ASSERT_NE(shot, nullptr);
    // The screenshot's y runs down, so the lower-left quadrant is x 0 to 100, y 50 to 100. The
    // rectangle stays 2 pixels inside it, x 2 to 98 and y 52 to 98, to keep clear of the edges;
    // the next one does the same in the upper-right quadrant.
    EXPECT_GT(gui::darkShare(shot, {2, 52, 96, 46}), 0.95);
    EXPECT_LT(gui::darkShare(shot, {102, 2, 96, 46}), 0.05);
    // The caller owns the screenshot and gives up its reference here.
    g_object_unref(shot);
}

TEST(ViewsGui, TabMovesTheFocusAndAMoveReachesTheModel) {
    gui::GuiSession session;
    auto window = Window::make({300, 120}, {});
    window->setTitle("focus");
    auto first = TextField::make();
    auto second = TextField::make();
    // The model's y runs up, so the first field, at 70, stands above the second, at 20.
    first->setFrame({{20, 70}, {200, 28}});
    second->setFrame({{20, 20}, {200, 28}});
    window->contentView().addSubview(first);
    window->contentView().addSubview(second);
    window->setInitialFirstResponder(first);
    window->setFrame({{100, 400}, window->frame().size});
    window->makeKeyAndOrderFront();
    // The key presses below are sent only once the window is active, since it has to hold the
    // keyboard focus.
    ASSERT_TRUE(session.runUntil([&] {
        GtkWindow* native = gui::nativeWindow(*window);
        return native && gtk_window_is_active(native);
    }));
    GtkWindow* native = gui::nativeWindow(*window);

    gui::pressKey(native, GDK_KEY_Tab);
    ASSERT_TRUE(session.runUntil([&] { return window->firstResponder() == second.get(); }));
    // The model and GTK each keep a focus, and both have to name the same field; index 1 is the
    // second entry found in the native window.
    EXPECT_EQ(gtk_window_get_focus(native), gui::findWidget(GTK_WIDGET(native), GTK_TYPE_ENTRY, 1));
    gui::pressKey(native, GDK_KEY_Tab);
    ASSERT_TRUE(session.runUntil([&] { return window->firstResponder() == first.get(); }));

    // Moved from outside the model (a window manager, the user): the model's origin follows, y up.
    double height = window->frame().size.height;
    // Height and screen top are read before the move, so the expected value does not depend on
    // what the move changes.
    double top = gui::primaryScreenTopForTests();
    gtk_window_move(native, 333, 222);
    ASSERT_TRUE(session.runUntil([&] { return window->frame().origin.x == 333; }));
    // GTK's 222 counts down from the top of the screen to the frame's top, whereas the model gives
    // the frame's bottom edge. With a screen top of 800 and a height of 148, that is 800 - 222 -
    // 148 = 430.
    EXPECT_EQ(window->frame().origin.y, top - 222 - height);
}

TEST(ViewsGui, ARoundedPanelIsShapedWithoutACompositor) {
    gui::GuiSession session;
    auto panel = Window::make({392, 96}, {.titled = false, .borderless = true, .nonactivatingPanel = true});
    panel->setTitle("card");
    panel->setCornerRadius(18);
    auto card = VisualEffectView::make(Material::popover);
    card->setFrame({{}, {392, 96}});
    card->setCornerRadius(18);
    card->setBorder(0.5, {ColorRole::separator, 0.35});
    panel->contentView().addSubview(card);
    panel->setFrame({{500, 500}, {392, 96}});
    panel->orderFrontRegardless();
    ASSERT_TRUE(session.runUntil([&] { return gui::nativeWindow(*panel) != nullptr; }));
    session.settle();

    // The shape belongs to the X window, so the check goes from the GTK widget through its GDK
    // window to the X display and window id.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gui::nativeWindow(*panel)));
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    int count = 0;
    int ordering = 0;
    // X returns the bounding shape as a list of rectangles that the caller must free. A window
    // without a shape yields one rectangle over its whole area, and then the corner checks below
    // would fail.
    XRectangle* rectangles = XShapeGetRectangles(display, GDK_WINDOW_XID(gdk), ShapeBounding, &count, &ordering);
    // The right and bottom edges are exclusive: a rectangle at x 18 and 356 wide holds x 18 to
    // 373.
    auto inside = [&](int x, int y) {
        for (int i = 0; i < count; ++i) {
            const XRectangle& r = rectangles[i];
            if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
        }
        return false;
    };
    // The first and last pixels of a panel of 392 × 96 lie outside the rounded corners, so they
    // must be cut away.
    EXPECT_FALSE(inside(0, 0));
    EXPECT_FALSE(inside(391, 95));
    EXPECT_TRUE(inside(196, 48));
    EXPECT_TRUE(inside(18, 0)) << "the straight top edge starts where the corner's arc ends";
    EXPECT_TRUE(inside(0, 48));
    // Freed only after the last call of inside(), which reads the array.
    XFree(rectangles);
}

}  // namespace
}  // namespace velora::ui
