// The status icon in the picture scripts/run writes, as panels draw what the item exports: by name
// when it offers one, a symbolic icon filled with the panel's foreground and any other in its own
// colours; else its pixmap of the slot's size, or the nearest larger, in its own colours.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// Each size offered in colours of its own, as a checkerboard of single pixels: the one drawn as it is
// shows its own board, pixel for pixel; one resampled shows its colours blurred into each other.
std::vector<statusitem::Pixmap> checkerboards() {
    std::vector<statusitem::Pixmap> offered;
    for (const int size : statusitem::pixmapSizes) {
        statusitem::Pixmap pixmap{size, size, {}};
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const auto light = static_cast<std::uint8_t>(100 + size * 3);
                const auto dark = static_cast<std::uint8_t>(size);
                const std::uint8_t value = (x + y) % 2 == 0 ? light : dark;
                pixmap.argb.insert(pixmap.argb.end(), {255, value, value, value});
            }
        }
        offered.push_back(std::move(pixmap));
    }
    return offered;
}

// A panel whose slot is one of the offered sizes takes that pixmap as it is; one between sizes takes
// the nearest larger and scales it down, never a smaller one up.
TEST(PanelIcon, ASlotOfAnOfferedSizeTakesThatPixmapAsItIs) {
    const OfferedIcon offered{.pixmaps = checkerboards()};
    const PanelColours panel{{0, 0, 1}, {1, 1, 1}};
    for (const int slot : {16, 22, 24, 32, 48, 20}) {
        SCOPED_TRACE("a slot of " + std::to_string(slot));
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 56, 56);
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, 0, 0, 1);
        cairo_paint(cr);
        ASSERT_TRUE(drawPanelIcon(cr, offered, slot, 4, 4, panel));
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        auto grey = [&](int x, int y) {
            return int(*reinterpret_cast<const guint32*>(data + (4 + y) * stride + (4 + x) * 4) & 0xff);
        };
        const auto exact = std::ranges::find(statusitem::pixmapSizes, slot);
        const int taken = exact != statusitem::pixmapSizes.end() ? slot : 22;
        const int light = 100 + taken * 3;
        const int dark = taken;
        int asItIs = 0;
        double sum = 0;
        for (int y = 0; y < slot; ++y) {
            for (int x = 0; x < slot; ++x) {
                asItIs += std::abs(grey(x, y) - ((x + y) % 2 == 0 ? light : dark)) <= 1 ? 1 : 0;
                sum += grey(x, y);
            }
        }
        cairo_surface_destroy(surface);
        if (exact != statusitem::pixmapSizes.end()) {
            EXPECT_EQ(asItIs, slot * slot) << "pixels of the " << slot << " px pixmap as it is";
        } else {
            EXPECT_LT(asItIs, slot * slot) << "scaled, not drawn as it is";
        }
        // Its colours, whichever way it is drawn: the mean of its board.
        EXPECT_NEAR(sum / (slot * slot), (light + dark) / 2.0, 4) << "the " << taken << " px pixmap's colours";
    }
}

}  // namespace
