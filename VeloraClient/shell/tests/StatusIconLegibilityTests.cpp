// The status icon as each kind of panel shows it, on light and dark panels: the pixmap as it is
// (hosts given no icon name), the symbolic icon by name coloured as GTK's hosts colour it (Xfce's
// panel, GNOME's tray extensions), as KDE's do (its colour scheme's classes) and as LXQt's panel
// (1.2) shows it, uncoloured. Each must stand out from the panel by the 3:1 that graphics need to be
// seen.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "VeloraClient/connection/ConnectionMode.h"
#include "VeloraClient/shell/MenuBarIcon.h"
#include "platform/statusitem/IconRaster.h"
#include "platform/statusitem/SniStatusBar.h"
#include "platform/statusitem/testing/LargestPixmap.h"
#include "platform/statusitem/testing/SniTestHost.h"

namespace velora {
namespace {

using statusitem::testing::SniTestHost;

struct Rgb {
    double r, g, b;  // 0..1, sRGB
};

double luminance(Rgb c) {
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

double contrast(Rgb a, Rgb b) {
    double la = luminance(a);
    double lb = luminance(b);
    if (la < lb) std::swap(la, lb);
    return (la + 0.05) / (lb + 0.05);
}

// A host's rendering: straight (not premultiplied) RGBA, row by row.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<double> rgba;
    double alpha(int x, int y) const { return rgba[(y * width + x) * 4 + 3]; }
    Rgb over(int x, int y, Rgb panel) const {
        const double* p = &rgba[(y * width + x) * 4];
        return {p[0] * p[3] + panel.r * (1 - p[3]), p[1] * p[3] + panel.g * (1 - p[3]),
                p[2] * p[3] + panel.b * (1 - p[3])};
    }
};

Picture fromPixbuf(GdkPixbuf* pixbuf) {
    Picture picture;
    picture.width = gdk_pixbuf_get_width(pixbuf);
    picture.height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const guchar* p = data + y * stride + x * channels;
            picture.rgba.insert(picture.rgba.end(),
                                {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, channels == 4 ? p[3] / 255.0 : 1.0});
        }
    }
    return picture;
}

// The largest IconPixmap as a host reads it.
Picture largestPixmap(GVariant* pixmaps) {
    const statusitem::Pixmap sent = statusitem::testing::largestPixmap(pixmaps);
    Picture picture{sent.width, sent.height, {}};
    for (std::size_t p = 0; p < sent.argb.size(); p += 4) {
        picture.rgba.insert(picture.rgba.end(), {sent.argb[p + 1] / 255.0, sent.argb[p + 2] / 255.0,
                                                 sent.argb[p + 3] / 255.0, sent.argb[p] / 255.0});
    }
    return picture;
}

std::string hex(Rgb c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(std::lround(c.r * 255)),
                  static_cast<int>(std::lround(c.g * 255)), static_cast<int>(std::lround(c.b * 255)));
    return text;
}

// What the item offers: its icon by name (with the folder to find it in) and its pixmaps.
struct Offered {
    std::string iconName;
    std::string themePath;
    Picture pixmap;
};

// GTK's hosts look the name up in a theme of their own with the item's folder first and fill the
// symbolic icon's shapes with their foreground; without a name, or a name not found, the pixmap.
Picture asGtkHostShows(const Offered& icon, Rgb foreground, int size) {
    if (icon.iconName.empty()) return icon.pixmap;
    GtkIconTheme* theme = gtk_icon_theme_new();
    const gchar* path = icon.themePath.c_str();
    gtk_icon_theme_prepend_search_path(theme, path);
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, icon.iconName.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE);
    Picture shown = icon.pixmap;
    if (info) {
        const GdkRGBA fg{foreground.r, foreground.g, foreground.b, 1};
        if (GdkPixbuf* pixbuf = gtk_icon_info_load_symbolic(info, &fg, nullptr, nullptr, nullptr, nullptr, nullptr)) {
            shown = fromPixbuf(pixbuf);
            g_object_unref(pixbuf);
        }
        g_object_unref(info);
    }
    g_object_unref(theme);
    return shown;
}

// The SVG of the name in the item's folder, where KDE's and LXQt's hosts find it, with the colours of
// its colour scheme's classes replaced (KDE's hosts set its text to their panel's text colour and its
// background to their panel's) or as it is (LXQt's panel colours nothing).
Picture asSvgHostShows(const Offered& icon, std::optional<std::pair<Rgb, Rgb>> textAndBackground, int size) {
    if (icon.iconName.empty()) return icon.pixmap;
    std::ifstream file(icon.themePath + "/" + icon.iconName + ".svg");
    if (!file) return icon.pixmap;
    std::stringstream read;
    read << file.rdbuf();
    std::string svg = read.str();
    if (textAndBackground) {
        const std::string open = "<style id=\"current-color-scheme\" type=\"text/css\">";
        const auto start = svg.find(open);
        const auto end = svg.find("</style>", start);
        if (start == std::string::npos || end == std::string::npos) return icon.pixmap;
        svg.replace(start + open.size(), end - start - open.size(),
                    ".ColorScheme-Text { color:" + hex(textAndBackground->first) +
                        "; } .ColorScheme-Background { color:" + hex(textAndBackground->second) + "; }");
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
    gdk_pixbuf_loader_set_size(loader, size, size);
    Picture shown = icon.pixmap;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        shown = fromPixbuf(gdk_pixbuf_loader_get_pixbuf(loader));
    }
    g_object_unref(loader);
    return shown;
}

