#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "platform/ui/DrawingView.h"
#include "platform/ui/Style.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowPeer.h"

namespace velora::ui::gtk {

// The Pango description of a model font: sizes in pixels on the theme's family.
PangoFontDescription* fontDescription(const Font& font);
// A widget's font and colour role as CSS of its own.
void applyFont(GtkWidget* widget, const Font& font);
void applyColor(GtkWidget* widget, const Color& color);
// A colour role from the widget's theme (the headless palette where the theme lacks the name).
Rgba themeColor(GtkWidget* widget, const Color& color);
// CSS of the widget's own, replacing what an earlier call set.
void applyCss(GtkWidget* widget, const std::string& css);

// The native widget of a realised view.
GtkWidget* widgetOf(const View& view);

// Makes the native window of `window` with widgets for its whole content.
std::unique_ptr<WindowPeer> makeWindowPeer(Window& window);

// Shows the window, raises it and gives it the keyboard, past focus-stealing prevention.
void presentWithServerTime(GtkWindow* window);

// Global y of the model (up from the main screen's bottom) from GDK's (down from the top).
double primaryScreenTop();

}  // namespace velora::ui::gtk
