#pragma once

#include <cairo.h>
#include <pango/pango.h>

#include <string>

// Text as GTK draws a menu's: in the desktop's font (GTK's setting, fontconfig's choice of face, and
// other faces for what it lacks, such as Chinese). Needs GTK started.
class MenuText {
public:
    MenuText();
    ~MenuText();
    MenuText(const MenuText&) = delete;
    MenuText& operator=(const MenuText&) = delete;

    // The text laid out in that font (a new reference).
    PangoLayout* layout(const std::string& text) const;
    // Draws it in that grey with its baseline at y.
    void draw(cairo_t* cr, double x, double baseline, const std::string& text, double grey) const;

private:
    PangoContext* context_;
    PangoFontDescription* font_;
};
