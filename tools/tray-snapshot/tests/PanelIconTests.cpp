// The status icon in the picture scripts/run writes, as panels draw what the item exports: by name
// when it offers one, a symbolic icon filled with the panel's foreground and any other in its own
// colours; else its pixmap of the slot's size, or the nearest larger, in its own colours.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <memory>
#include <string>

#include "platform/statusitem/SniStatusBar.h"
#include "platform/statusitem/testing/LargestPixmap.h"
#include "platform/statusitem/testing/SniTestHost.h"
#include "tools/tray-snapshot/PanelIcon.h"

namespace {

using velora::statusitem::testing::SniTestHost;
namespace statusitem = velora::statusitem;

std::string stringProperty(SniTestHost& host, const std::string& service, const char* name) {
    GVariant* value = host.property(service, name);
    if (value == nullptr) return {};
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
}

// A square filling most of the icon, in that colour.
std::shared_ptr<const statusitem::Image> square(statusitem::Rgba colour, bool isTemplate) {
    statusitem::DrawCommand fill{.kind = statusitem::DrawCommand::Kind::fill,
                                 .points = {{2, 2}, {16, 2}, {16, 16}, {2, 16}},
                                 .closed = true,
                                 .color = colour};
    return std::make_shared<const statusitem::Image>(
        statusitem::Image{.width = 18, .height = 18, .commands = {fill}, .isTemplate = isTemplate});
}

TEST(PanelIcon, TheIconIsDrawnAsAPanelDrawsWhatTheItemExports) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    SniTestHost host;
    auto bar = statusitem::makeSniStatusBar();
    auto item = bar->createItem(-1);
    ASSERT_TRUE(SniTestHost::runUntil([&] { return host.registeredItems().size() == 1; }));
    const std::string service = host.registeredItems().front();
    // A panel in colours no icon here has: what shows its foreground was coloured by the panel.
    const PanelColours panel{{0.30, 0.25, 0.20}, {0.20, 0.60, 0.90}};
    const statusitem::Rgba red{0.80, 0.10, 0.10};
    const statusitem::Rgba black{0, 0, 0};
    struct Row {
        const char* name;
        bool isTemplate;
        statusitem::Rgba ink;
        bool byName;
        int slot;
        statusitem::Rgba shown;
    };
    const Row rows[] = {
        {"a template glyph by name",
         true,
         black,
         true,
         24,
         {panel.foreground[0], panel.foreground[1], panel.foreground[2]}},
        {"a coloured glyph by name", false, red, true, 24, red},
        {"a template glyph's pixmap", true, black, false, 24, black},
        {"a pixmap scaled down to a slot between sizes", false, red, false, 20, red},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        item->button()->setImage(square(row.ink, row.isTemplate));
        OfferedIcon offered;
        if (row.byName) {
            offered.name = stringProperty(host, service, "IconName");
            offered.themePath = stringProperty(host, service, "IconThemePath");
            ASSERT_FALSE(offered.name.empty());
        }
        GVariant* pixmaps = host.property(service, "IconPixmap");
        ASSERT_NE(pixmaps, nullptr);
        offered.pixmaps = statusitem::testing::allPixmaps(pixmaps);
        g_variant_unref(pixmaps);

        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 32, 32);
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, panel.background[0], panel.background[1], panel.background[2]);
        cairo_paint(cr);
        EXPECT_TRUE(drawPanelIcon(cr, offered, row.slot, 4, 4, panel));
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        // The square's middle, in the slot's middle.
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const auto pixel = *reinterpret_cast<const guint32*>(
            data + (4 + row.slot / 2) * cairo_image_surface_get_stride(surface) + (4 + row.slot / 2) * 4);
        cairo_surface_destroy(surface);
        const double shown[] = {((pixel >> 16) & 0xff) / 255.0, ((pixel >> 8) & 0xff) / 255.0, (pixel & 0xff) / 255.0};
        const double wanted[] = {row.shown.r, row.shown.g, row.shown.b};
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_NEAR(shown[channel], wanted[channel], 3 / 255.0) << "channel " << channel;
    }
}

}  // namespace
