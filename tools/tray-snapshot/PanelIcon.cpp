/*
 * Paints one icon into a square slot, trying the item's name in its own theme directory first.
 * Only when that paints nothing are the pixmaps considered: one is chosen by height, converted to
 * cairo's pixel format and scaled to the slot. If neither way finds an image, the context is left
 * unpainted and the caller gets false.
 */
#include "tools/tray-snapshot/PanelIcon.h"

#include <gtk/gtk.h>

#include <cstddef>

namespace {

bool drawByName(cairo_t* cr, const OfferedIcon& icon, int slot, double x, double y, const PanelColours& panel) {
    if (icon.name.empty() || icon.themePath.empty()) return false;
    GtkIconTheme* theme = gtk_icon_theme_new();
    const gchar* path[] = {icon.themePath.c_str()};
    // The item's directory replaces the default search path, so the installed themes' directories
    // are not searched for the name.
    gtk_icon_theme_set_search_path(theme, path, 1);
    // The forced size makes GTK scale the image to the slot, which is why it is painted below
    // without a scale.
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, icon.name.c_str(), slot, GTK_ICON_LOOKUP_FORCE_SIZE);
    GdkPixbuf* pixbuf = nullptr;
    if (info != nullptr) {
        const GdkRGBA foreground{panel.foreground[0], panel.foreground[1], panel.foreground[2], 1};
        pixbuf = gtk_icon_info_is_symbolic(info)
                     ? gtk_icon_info_load_symbolic(info, &foreground, nullptr, nullptr, nullptr, nullptr, nullptr)
                     : gtk_icon_info_load_icon(info, nullptr);
        g_object_unref(info);
    }
    g_object_unref(theme);
    if (pixbuf == nullptr) return false;
    gdk_cairo_set_source_pixbuf(cr, pixbuf, x, y);
    cairo_paint(cr);
    g_object_unref(pixbuf);
    return true;
}

// A pixmap (A, R, G, B, straight alpha) as a cairo surface (native premultiplied ARGB).
cairo_surface_t* surfaceOf(const velora::statusitem::Pixmap& pixmap) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixmap.width, pixmap.height);
    unsigned char* target = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int row = 0; row < pixmap.height; ++row) {
        auto* pixels = reinterpret_cast<guint32*>(target + row * stride);
        for (int column = 0; column < pixmap.width; ++column) {
            const guint8* p = pixmap.argb.data() + (static_cast<std::size_t>(row) * pixmap.width + column) * 4;
            const guint32 alpha = p[0];
            // Cairo expects colours already multiplied by alpha: red 200 at alpha 128 is stored as
            // 200 * 128 / 255 = 100. Packing into a whole 32-bit value gives the native byte
            // order.
            pixels[column] =
                (alpha << 24) | ((p[1] * alpha / 255) << 16) | ((p[2] * alpha / 255) << 8) | (p[3] * alpha / 255);
        }
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

bool drawPixmap(cairo_t* cr, const OfferedIcon& icon, int slot, double x, double y) {
    const velora::statusitem::Pixmap* chosen = nullptr;
    for (const auto& pixmap : icon.pixmaps) {
        if (pixmap.width == 0 || pixmap.height == 0) continue;
        const bool fits = pixmap.height >= slot;
        // The smallest height that fills the slot wins, else the largest there is. For a slot of
        // 20 and heights 16, 22, 24, the 16 is taken first, 22 replaces it because it fits, and 24
        // is passed over. Among equal heights the first stays.
        if (chosen == nullptr || (fits && (chosen->height < slot || pixmap.height < chosen->height)) ||
            (!fits && chosen->height < pixmap.height)) {
            chosen = &pixmap;
        }
    }
    if (chosen == nullptr) return false;
    cairo_surface_t* surface = surfaceOf(*chosen);
    const double scale = static_cast<double>(slot) / chosen->height;
    cairo_save(cr);
    // The height fills the slot exactly, so only the width needs centring: a 12 by 24 pixmap in a
    // slot of 24 starts 6 to the right.
    cairo_translate(cr, x + (slot - chosen->width * scale) / 2, y);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(surface);
    return true;
}

}  // namespace

bool drawPanelIcon(cairo_t* cr, const OfferedIcon& icon, int slot, double x, double y, const PanelColours& panel) {
    return drawByName(cr, icon, slot, x, y, panel) || drawPixmap(cr, icon, slot, x, y);
}
