// A tray host that draws what a panel would show: the first status item that registers, with its
// menu open, written as a PNG. For `scripts/run` on machines without a desktop.
//   tray-snapshot <output.png> [seconds to wait]

#include <cairo.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/statusitem/testing/LargestPixmap.h"
#include "platform/statusitem/testing/SniTestHost.h"

namespace {

using velora::statusitem::testing::SniTestHost;

struct Entry {
    std::string label;
    bool enabled = true;
    bool separator = false;
    bool checked = false;
    bool submenu = false;
};

std::vector<Entry> entries(GVariant* layout) {
    std::vector<Entry> result;
    if (layout == nullptr) return result;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize index = 0; index < g_variant_n_children(children); ++index) {
        GVariant* boxed = g_variant_get_child_value(children, index);
        GVariant* child = g_variant_get_variant(boxed);
        GVariant* properties = g_variant_get_child_value(child, 1);
        Entry entry;
        gboolean flag = TRUE;
        const gchar* text = nullptr;
        gint state = 0;
        if (g_variant_lookup(properties, "visible", "b", &flag) && !flag) {
            g_variant_unref(properties);
            g_variant_unref(child);
            g_variant_unref(boxed);
            continue;
        }
        if (g_variant_lookup(properties, "type", "&s", &text)) entry.separator = std::string(text) == "separator";
        if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
        if (g_variant_lookup(properties, "enabled", "b", &flag)) entry.enabled = flag;
        if (g_variant_lookup(properties, "toggle-state", "i", &state)) entry.checked = state == 1;
        if (g_variant_lookup(properties, "children-display", "&s", &text)) entry.submenu = true;
        result.push_back(entry);
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    return result;
}

// The largest pixmap of the item's icon as a cairo surface (ARGB in network order becomes native
// premultiplied ARGB).
cairo_surface_t* icon(GVariant* pixmaps) {
    const velora::statusitem::Pixmap largest = velora::statusitem::testing::largestPixmap(pixmaps);
    if (largest.width == 0) return nullptr;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, largest.width, largest.height);
    unsigned char* target = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < largest.height; ++y) {
        auto* row = reinterpret_cast<guint32*>(target + y * stride);
        for (int x = 0; x < largest.width; ++x) {
            const guint8* pixel = largest.argb.data() + (static_cast<std::size_t>(y) * largest.width + x) * 4;
            const guint32 alpha = pixel[0];
            row[x] = (alpha << 24) | ((pixel[1] * alpha / 255) << 16) | ((pixel[2] * alpha / 255) << 8) |
                     (pixel[3] * alpha / 255);
        }
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

void text(cairo_t* cr, double x, double y, const std::string& label, double grey,
          const char* face = "WenQuanYi Zen Hei") {
    cairo_select_font_face(cr, face, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_source_rgb(cr, grey, grey, grey);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, label.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: tray-snapshot <output.png> [seconds]\n", stderr);
        return 2;
    }
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    SniTestHost host;
    if (!SniTestHost::runUntil([&] { return !host.registeredItems().empty(); }, std::chrono::seconds(seconds))) {
        std::fputs("tray-snapshot: no status item registered\n", stderr);
        return 1;
    }
    const std::string service = host.registeredItems().front();
    // Give the item a moment to settle its first icon and menu, as a panel paints after a frame.
    SniTestHost::runUntil([] { return false; }, std::chrono::milliseconds(1500));
    host.aboutToShow(service, 0);
    GVariant* layout = host.layout(service);
    const std::vector<Entry> menu = entries(layout);
    GVariant* pixmaps = host.property(service, "IconPixmap");
    cairo_surface_t* glyph = icon(pixmaps);

    const double width = 520;
    const double panel = 36;
    const double row = 26;
    double height = panel + 12;
    for (const Entry& entry : menu) height += entry.separator ? 9 : row;
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height + 8));
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.93, 0.93, 0.93);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.20, 0.20, 0.22);
    cairo_rectangle(cr, 0, 0, width, panel);
    cairo_fill(cr);
    if (glyph != nullptr) {
        const double scale = (panel - 8) / cairo_image_surface_get_height(glyph);
        const double iconWidth = cairo_image_surface_get_width(glyph) * scale;
        cairo_set_source_rgb(cr, 0.35, 0.35, 0.40);
        cairo_rectangle(cr, width - iconWidth - 16, 2, iconWidth + 12, panel - 4);
        cairo_fill(cr);
        cairo_save(cr);
        cairo_translate(cr, width - iconWidth - 10, 4);
        cairo_scale(cr, scale, scale);
        // A template glyph is black ink: the panel shows it light on its dark strip.
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_mask_surface(cr, glyph, 0, 0);
        cairo_restore(cr);
    }
    cairo_select_font_face(cr, "WenQuanYi Zen Hei", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 14);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 8, panel + 4, width - 16, height - panel);
    cairo_fill(cr);
    double y = panel + 8;
    for (const Entry& entry : menu) {
        if (entry.separator) {
            cairo_set_source_rgb(cr, 0.82, 0.82, 0.82);
            cairo_rectangle(cr, 16, y + 4, width - 32, 1);
            cairo_fill(cr);
            y += 9;
            continue;
        }
        const double grey = entry.enabled ? 0.08 : 0.60;
        if (entry.checked) text(cr, 18, y + 18, "✓", grey, "DejaVu Sans");
        text(cr, 38, y + 18, entry.label, grey);
        if (entry.submenu) text(cr, width - 34, y + 18, "▸", grey, "DejaVu Sans");
        y += row;
    }
    cairo_destroy(cr);
    const cairo_status_t written = cairo_surface_write_to_png(surface, argv[1]);
    cairo_surface_destroy(surface);
    if (glyph != nullptr) cairo_surface_destroy(glyph);
    if (pixmaps != nullptr) g_variant_unref(pixmaps);
    if (layout != nullptr) g_variant_unref(layout);
    if (written != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "tray-snapshot: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s\n", argv[1]);
    return 0;
}