// Pixels of the icon that stand out from the panel by 3:1 ("seen"), and the share of the icon's
// pixels (at least half covered) that lie within `reach` pixels of a seen one: a glyph drawn in a
// colour of its own with an outline that stands out is seen by its outline.
struct Legibility {
    double covered = 0;  // share of the icon's pixels near a seen pixel
    double median = 0;   // median contrast of the seen pixels
};

Legibility legibility(const Picture& picture, Rgb panel, int reach) {
    std::vector<bool> seen(picture.rgba.size() / 4);
    std::vector<double> contrasts;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const double c = contrast(picture.over(x, y, panel), panel);
            seen[y * picture.width + x] = c >= 3;
            if (c >= 3) contrasts.push_back(c);
        }
    }
    int icon = 0;
    int near = 0;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            if (picture.alpha(x, y) < 0.5) continue;
            ++icon;
            bool found = false;
            for (int dy = -reach; dy <= reach && !found; ++dy) {
                for (int dx = -reach; dx <= reach && !found; ++dx) {
                    const int nx = x + dx;
                    const int ny = y + dy;
                    found = nx >= 0 && ny >= 0 && nx < picture.width && ny < picture.height &&
                            dx * dx + dy * dy <= reach * reach && seen[ny * picture.width + nx];
                }
            }
            near += found ? 1 : 0;
        }
    }
    Legibility result;
    result.covered = icon == 0 ? 0 : static_cast<double>(near) / icon;
    if (!contrasts.empty()) {
        std::nth_element(contrasts.begin(), contrasts.begin() + contrasts.size() / 2, contrasts.end());
        result.median = contrasts[contrasts.size() / 2];
    }
    return result;
}

// The glyph's own shapes, drawn plainly and centred in a square of `size` pixels as a symbolic icon
// holds them.
Picture plainGlyph(const statusitem::Image& image, int size) {
    statusitem::Image squared = image;
    const double side = std::max(image.width, image.height);
    squared.width = side;
    squared.height = side;
    for (auto& command : squared.commands) {
        for (auto& point : command.points) {
            point.x += (side - image.width) / 2 / image.scaleX;
            point.y += (side - image.height) / 2 / image.scaleY;
        }
    }
    const statusitem::Pixmap drawn = statusitem::rasterizeAt(squared, size / side, 0);
    Picture picture{drawn.width, drawn.height, {}};
    for (std::size_t p = 0; p < drawn.argb.size(); p += 4)
        picture.rgba.insert(picture.rgba.end(), {0, 0, 0, drawn.argb[p] / 255.0});
    return picture;
}

// How the shown picture draws the glyph's own shapes: the share of the glyph's covered pixels it
// covers too, and the share of the glyph's solid pixels it shows in `color`.
struct GlyphDrawn {
    double covered = 0;
    double inColor = 0;
};
GlyphDrawn glyphDrawn(const Picture& shown, const Picture& glyph, Rgb color) {
    GlyphDrawn drawn;
    if (shown.width != glyph.width || shown.height != glyph.height) return drawn;
    int inGlyph = 0;
    int both = 0;
    int solid = 0;
    int matching = 0;
    for (int y = 0; y < glyph.height; ++y) {
        for (int x = 0; x < glyph.width; ++x) {
            if (glyph.alpha(x, y) < 0.5) continue;
            ++inGlyph;
            both += shown.alpha(x, y) >= 0.5 ? 1 : 0;
            if (glyph.alpha(x, y) < 0.99) continue;
            ++solid;
            const double* p = &shown.rgba[(y * shown.width + x) * 4];
            const double off = std::max({std::abs(p[0] - color.r), std::abs(p[1] - color.g), std::abs(p[2] - color.b)});
            matching += p[3] >= 0.99 && off < 0.05 ? 1 : 0;
        }
    }
    drawn.covered = inGlyph == 0 ? 0 : static_cast<double>(both) / inGlyph;
    drawn.inColor = solid == 0 ? 0 : static_cast<double>(matching) / solid;
    return drawn;
}

