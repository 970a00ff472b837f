#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowPeer.h"

namespace velora::ui::gtk {

// The native widget of a realised view.
GtkWidget* widgetOf(const View& view);

// Makes the native window of `window` with widgets for its whole content.
std::unique_ptr<WindowPeer> makeWindowPeer(Window& window);

// Shows the window, raises it and gives it the keyboard, past focus-stealing prevention.
void presentWithServerTime(GtkWindow* window);

// Global y of the model (up from the main screen's bottom) from GDK's (down from the top).
double primaryScreenTop();

}  // namespace velora::ui::gtk
