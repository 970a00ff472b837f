/*
 * Lets tests drive the real user interface: run the event loop, fake X input, find GTK widgets and
 * measure the pixels of screenshots. The input functions hand their events to the X server and
 * return. The program handles them when the loop next runs, so a test calls runUntil or settle
 * before it looks at the result.
 */
#include "platform/ui/testing/GuiTesting.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "platform/ui/Application.h"

namespace velora::ui::testing {

GuiSession::GuiSession() {
    Application& app = Application::shared();
    app.setExecutor(executor_);
    app.setToolkitModule(VELORA_UI_GTK_MODULE);
}

GuiSession::~GuiSession() {
    // Windows still open are torn down on the loop before the executor goes.
    settle();
}

// The condition is tested before the clock, so one that already holds succeeds even with no time
// left. The loop pauses for 5 ms when iterate returns false; a callback that runs long can overrun
// the timeout.
bool GuiSession::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!executor_.iterate(false)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs for the full 300 ms even when idle, since events from the X server can arrive after a quiet
// spell.
void GuiSession::settle() {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
        if (!executor_.iterate(false)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Gives the seconds from calling show() to the first draw seen, or -1 if no visible window has the
// title. When the wait times out, the time waited is returned instead.
double GuiSession::secondsUntilDrawn(const Window& window, const std::function<void()>& show) {
    const auto start = std::chrono::steady_clock::now();
    show();
    GtkWindow* native = nativeWindow(window);
    if (!native) return -1;
    bool drawn = false;
    // Connected after the default handler, so the flag is set once the window's contents have been
    // drawn.
    const gulong handler =
        g_signal_connect_after(native, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) -> gboolean {
                                   *static_cast<bool*>(flag) = true;
                                   return FALSE;
                               }),
                               &drawn);
    runUntil([&] { return drawn; });
    g_signal_handler_disconnect(native, handler);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

ReservedWorkArea::ReservedWorkArea(GdkRectangle workArea) : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    ::Window root = DefaultRootWindow(display_);
    // GDK takes the work area for the primary monitor only.
    if (XRRScreenResources* resources = XRRGetScreenResources(display_, root)) {
        if (resources->noutput > 0) XRRSetOutputPrimary(display_, root, resources->outputs[0]);
        XRRFreeScreenResources(resources);
    }
    auto atom = [this](const char* name) { return XInternAtom(display_, name, False); };
    // The root window stands in for the window manager's check window, which names itself.
    long check = static_cast<long>(root);
    // Xlib reads format 32 data as an array of long, even where long has 64 bits, so these values
    // are not declared as int.
    XChangeProperty(display_, root, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check), 1);
    long supported[] = {static_cast<long>(atom("_NET_WORKAREA")), static_cast<long>(atom("_NET_CURRENT_DESKTOP"))};
    XChangeProperty(display_, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(supported), 2);
    long desktop = 0;
    XChangeProperty(display_, root, atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&desktop), 1);
    // The property holds four numbers for each desktop; these are for desktop 0, named current
    // above.
    long area[] = {workArea.x, workArea.y, workArea.width, workArea.height};
    XChangeProperty(display_, root, atom("_NET_WORKAREA"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(area), 4);
    // GDK reads through another connection, so the server must have the properties before this
    // returns.
    XSync(display_, False);
}

// Deletes the properties without bringing back earlier values, so a display with a running window
// manager would lose its own.
ReservedWorkArea::~ReservedWorkArea() {
    if (!display_) return;
    ::Window root = DefaultRootWindow(display_);
    for (const char* name : {"_NET_WORKAREA", "_NET_CURRENT_DESKTOP", "_NET_SUPPORTED", "_NET_SUPPORTING_WM_CHECK"})
        XDeleteProperty(display_, root, XInternAtom(display_, name, False));
    XCloseDisplay(display_);
}

// If several visible windows share the title, the last in GTK's list wins, so tests need distinct
// titles.
GtkWindow* nativeWindow(const Window& window) {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* link = all; link; link = link->next) {
        GtkWindow* candidate = GTK_WINDOW(link->data);
        const char* title = gtk_window_get_title(candidate);
        if (title && window.title() == title && gtk_widget_get_visible(GTK_WIDGET(candidate))) found = candidate;
    }
    g_list_free(all);
    return found;
}

namespace {
// Goes depth first with a widget before its children; types derived from the one asked for match
// too.
void collect(GtkWidget* widget, GType type, std::vector<GtkWidget*>& found) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) found.push_back(widget);
    if (!GTK_IS_CONTAINER(widget)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* link = children; link; link = link->next) collect(GTK_WIDGET(link->data), type, found);
    g_list_free(children);
}
}  // namespace

// The index counts from 0 in that order, root included, and must not be negative; past the end the
// result is null.
GtkWidget* findWidget(GtkWidget* root, GType type, int index) {
    std::vector<GtkWidget*> found;
    collect(root, type, found);
    return index < static_cast<int>(found.size()) ? found[index] : nullptr;
}

namespace {
// XTest input to whatever has the X focus: the window presented last (no window manager needed).
void fakeKey(guint keyval, bool shift) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    KeyCode shiftCode = XKeysymToKeycode(display, XK_Shift_L);
    KeyCode code = XKeysymToKeycode(display, keyval);
    if (shift) XTestFakeKeyEvent(display, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display, shiftCode, False, CurrentTime);
    XSync(display, False);
}
}  // namespace

