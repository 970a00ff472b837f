/*
 * Reads a tray item's menu from its dbusmenu GetLayout reply into plain structs and prints them as
 * text lines for tests. exportedMenu gets the reply through the host and gives the layout to
 * parse, which calls itself for each child; of the root only the children are returned. describe
 * covers one level and does not descend.
 */
#include "platform/statusitem/testing/ExportedItem.h"

#include <gio/gio.h>

namespace velora::statusitem::testing {
namespace {

// A property the exporter leaves out keeps the struct's default, so an item without "enabled"
// counts as enabled. The "&s" texts belong to the properties and are copied before those are
// released.
ExportedItem parse(GVariant* node) {
    ExportedItem item;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &item.id, &properties, &children);
    const gchar* text = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &text)) item.label = text;
    if (g_variant_lookup(properties, "type", "&s", &text)) item.separator = std::string(text) == "separator";
    if (g_variant_lookup(properties, "toggle-type", "&s", &text)) item.toggleType = text;
    gboolean flag = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &flag)) item.enabled = flag;
    if (g_variant_lookup(properties, "visible", "b", &flag)) item.visible = flag;
    gint32 toggle = 0;
    if (g_variant_lookup(properties, "toggle-state", "i", &toggle)) item.toggle = toggle;
    if (GVariant* shortcut = g_variant_lookup_value(properties, "shortcut", G_VARIANT_TYPE("aas"))) {
        // One key press after another, as Qt's reader joins them ("Control+x, Control+s").
        for (gsize i = 0; i < g_variant_n_children(shortcut); ++i) {
            if (i > 0) item.shortcut += ", ";
            GVariant* keys = g_variant_get_child_value(shortcut, i);
            gsize count = 0;
            const gchar** parts = g_variant_get_strv(keys, &count);
            for (gsize k = 0; k < count; ++k) item.shortcut += (k ? "+" : "") + std::string(parts[k]);
            // Frees the array alone: its strings belong to `keys`.
            g_free(parts);
            g_variant_unref(keys);
        }
        g_variant_unref(shortcut);
    }
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Each child lies boxed in a variant of its own ("av").
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        item.children.push_back(parse(child));
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return item;
}

}  // namespace

std::vector<std::string> describe(const std::vector<ExportedItem>& items) {
    std::vector<std::string> result;
    for (const auto& item : items) {
        std::string text = item.separator ? "---" : item.label;
        // Marks go in front, so the last one added stands leftmost: a hidden, disabled, checked
        // "Wrap" gives "✓ (off) (hidden) Wrap".
        if (!item.visible) text = "(hidden) " + text;
        if (!item.enabled && !item.separator) text = "(off) " + text;
        if (item.toggle == 1) text = "✓ " + text;
        result.push_back(text);
    }
    return result;
}

std::vector<ExportedItem> exportedMenu(SniTestHost& host, const std::string& service) {
    GVariant* reply = host.layout(service);
    if (reply == nullptr) return {};
    // Child 0 is the layout's revision number.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    ExportedItem root = parse(layout);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return root.children;
}

}  // namespace velora::statusitem::testing
