#pragma once

#include <gtk/gtk.h>

#include <string>

#include "platform/ui/DrawingView.h"
#include "platform/ui/Style.h"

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
// The classes the colour roles and compact buttons use, on the screen's style (once).
void installThemeClasses();
// A rectangle from (0, 0) with its corners rounded (a radius of 0: square corners).
void roundedRectangle(cairo_t* cr, double width, double height, double radius);

}  // namespace velora::ui::gtk
