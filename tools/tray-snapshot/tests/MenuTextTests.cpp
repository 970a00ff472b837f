// The menu's text in the picture scripts/run writes: the desktop's font, with a face for every
// character, and the ellipsis as the Latin faces draw it, one glyph on the baseline (a Chinese
// face's is three dots in the middle of the line).
#include "tools/tray-snapshot/MenuText.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <utility>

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

// The rows a text drawn in black on white inks, top and bottom (-1, -1 when none).
std::pair<int, int> inkedRows(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::pair<int, int> rows{-1, -1};
    for (int y = 0; y < cairo_image_surface_get_height(surface); ++y) {
        for (int x = 0; x < cairo_image_surface_get_width(surface); ++x) {
            if ((*reinterpret_cast<const guint32*>(data + y * stride + x * 4) & 0xff) > 128) continue;
            if (rows.first < 0) rows.first = y;
            rows.second = y;
        }
    }
    return rows;
}

// Capitals drawn with their baseline where asked, in the size the desktop's font setting names.
TEST(MenuText, TextStandsOnItsBaselineInTheSizeTheDesktopSets) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkSettings* settings = gtk_settings_get_default();
    gchar* before = nullptr;
    g_object_get(settings, "gtk-font-name", &before, nullptr);
    constexpr int baseline = 60;
    int heights[2] = {};
    const char* fonts[] = {"Sans 8", "Sans 20"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(fonts[i]);
        g_object_set(settings, "gtk-font-name", fonts[i], nullptr);
        const MenuText text;
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 160, 90);
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        text.draw(cr, 10, baseline, "HEH", 0);
        cairo_destroy(cr);
        const auto [top, bottom] = inkedRows(surface);
        cairo_surface_destroy(surface);
        ASSERT_GE(top, 0) << "nothing drawn";
        EXPECT_NEAR(bottom, baseline - 1, 1) << "the capitals' bottom on the baseline";
        heights[i] = bottom - top + 1;
    }
    g_object_set(settings, "gtk-font-name", before, nullptr);
    g_free(before);
    // 20 points against 8: two and a half times as tall, give or take a pixel of each.
    EXPECT_NEAR(double(heights[1]) / heights[0], 2.5, 0.5) << heights[0] << " px, " << heights[1] << " px";
}

}  // namespace
