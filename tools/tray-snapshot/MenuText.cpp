/*
 * Reads GTK's font setting once, at construction, and uses it for every string laid out or painted
 * afterwards, so a later change to the setting reaches only objects made after it.
 */
#include "tools/tray-snapshot/MenuText.h"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

MenuText::MenuText() : context_(gdk_pango_context_get()) {
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
    font_ = pango_font_description_from_string(name != nullptr ? name : "Sans 10");
    g_free(name);
}

MenuText::~MenuText() {
    pango_font_description_free(font_);
    g_object_unref(context_);
}

PangoLayout* MenuText::layout(const std::string& text) const {
    PangoLayout* laidOut = pango_layout_new(context_);
    pango_layout_set_font_description(laidOut, font_);
    pango_layout_set_text(laidOut, text.c_str(), -1);
    return laidOut;
}

void MenuText::draw(cairo_t* cr, double x, double baseline, const std::string& text, double grey) const {
    PangoLayout* laidOut = layout(text);
    cairo_set_source_rgb(cr, grey, grey, grey);
    // Cairo shows a layout from its top left corner, so the top is raised by the baseline's depth,
    // converted from Pango units: baseline 18 less 14336 / 1024 gives 4.
    cairo_move_to(cr, x, baseline - pango_layout_get_baseline(laidOut) / double(PANGO_SCALE));
    pango_cairo_show_layout(cr, laidOut);
    g_object_unref(laidOut);
}
