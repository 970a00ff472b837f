/*
 * Copies the pixmaps of an icon property out of their GVariant and picks the widest; largestPixmap
 * works on allPixmaps' result, so malformed entries are gone before it compares.
 */
#include "platform/statusitem/testing/LargestPixmap.h"

namespace velora::statusitem::testing {

std::vector<Pixmap> allPixmaps(GVariant* pixmaps) {
    std::vector<Pixmap> all;
    if (pixmaps == nullptr) return all;
    // Either branch yields a reference of our own, so the one unref below fits both.
    GVariant* list =
        g_variant_is_of_type(pixmaps, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(pixmaps) : g_variant_ref(pixmaps);
    for (gsize index = 0; index < g_variant_n_children(list); ++index) {
        gint32 width = 0;
        gint32 height = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(list, index, "(ii@ay)", &width, &height, &bytes);
        gsize length = 0;
        const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &length, 1));
        // A 22 by 22 pixmap needs 1936 bytes; with fewer it is skipped, and bytes beyond that are
        // not copied.
        if (width > 0 && height > 0 && length >= static_cast<gsize>(width) * height * 4) {
            all.push_back({width, height, {data, data + static_cast<gsize>(width) * height * 4}});
        }
        g_variant_unref(bytes);
    }
    g_variant_unref(list);
    return all;
}

Pixmap largestPixmap(GVariant* pixmaps) {
    Pixmap best;
    for (Pixmap& pixmap : allPixmaps(pixmaps)) {
        // Of equal widths the first sent wins.
        if (pixmap.width > best.width) best = std::move(pixmap);
    }
    return best;
}

}  // namespace velora::statusitem::testing
