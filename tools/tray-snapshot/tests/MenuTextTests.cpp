// The menu's text in the picture scripts/run writes: the desktop's font, with a face for every
// character, and the ellipsis as the Latin faces draw it, one glyph on the baseline (a Chinese
// face's is three dots in the middle of the line).
#include "tools/tray-snapshot/MenuText.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

namespace {

// The ink of the layout's last character, and the glyphs drawing it.
struct LastCluster {
    PangoRectangle ink{};
    int glyphs = 0;
};

LastCluster lastCluster(PangoLayout* layout) {
    LastCluster last;
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
        PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
        if (run == nullptr) continue;
        pango_layout_iter_get_cluster_extents(iter, &last.ink, nullptr);
        // Glyphs of one cluster share its first character's index.
        const int start = pango_layout_iter_get_index(iter);
        last.glyphs = 0;
        for (int glyph = 0; glyph < run->glyphs->num_glyphs; ++glyph)
            if (run->item->offset + run->glyphs->log_clusters[glyph] == start) ++last.glyphs;
    } while (pango_layout_iter_next_cluster(iter));
    pango_layout_iter_free(iter);
    return last;
}

TEST(MenuText, EveryCharacterHasAFaceAndTheEllipsisSitsOnTheBaselineAsOneGlyph) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    const MenuText text;
    for (const char* label : {"Sign In…", "Settings…", "登录…", "设置…", "…"}) {
        SCOPED_TRACE(label);
        PangoLayout* layout = text.layout(label);
        EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout), 0);
        const LastCluster ellipsis = lastCluster(layout);
        const int baseline = pango_layout_get_baseline(layout);
        EXPECT_EQ(ellipsis.glyphs, 1);
        EXPECT_GT(ellipsis.ink.height, 0);
        // Within a pixel of the baseline.
        EXPECT_LE(std::abs(ellipsis.ink.y + ellipsis.ink.height - baseline), PANGO_SCALE)
            << "bottom " << ellipsis.ink.y + ellipsis.ink.height << ", baseline " << baseline;
        g_object_unref(layout);
    }
}

}  // namespace
