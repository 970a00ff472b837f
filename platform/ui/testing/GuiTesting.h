#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/ui/Window.h"
#include "platform/ui/testing/GeometryPrinting.h"
#include "runtime/GLibExecutor.h"

struct _XDisplay;  // Xlib's display connection

// For `gui` tests: the shared application on the GTK module and the default GLib context, and the
// user's hands as X input events (XTest), under scripts/gui-run.
namespace velora::ui::testing {

class GuiSession {
public:
    GuiSession();
    ~GuiSession();
    GuiSession(const GuiSession&) = delete;
    GuiSession& operator=(const GuiSession&) = delete;

    GLibExecutor& executor() { return executor_; }
    // Runs the loop until `done` holds or `timeout` passes; returns whether it held. A loaded X
    // server can take seconds to map and focus a window; only a failing test waits the bound out.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Runs the loop for a moment without waiting for anything (lets a frame be drawn).
    void settle();
    // Runs `show`, then the loop until GTK has drawn `window` once; the seconds that took, or -1
    // when the window has no native window.
    double secondsUntilDrawn(const Window& window, const std::function<void()>& show);

private:
    GLibExecutor executor_;
};

// A panel's reservation at the edge of the screen, announced as a window manager does
// (_NET_WORKAREA on the root window, the first output made the primary one): GDK's work area of
// the primary monitor is `workArea` (GDK coordinates) while this lives. Made before the window is
// shown; keeps its own display connection, so the X server never resets under it.
class ReservedWorkArea {
public:
    explicit ReservedWorkArea(GdkRectangle workArea);
    ~ReservedWorkArea();
    ReservedWorkArea(const ReservedWorkArea&) = delete;
    ReservedWorkArea& operator=(const ReservedWorkArea&) = delete;

private:
    ::_XDisplay* display_;
};

// The native window showing `window` (after it was shown), or null.
GtkWindow* nativeWindow(const Window& window);
// The `index`th widget of `type` below `root` in depth-first order, or null.
GtkWidget* findWidget(GtkWidget* root, GType type, int index = 0);
// Key presses through XTest into the window (the pointer is moved into it first).
void typeText(GtkWindow* window, std::string_view ascii);
void pressKey(GtkWindow* window, guint keyval);
// A left click at a widget's centre.
void clickWidget(GtkWidget* widget);
// One notch of the mouse wheel (down, or up) with the pointer at the widget's centre.
void scrollWheel(GtkWidget* widget, bool down = true);
// The window's pixels as the X server shows them; saved as PNG under $VELORA_GUI_SHOTS when set.
GdkPixbuf* screenshot(GtkWindow* window, std::string_view name);
// The whole screen's pixels; saved as PNG under $VELORA_GUI_SHOTS when set.
GdkPixbuf* screenshotOfScreen(std::string_view name);
// The window's outer rectangle on the screen (GDK coordinates), its decorations included.
GdkRectangle frameOnScreen(GtkWindow* window);
// GDK's y of the main screen's bottom edge (the model's y = this − GDK's y).
double primaryScreenTopForTests();
// The share of pixels in the rectangle (window coordinates) that pass the test (channels 0..255).
using PixelTest = std::function<bool(int red, int green, int blue)>;
double pixelShare(GdkPixbuf* shot, const GdkRectangle& area, const PixelTest& test);
// The share of pixels in the rectangle darker than `threshold` (0..255).
double darkShare(GdkPixbuf* shot, const GdkRectangle& area, int threshold = 128);
// A widget's rectangle in its window's coordinates, less `inset` on every side.
GdkRectangle areaInWindow(GtkWindow* window, GtkWidget* widget, int inset = 0);
// The same for a widget of the window on screen, less `inset` on every side; a screenshot is kept
// under the name. 0 when there is none yet.
double darkShareOfWidget(GtkWindow* window, GtkWidget* widget, std::string_view name, int inset = 40,
                         int threshold = 40);

}  // namespace velora::ui::testing