void pressKey(GtkWindow*, guint keyval) {
    fakeKey(keyval, false);
}

void typeText(GtkWindow*, std::string_view ascii) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    for (char c : ascii) {
        guint keyval = gdk_unicode_to_keyval(static_cast<unsigned char>(c));
        // For A the key's unshifted symbol is a, which differs, so Shift is needed; for a they are
        // equal.
        KeyCode code = XKeysymToKeycode(display, keyval);
        // A character on the shifted level of its key.
        bool shift = code != 0 && XkbKeycodeToKeysym(display, code, 0, 0) != keyval;
        fakeKey(keyval, shift);
    }
}

// The allocation is relative to the GdkWindow the widget is drawn in. At (10, 20) with 100 x 30 in
// a window at (200, 100), the click lands on (260, 135).
void clickWidget(GtkWidget* widget) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    GdkWindow* native = gtk_widget_get_window(widget);
    int x = allocation.x + allocation.width / 2;
    int y = allocation.y + allocation.height / 2;
    int originX = 0;
    int originY = 0;
    gdk_window_get_origin(native, &originX, &originY);
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    // Button events carry no position and go where the pointer is, so the move comes first; -1
    // means the pointer's current screen.
    XTestFakeMotionEvent(display, -1, originX + x, originY + y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

void scrollWheel(GtkWidget* widget, bool down) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    int originX = 0;
    int originY = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &originX, &originY);
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XTestFakeMotionEvent(display, -1, originX + allocation.x + allocation.width / 2,
                         originY + allocation.y + allocation.height / 2, CurrentTime);
    const unsigned button = down ? 5 : 4;
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
    XSync(display, False);
}

namespace {
// The caller owns the returned image, which can be null. Saving is a side effect for when
// VELORA_GUI_SHOTS names a folder, and a failed write is ignored.
GdkPixbuf* keptShot(GdkWindow* native, std::string_view name) {
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(native, 0, 0, gdk_window_get_width(native), gdk_window_get_height(native));
    if (const char* folder = std::getenv("VELORA_GUI_SHOTS"); folder && shot) {
        std::string path = std::string(folder) + "/" + std::string(name) + ".png";
        gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    }
    return shot;
}
}  // namespace

GdkPixbuf* screenshotOfScreen(std::string_view name) {
    return keptShot(gdk_get_default_root_window(), name);
}

GdkRectangle frameOnScreen(GtkWindow* window) {
    GdkRectangle frame{};
    if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_get_frame_extents(native, &frame);
    return frame;
}

GdkPixbuf* screenshot(GtkWindow* window, std::string_view name) {
    return keptShot(gtk_widget_get_window(GTK_WIDGET(window)), name);
}

// GDK counts y downwards, so the sum is the monitor's bottom edge: 768 for one at y 0 with a
// height of 768. The first monitor serves when none is primary; with none at all the result is 0.
double primaryScreenTopForTests() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle geometry{};
    if (monitor) gdk_monitor_get_geometry(monitor, &geometry);
    return geometry.y + geometry.height;
}

// Pixels outside the shot are not counted: an area from x -5 with width 20 covers columns 0 to 14.
// With nothing left to count the share is 0.
double pixelShare(GdkPixbuf* shot, const GdkRectangle& area, const PixelTest& test) {
    int channels = gdk_pixbuf_get_n_channels(shot);
    int stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    int matching = 0;
    int total = 0;
    for (int y = std::max(area.y, 0); y < area.y + area.height && y < gdk_pixbuf_get_height(shot); ++y) {
        for (int x = std::max(area.x, 0); x < area.x + area.width && x < gdk_pixbuf_get_width(shot); ++x) {
            // Rows can end in padding, so a row's start comes from the stride and not from width
            // times channels.
            const guchar* p = pixels + y * stride + x * channels;
            if (test(p[0], p[1], p[2])) ++matching;
            ++total;
        }
    }
    return total ? double(matching) / total : 0;
}

// The mean is a whole number and the test strict: 100, 100 and 101 average 100, which a threshold
// of 100 does not count as dark.
double darkShare(GdkPixbuf* shot, const GdkRectangle& area, int threshold) {
    return pixelShare(shot, area,
                      [threshold](int red, int green, int blue) { return (red + green + blue) / 3 < threshold; });
}

GdkRectangle areaInWindow(GtkWindow* window, GtkWidget* widget, int inset) {
    GtkAllocation area;
    gtk_widget_get_allocation(widget, &area);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, GTK_WIDGET(window), 0, 0, &x, &y);
    return {x + inset, y + inset, area.width - 2 * inset, area.height - 2 * inset};
}

double darkShareOfWidget(GtkWindow* window, GtkWidget* widget, std::string_view name, int inset, int threshold) {
    GdkPixbuf* shot = screenshot(window, name);
    // A failed screenshot gives 0, the same as an area with no dark pixel.
    if (!shot) return 0;
    const double dark = darkShare(shot, areaInWindow(window, widget, inset), threshold);
    g_object_unref(shot);
    return dark;
}

}  // namespace velora::ui::testing
