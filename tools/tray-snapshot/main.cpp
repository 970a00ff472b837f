// A tray host that draws what a panel would show: the first status item that registers, with its
// menu open, written as a PNG. For `scripts/run` on machines without a desktop.
//   tray-snapshot <output.png> [seconds to wait]

#include <cairo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/statusitem/testing/LargestPixmap.h"
#include "platform/statusitem/testing/SniTestHost.h"
#include "tools/tray-snapshot/MenuText.h"
#include "tools/tray-snapshot/PanelIcon.h"

namespace {

using velora::statusitem::testing::SniTestHost;

// One menu row as it will be drawn. The defaults stand for properties the item leaves out, so a
// row without "enabled" is enabled.
struct Entry {
    std::string label;
    bool enabled = true;
    bool separator = false;
    bool checked = false;
    bool submenu = false;
};

// Flattens the menu's top level into rows; deeper levels are not read, only marked. The second
// value of the layout is the root, whose third value is the array of children, each boxed in a
// variant. The layout stays the caller's, and a null one gives no rows.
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
        // A failed lookup leaves its target untouched, so only an explicit false hides a row. The
        // references are dropped here because the skip bypasses the ones at the loop's end.
        if (g_variant_lookup(properties, "visible", "b", &flag) && !flag) {
            g_variant_unref(properties);
            g_variant_unref(child);
            g_variant_unref(boxed);
            continue;
        }
        // The "&s" format lends a pointer into the properties, so the text has to be copied or
        // compared before they are released.
        if (g_variant_lookup(properties, "type", "&s", &text)) entry.separator = std::string(text) == "separator";
        if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
        if (g_variant_lookup(properties, "enabled", "b", &flag)) entry.enabled = flag;
        // Only 1 counts as checked; 0 and any other state draw no tick.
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

// A missing property or one of another type becomes an empty string, which makes the icon's lookup
// by name give way to the pixmaps.
std::string stringProperty(SniTestHost& host, const std::string& service, const char* name) {
    GVariant* value = host.property(service, name);
    if (value == nullptr) return {};
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    return text;
}

}  // namespace

// Waits for an item, reads its menu and icon, then paints panel and menu from top to bottom into
// one surface. Returns 2 for a missing argument and 1 when there is no display, no item in time or
// no file written.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: tray-snapshot <output.png> [seconds]\n", stderr);
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("tray-snapshot: no display\n", stderr);
        return 1;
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
    // Id 0 is the menu's root. It is announced before the layout is read, so that an item which
    // fills its menu on opening can do so first.
    host.aboutToShow(service, 0);
    GVariant* layout = host.layout(service);
    const std::vector<Entry> menu = entries(layout);
    OfferedIcon offered{stringProperty(host, service, "IconName"), stringProperty(host, service, "IconThemePath"), {}};
    if (GVariant* pixmaps = host.property(service, "IconPixmap")) {
        offered.pixmaps = velora::statusitem::testing::allPixmaps(pixmaps);
        g_variant_unref(pixmaps);
    }

    const double width = 520;
    const double panel = 36;
    // A slot of one of the sizes the item offers pixmaps at, as panels of this height give.
    const int slot = 24;
    const double row = 26;
    // These heights must match the steps of y in the drawing loop. Two rows and a separator give
    // 48 + 26 + 9 + 26 = 109, and a surface 117 high.
    double height = panel + 12;
    for (const Entry& entry : menu) height += entry.separator ? 9 : row;
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height + 8));
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.93, 0.93, 0.93);
    cairo_paint(cr);
    // A dark panel, its button lit while its menu is open.
    const PanelColours colours{{0.35, 0.35, 0.40}, {0.93, 0.93, 0.93}};
    cairo_set_source_rgb(cr, 0.20, 0.20, 0.22);
    cairo_rectangle(cr, 0, 0, width, panel);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, colours.background[0], colours.background[1], colours.background[2]);
    // The button leaves 6 pixels on either side of the icon: it spans 480 to 516, the icon 486 to
    // 510.
    cairo_rectangle(cr, width - slot - 16, 2, slot + 12, panel - 4);
    cairo_fill(cr);
    // The result is not needed: without an icon the lit button stays empty and the menu is still
    // drawn.
    drawPanelIcon(cr, offered, slot, width - slot - 10, (panel - slot) / 2, colours);

    const MenuText text;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 8, panel + 4, width - 16, height - panel);
    cairo_fill(cr);
    double y = panel + 8;
    for (const Entry& entry : menu) {
        if (entry.separator) {
            cairo_set_source_rgb(cr, 0.82, 0.82, 0.82);
            // The line is one pixel high with 4 above and 4 below, filling the separator's 9.
            cairo_rectangle(cr, 16, y + 4, width - 32, 1);
            cairo_fill(cr);
            y += 9;
            continue;
        }
        const double grey = entry.enabled ? 0.08 : 0.60;
        // Tick, label and arrow share a baseline 18 below the row's top, and the label starts at
        // 38 even without a tick, so labels line up.
        if (entry.checked) text.draw(cr, 18, y + 18, "✓", grey);
        text.draw(cr, 38, y + 18, entry.label, grey);
        if (entry.submenu) text.draw(cr, width - 34, y + 18, "▸", grey);
        y += row;
    }
    cairo_destroy(cr);
    // Cairo keeps a surface's error and ignores drawing on it, so this status also reports a
    // surface that could not be created.
    const cairo_status_t written = cairo_surface_write_to_png(surface, argv[1]);
    cairo_surface_destroy(surface);
    if (layout != nullptr) g_variant_unref(layout);
    if (written != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "tray-snapshot: cannot write %s\n", argv[1]);
        return 1;
    }
    // The path goes to standard output only on success; messages about failures go to standard
    // error.
    std::printf("%s\n", argv[1]);
    return 0;
}