struct Panel {
    const char* name;
    Rgb background;
    Rgb foreground;  // what the panel's theme colours symbolic icons with
};
// Adwaita's light and dark panels, Xfce's dark default and LXQt's dark theme (black), plain white.
const Panel panels[] = {
    {"light grey", {0.965, 0.961, 0.957}, {0.180, 0.204, 0.212}},
    {"white", {1, 1, 1}, {0, 0, 0}},
    {"dark grey", {0.176, 0.176, 0.176}, {0.933, 0.933, 0.925}},
    {"black", {0, 0, 0}, {1, 1, 1}},
};

TEST(StatusIconLegibility, TheIconStandsOutFromLightAndDarkPanelsAsEveryKindOfHostShowsIt) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    SniTestHost host;
    auto bar = statusitem::makeSniStatusBar();
    auto previous = statusitem::StatusBar::replaceSystem(bar);
    auto item = bar->createItem(-1);
    ASSERT_TRUE(SniTestHost::runUntil([&] { return host.registeredItems().size() == 1; }));
    const std::string service = host.registeredItems().front();

    struct Look {
        const char* name;
        bool connected;
        ConnectionMode mode;
    };
    const Look looks[] = {
        {"not connected", false, ConnectionMode(ConnectionMode::automatic)},
        {"automatic", true, ConnectionMode(ConnectionMode::automatic)},
        {"global", true, ConnectionMode(ConnectionMode::global)},
        {"tun", true, ConnectionMode(ConnectionMode::tun)},
    };
    std::string themePath;
    for (const Look& look : looks) {
        // The desktop's colour scheme says nothing of the panel's: either may be light or dark.
        for (bool darkScheme : {false, true}) {
            const auto image = MenuBarIcon::make(look.connected, look.mode, statusitem::Appearance{darkScheme});
            item->button()->setImage(image);
            Offered icon;
            GVariant* name = host.property(service, "IconName");
            GVariant* path = host.property(service, "IconThemePath");
            GVariant* pixmaps = host.property(service, "IconPixmap");
            ASSERT_TRUE(name && path && pixmaps);
            icon.iconName = g_variant_get_string(name, nullptr);
            icon.themePath = g_variant_get_string(path, nullptr);
            icon.pixmap = largestPixmap(pixmaps);
            for (GVariant* value : {name, path, pixmaps}) g_variant_unref(value);
            ASSERT_GT(icon.pixmap.width, 0);
            // Symbolic icons at the size of the largest pixmap; 2 points around the glyph's shapes
            // in those pixels.
            const int size = icon.pixmap.width;
            const int reach = static_cast<int>(std::lround(2 * icon.pixmap.height / MenuBarIcon::glyphHeight(22)));

            struct Host {
                const char* name;
                Picture shown;
            };
            std::string figures = std::string(look.name) + (darkScheme ? ", dark" : ", light") + " scheme:";
            for (const Panel& panel : panels) {
                const Host hosts[] = {
                    {"pixmap as sent", icon.pixmap},
                    {"GTK symbolic", asGtkHostShows(icon, panel.foreground, size)},
                    {"KDE symbolic", asSvgHostShows(icon, std::pair{panel.foreground, panel.background}, size)},
                    {"LXQt uncoloured", asSvgHostShows(icon, std::nullopt, size)},
                };
                figures += std::string("\n  ") + panel.name + " panel:";
                for (const Host& shown : hosts) {
                    const Legibility seen = legibility(shown.shown, panel.background, reach);
                    const std::string where = std::string(look.name) + (darkScheme ? ", dark" : ", light") +
                                              " scheme, " + shown.name + " on a " + panel.name + " panel";
                    char line[96];
                    std::snprintf(line, sizeof line, " %s %.0f%% (%.1f:1)", shown.name, 100 * seen.covered,
                                  seen.median);
                    figures += line;
                    EXPECT_GE(seen.covered, 0.99) << where;
                    if (icon.iconName.empty() || (&shown != &hosts[1] && &shown != &hosts[2])) continue;
                    // The host coloured the glyph itself, all of it.
                    const GlyphDrawn drawn = glyphDrawn(shown.shown, plainGlyph(*image, size), panel.foreground);
                    EXPECT_GT(drawn.covered, 0.98) << where;
                    EXPECT_GT(drawn.inColor, 0.9) << where;
                }
            }
            // Pixels of each icon (at least half covered) near a pixel that stands out 3:1 from the
            // panel, and the median contrast of those that do.
            std::printf("%s\n", figures.c_str());
            if (!look.connected) {
                EXPECT_FALSE(icon.iconName.empty()) << "the template glyph is offered by name for the panel to colour";
                themePath = icon.themePath;
            }
        }
    }

    // The icons' folder goes with the bar.
    ASSERT_FALSE(themePath.empty());
    EXPECT_TRUE(std::filesystem::exists(themePath));
    statusitem::StatusBar::replaceSystem(previous);
    item.reset();
    bar.reset();
    EXPECT_FALSE(std::filesystem::exists(themePath));
}

}  // namespace
}  // namespace velora
