#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <string>

#include "VeloraClient/windows/LaunchAtLoginStore.h"
#include "VeloraClient/windows/tests/SamplePanels.h"
#include "VeloraClient/windows/tests/WindowsTestSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/testing/GuiTesting.h"
#include "testsupport/TempRoot.h"

// What the windows' gui tests share: the session with sample windows, and the screen read back.
namespace velora::testing {

namespace gui = ui::testing;

struct GuiFixture {
    gui::GuiSession session;
    TempRoot root;
    UserDefaults defaults{root.path() / "defaults.plist"};
    std::shared_ptr<LaunchAtLoginStore> store = LaunchAtLoginStore::make(
        {.backend = std::make_shared<FakeLaunchAtLoginBackend>(), .defaults = &defaults, .observeActivation = false});

    std::shared_ptr<LoginPanel> login() { return sampleLoginPanel(store); }
    std::shared_ptr<SettingsPanel> settings() { return sampleSettingsPanel(store, defaults); }
};

// Waits until the window's pixels are on screen (not the black of a window not drawn yet), then
// keeps a screenshot under the name.
inline bool drawnOnScreen(gui::GuiSession& session, GtkWindow* window, const char* name) {
    return session.runUntil([&] {
        GdkPixbuf* shot = gui::screenshot(window, name);
        if (!shot) return false;
        int width = gdk_pixbuf_get_width(shot);
        int height = gdk_pixbuf_get_height(shot);
        double black = gui::darkShare(shot, {0, 0, width, height}, 24);
        g_object_unref(shot);
        return black < 0.5;
    });
}

// Runs the loop until the window has drawn itself once more.
inline bool drawnAgain(gui::GuiSession& session, GtkWindow* window) {
    bool drawn = false;
    const gulong handler =
        g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) -> gboolean {
                                   *static_cast<bool*>(flag) = true;
                                   return FALSE;
                               }),
                               &drawn);
    gtk_widget_queue_draw(GTK_WIDGET(window));
    const bool done = session.runUntil([&] { return drawn; });
    g_signal_handler_disconnect(window, handler);
    return done;
}

// The native button showing `title`, or null.
inline GtkWidget* buttonTitled(GtkWindow* window, const std::string& title) {
    for (int i = 0; GtkWidget* button = gui::findWidget(GTK_WIDGET(window), GTK_TYPE_BUTTON, i); ++i) {
        const char* label = gtk_button_get_label(GTK_BUTTON(button));
        if (label && title == label) return button;
    }
    return nullptr;
}

// Waits until at least `minimum` of the rectangle's pixels pass `test` on screen; the share last seen.
inline double shareOnScreen(gui::GuiSession& session, GtkWindow* window, const GdkRectangle& area, const char* name,
                            const gui::PixelTest& test, double minimum) {
    double share = 0;
    session.runUntil(
        [&] {
            GdkPixbuf* shot = gui::screenshot(window, name);
            if (!shot) return false;
            share = gui::pixelShare(shot, area, test);
            g_object_unref(shot);
            return share >= minimum;
        },
        std::chrono::seconds(3));
    return share;
}

// Whether the sheet shows over its parent as a sheet does: across the middle of it, its top below
// the parent's title bar and above the parent's middle, in front of it and blocking it.
inline ::testing::AssertionResult shownOver(GtkWindow* sheet, GtkWindow* parent) {
    const GdkRectangle frame = gui::frameOnScreen(sheet);
    const GdkRectangle over = gui::frameOnScreen(parent);
    const double centre = frame.x + frame.width / 2.0;
    const double parentCentre = over.x + over.width / 2.0;
    if (gtk_window_get_transient_for(sheet) != parent || !gtk_window_get_modal(sheet))
        return ::testing::AssertionFailure() << "not a modal window of its parent";
    if (centre < parentCentre - 2 || centre > parentCentre + 2 || frame.y <= over.y ||
        frame.y >= over.y + over.height / 2)
        return ::testing::AssertionFailure()
               << "sheet " << frame.width << "x" << frame.height << "+" << frame.x << "+" << frame.y << " on parent "
               << over.width << "x" << over.height << "+" << over.x << "+" << over.y;
    return ::testing::AssertionSuccess();
}

inline bool darkPixel(int red, int green, int blue) {
    return red + green + blue < 3 * 128;
}

}  // namespace velora::testing
