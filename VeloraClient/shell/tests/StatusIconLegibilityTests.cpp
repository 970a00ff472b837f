// The status icon as each kind of panel shows it, on light and dark panels, at the sizes panels ask
// for: the pixmap of that size as it is, the icon by name as GTK's hosts draw it (Xfce's panel,
// GNOME's tray extensions: a symbolic icon filled with their foreground), as KDE's do (its colour
// scheme's classes set) and as LXQt's panel (1.2) shows it, uncoloured. Each must stand out from the
// panel by the 3:1 that graphics need to be seen, its glyph and its coloured mark from whatever
// borders them, and its outline must be as wide as drawn and close round every edge.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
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
    std::vector<Picture> pixmaps;
    Picture pixmap;  // the one a host asking for a size draws: that size, else the largest resampled
};

Picture toPicture(const statusitem::Pixmap& sent) {
    Picture picture{sent.width, sent.height, {}};
    for (std::size_t p = 0; p < sent.argb.size(); p += 4) {
        picture.rgba.insert(picture.rgba.end(), {sent.argb[p + 1] / 255.0, sent.argb[p + 2] / 255.0,
                                                 sent.argb[p + 3] / 255.0, sent.argb[p] / 255.0});
    }
    return picture;
}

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

// An SVG as KDE's hosts draw it: their renderer knows neither masks nor filters, so it ignores the
// attributes that apply them and draws a mask's content as plain shapes, unless it stands in <defs>,
// of which nothing is drawn.
std::string asQtReadsIt(std::string svg) {
    std::string out;
    std::size_t at = 0;
    while (at < svg.size()) {
        const std::size_t defs = std::min(svg.find("<defs>", at), svg.size());
        std::string outside = svg.substr(at, defs - at);
        outside = std::regex_replace(outside, std::regex(R"re( (mask|filter)="url\(#[^"]*\)")re"), "");
        outside = std::regex_replace(outside, std::regex(R"(<mask\b[^>]*>)"), "<g>");
        outside = std::regex_replace(outside, std::regex(R"(</mask>)"), "</g>");
        out += outside;
        if (defs == svg.size()) break;
        const std::size_t end = std::min(svg.find("</defs>", defs) + std::string("</defs>").size(), svg.size());
        out += svg.substr(defs, end - defs);
        at = end;
    }
    return out;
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
    if (textAndBackground) svg = asQtReadsIt(std::move(svg));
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

bool near(const double* p, Rgb color, double within) {
    return std::max({std::abs(p[0] - color.r), std::abs(p[1] - color.g), std::abs(p[2] - color.b)}) < within;
}

// Pixels of the icon that stand out from the panel by 3:1 ("seen"), and the share of the icon's
// pixels (at least half covered) that lie within `reach` pixels of a seen one: a glyph drawn in a
// colour of its own with an outline that stands out is seen by its outline.
struct Legibility {
    double covered = 0;  // share of the icon's pixels near a seen pixel
    double median = 0;   // median contrast of the seen pixels
};

// The ring round a coloured mark is drawn to stand out from the mark, not from the panel: its pixels
// are seen by the mark they surround, up to `ring.reach` pixels away.
struct MarkRing {
    Rgb color;
    int reach = 0;
};
Legibility legibility(const Picture& picture, Rgb panel, int glyphReach, std::optional<MarkRing> ring = std::nullopt) {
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
    int nearSeen = 0;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            if (picture.alpha(x, y) < 0.5) continue;
            ++icon;
            const double* p = &picture.rgba[(y * picture.width + x) * 4];
            const int reach =
                ring && p[3] >= 0.99 && near(p, ring->color, 0.02) ? std::max(glyphReach, ring->reach) : glyphReach;
            bool found = false;
            for (int dy = -reach; dy <= reach && !found; ++dy) {
                for (int dx = -reach; dx <= reach && !found; ++dx) {
                    const int nx = x + dx;
                    const int ny = y + dy;
                    found = nx >= 0 && ny >= 0 && nx < picture.width && ny < picture.height &&
                            dx * dx + dy * dy <= reach * reach && seen[ny * picture.width + nx];
                }
            }
            nearSeen += found ? 1 : 0;
        }
    }
    Legibility result;
    result.covered = icon == 0 ? 0 : static_cast<double>(nearSeen) / icon;
    if (!contrasts.empty()) {
        std::nth_element(contrasts.begin(), contrasts.begin() + contrasts.size() / 2, contrasts.end());
        result.median = contrasts[contrasts.size() / 2];
    }
    return result;
}

// The glyph's own shapes, drawn plainly and centred in a square of `size` pixels as a symbolic icon
// holds them.
Picture plainGlyph(const statusitem::Image& image, int size) {
    const statusitem::Pixmap drawn = statusitem::rasterizeSquare(image, size, 0);
    Picture picture{drawn.width, drawn.height, {}};
    for (std::size_t p = 0; p < drawn.argb.size(); p += 4)
        picture.rgba.insert(picture.rgba.end(), {0, 0, 0, drawn.argb[p] / 255.0});
    return picture;
}

// How the shown picture draws the glyph's own shapes: the share of the glyph's mostly covered pixels
// (an anti-aliased edge may fall either way) it covers too, and the share of the glyph's solid pixels it
// shows in `color`.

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
            if (glyph.alpha(x, y) < 0.8) continue;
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

// How well the parts of the picture in `color` stand out from what borders them: for each of their
// pixels next to another colour, the best contrast among the pixels of other colours up to two
// pixels away (seen over the panel: an anti-aliased edge blends into its border over a pixel), and
// of those the tenth percentile, so that a stretch of edge with no contrast counts. None (0) when
// the picture shows nothing in that colour.
double edgeContrast(const Picture& picture, Rgb color, Rgb panel) {
    auto inColor = [&](int x, int y) {
        const double* p = &picture.rgba[(y * picture.width + x) * 4];
        return p[3] >= 0.8 && near(p, color, 0.2);
    };
    std::vector<double> edge;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            if (!inColor(x, y)) continue;
            double best = 0;
            bool border = false;
            for (int dy = -2; dy <= 2; ++dy) {
                for (int dx = -2; dx <= 2; ++dx) {
                    const int nx = x + dx;
                    const int ny = y + dy;
                    const bool inside = nx >= 0 && ny >= 0 && nx < picture.width && ny < picture.height;
                    if (inside && inColor(nx, ny)) continue;
                    border = border || (std::abs(dx) <= 1 && std::abs(dy) <= 1);
                    best = std::max(best, contrast(color, inside ? picture.over(nx, ny, panel) : panel));
                }
            }
            if (border) edge.push_back(best);
        }
    }
    if (edge.empty()) return 0;
    std::nth_element(edge.begin(), edge.begin() + edge.size() / 10, edge.end());
    return edge[edge.size() / 10];
}

// The glyph's outer shape in the picture: where each edge of the closed outline lies, in pixels of
// a square of `size` holding the image centred, as the icon is drawn.
struct Edge {
    double x, y;    // its middle
    double dx, dy;  // from its start to its end
    double nx, ny;  // the unit normal pointing out of the shape
};
std::vector<Edge> outerEdges(const statusitem::Image& image, int size) {
    const auto& outline = image.commands.front();
    const double side = std::max(image.width, image.height);
    const double ppp = size / side;
    auto at = [&](const statusitem::Point& p) {
        return std::pair{((side - image.width) / 2 + p.x * image.scaleX) * ppp,
                         size - ((side - image.height) / 2 + p.y * image.scaleY) * ppp};
    };
    double area = 0;
    const std::size_t n = outline.points.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto [x0, y0] = at(outline.points[i]);
        const auto [x1, y1] = at(outline.points[(i + 1) % n]);
        area += x0 * y1 - x1 * y0;
    }
    std::vector<Edge> edges;
    for (std::size_t i = 0; i < n; ++i) {
        const auto [x0, y0] = at(outline.points[i]);
        const auto [x1, y1] = at(outline.points[(i + 1) % n]);
        const double length = std::hypot(x1 - x0, y1 - y0);
        // (dy, -dx) points out of a shape whose signed area is positive.
        const double out = area > 0 ? 1 : -1;
        edges.push_back(
            {(x0 + x1) / 2, (y0 + y1) / 2, x1 - x0, y1 - y0, out * (y1 - y0) / length, -out * (x1 - x0) / length});
    }
    return edges;
}

// Whether a point lies within the glyph's outer shape.
bool insideShape(const std::vector<Edge>& edges, double px, double py) {
    bool in = false;
    for (const Edge& edge : edges) {
        const double x0 = edge.x - edge.dx / 2;
        const double y0 = edge.y - edge.dy / 2;
        const double y1 = y0 + edge.dy;
        if ((y0 > py) != (y1 > py) && px < x0 + (py - y0) / edge.dy * edge.dx) in = !in;
    }
    return in;
}

// The share of the pixels inside the glyph's outer shape (their centres within its edges) that the
// picture covers whole: where the panel shows between the glyph's lines, a glyph outlined line by
// line reads on a panel of its outline's colour as two glyphs, one round the other.
double solidInside(const Picture& picture, const std::vector<Edge>& edges) {
    int inside = 0;
    int solid = 0;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            if (!insideShape(edges, x + 0.5, y + 0.5)) continue;
            ++inside;
            solid += picture.alpha(x, y) >= 0.99 ? 1 : 0;
        }
    }
    return inside == 0 ? 0 : static_cast<double>(solid) / inside;
}

// The share of the pixels inside the glyph's outer shape, a pixel clear of its lines, that the
// picture shows in the glyph's own colour: a host that filled the shape under the lines as it fills
// the lines leaves a blot where the glyph was.
double insideInGlyphColour(const Picture& picture, const Picture& glyph, const std::vector<Edge>& edges, Rgb colour) {
    int between = 0;
    int filled = 0;
    for (int y = 1; y + 1 < glyph.height; ++y) {
        for (int x = 1; x + 1 < glyph.width; ++x) {
            if (!insideShape(edges, x + 0.5, y + 0.5)) continue;
            bool clear = true;
            for (int dy = -1; dy <= 1 && clear; ++dy) {
                for (int dx = -1; dx <= 1 && clear; ++dx) clear = glyph.alpha(x + dx, y + dy) == 0;
            }
            if (!clear) continue;
            ++between;
            const double* p = &picture.rgba[(y * picture.width + x) * 4];
            filled += p[3] >= 0.5 && near(p, colour, 0.1) ? 1 : 0;
        }
    }
    return between == 0 ? 0 : static_cast<double>(filled) / between;
}

// From the middle of each outer edge outwards: the glyph (pixels nearer one of its colours than the
// outline's), then the outline in `halo`, then nothing.
// The outline's width is the median of what the probes find (in pixels); an edge with no glyph
// under it or no outline outside it leaves the shape open.
struct OutlineFound {
    double width = 0;
    int open = 0;
    std::string edges;  // each edge's outline width, or "-" where its middle shows no glyph
};
OutlineFound outlineAround(const Picture& picture, const std::vector<Edge>& edges, std::vector<Rgb> glyph, Rgb halo) {
    enum class Kind { glyph, halo, clear };
    auto kind = [&](double x, double y) {
        const int px = static_cast<int>(std::floor(x));
        const int py = static_cast<int>(std::floor(y));
        if (px < 0 || py < 0 || px >= picture.width || py >= picture.height) return Kind::clear;
        const double* p = &picture.rgba[(py * picture.width + px) * 4];
        if (p[3] < 0.5) return Kind::clear;
        auto distance = [&](Rgb c) {
            return std::max({std::abs(p[0] - c.r), std::abs(p[1] - c.g), std::abs(p[2] - c.b)});
        };
        double toGlyph = 2;
        for (const Rgb& c : glyph) toGlyph = std::min(toGlyph, distance(c));
        return distance(halo) < toGlyph ? Kind::halo : Kind::glyph;
    };
    OutlineFound found;
    std::vector<double> widths;
    for (const Edge& edge : edges) {
        // Along the edge at three places: anti-aliasing may thin a one-pixel outline to nothing
        // at one of them, never all along.
        double width = -1;
        for (double along : {-0.15, 0.0, 0.15}) {
            const double x = edge.x + along * edge.dx;
            const double y = edge.y + along * edge.dy;
            if (kind(x, y) != Kind::glyph) continue;
            double glyphEnds = -1;
            double haloEnds = -1;
            for (double t = 0; t < 12 && haloEnds < 0; t += 0.05) {
                const Kind k = kind(x + t * edge.nx, y + t * edge.ny);
                if (glyphEnds < 0 && k != Kind::glyph) glyphEnds = t;
                if (glyphEnds >= 0 && k == Kind::clear) haloEnds = t;
            }
            const double here = glyphEnds < 0 || haloEnds < 0 ? 0 : haloEnds - glyphEnds;
            width = std::max(width, here);
            widths.push_back(here);
        }
        if (width < 0.5) ++found.open;
        found.edges += width < 0 ? " -" : " " + std::to_string(width).substr(0, 4);
    }
    if (!widths.empty()) {
        std::nth_element(widths.begin(), widths.begin() + widths.size() / 2, widths.end());
        found.width = widths[widths.size() / 2];
    }
    return found;
}

Rgb rgb(const statusitem::Rgba& c) {
    return {c.r, c.g, c.b};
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

// A status item on the system bar of the process, registered with a host that reads it.
class StatusIconLegibility : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        item = bar->createItem(-1);
        ASSERT_TRUE(SniTestHost::runUntil([&] { return host.registeredItems().size() == 1; }));
        service = host.registeredItems().front();
    }
    void TearDown() override { statusitem::StatusBar::replaceSystem(previous); }

    SniTestHost host;
    std::shared_ptr<statusitem::StatusBar> bar = statusitem::makeSniStatusBar();
    std::shared_ptr<statusitem::StatusBar> previous = statusitem::StatusBar::replaceSystem(bar);
    std::shared_ptr<statusitem::StatusItem> item;
    std::string service;
};

// Each solid pixel of the mode's mark and what touches it, as shown over a panel: the lowest contrast
// to the mark among the pixels touching one along a side, and among those touching one only at a
// corner (where a ring drawn smooth may blend), and how many touching pixels are not the ring's
// colour, solid: a gap or a soft edge.
struct RingFound {
    int mark = 0;  // the mark's solid pixels
    double side = 21;
    double corner = 21;
    int gaps = 0;
};
RingFound ringAround(const Picture& picture, Rgb mark, Rgb ring, Rgb panel) {
    auto solidIn = [&](int x, int y, Rgb color) {
        const double* p = &picture.rgba[(y * picture.width + x) * 4];
        return p[3] >= 0.99 && near(p, color, 0.02);
    };
    RingFound found;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            if (!solidIn(x, y, mark)) continue;
            ++found.mark;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx;
                    const int ny = y + dy;
                    const bool inside = nx >= 0 && ny >= 0 && nx < picture.width && ny < picture.height;
                    if (inside && solidIn(nx, ny, mark)) continue;
                    const double c = contrast(mark, inside ? picture.over(nx, ny, panel) : panel);
                    double& worst = dx == 0 || dy == 0 ? found.side : found.corner;
                    worst = std::min(worst, c);
                    found.gaps += inside && solidIn(nx, ny, ring) ? 0 : 1;
                }
            }
        }
    }
    return found;
}

// Offered for that image: its name, folder and pixmaps as the host reads them.
Offered offered(SniTestHost& host, const std::string& service) {
    Offered icon;
    GVariant* name = host.property(service, "IconName");
    GVariant* path = host.property(service, "IconThemePath");
    GVariant* pixmaps = host.property(service, "IconPixmap");
    if (name && path && pixmaps) {
        icon.iconName = g_variant_get_string(name, nullptr);
        icon.themePath = g_variant_get_string(path, nullptr);
        for (const auto& sent : statusitem::testing::allPixmaps(pixmaps)) icon.pixmaps.push_back(toPicture(sent));
    }
    for (GVariant* value : {name, path, pixmaps}) {
        if (value) g_variant_unref(value);
    }
    return icon;
}

// The mode's mark keeps a whole ring of the colour that stands out from it, solid and sharp, between
// it and everything else (the glyph's ink, its outline, the panel): in each mode, for a light and a
// dark scheme (either may be shown on a light or a dark panel), on Xfce's and Breeze's light and dark
// panels, as the pixmaps of every size (which Qt's panels get) and as GTK's panels draw the icon by
// name at those sizes.
TEST_F(StatusIconLegibility, TheModesMarkHasAWholeSharpRingOfContrastOnEveryPanel) {
    const Panel panels[] = {
        {"Xfce dark", {0x35 / 255.0, 0x35 / 255.0, 0x35 / 255.0}, {}},
        {"Xfce light", {0.965, 0.961, 0.957}, {}},
        {"Breeze dark", {0x31 / 255.0, 0x36 / 255.0, 0x3b / 255.0}, {}},
        {"Breeze light", {0xef / 255.0, 0xf0 / 255.0, 0xf1 / 255.0}, {}},
    };
    std::string table = "the ring's worst pixel against the mark, along a side (at a corner): pixmaps, by name";
    for (ConnectionMode::Value mode : {ConnectionMode::automatic, ConnectionMode::global, ConnectionMode::tun}) {
        for (bool darkScheme : {false, true}) {
            const auto image = MenuBarIcon::make(true, ConnectionMode(mode), statusitem::Appearance{darkScheme});
            item->button()->setImage(image);
            Offered icon = offered(host, service);
            ASSERT_EQ(icon.pixmaps.size(), statusitem::pixmapSizes.size());
            const statusitem::Rgba accent = MenuBarIcon::modeColor(ConnectionMode(mode), !darkScheme);
            const Rgb mark = rgb(accent);
            const Rgb ring = rgb(statusitem::outlineColor(accent));
            for (const Panel& panel : panels) {
                const std::string state = std::string(ConnectionMode(mode).rawValue()) + ", " +
                                          (darkScheme ? "dark" : "light") + " scheme, " + panel.name;
                RingFound worst[2];
                for (std::size_t s = 0; s < statusitem::pixmapSizes.size(); ++s) {
                    const int size = statusitem::pixmapSizes[s];
                    icon.pixmap = icon.pixmaps[s];
                    const std::pair<const char*, Picture> shown[] = {
                        {"pixmap", icon.pixmap}, {"by name", asGtkHostShows(icon, panel.foreground, size)}};
                    for (std::size_t k = 0; k < 2; ++k) {
                        const std::string where = state + ", " + shown[k].first + " at " + std::to_string(size) + " px";
                        ASSERT_EQ(shown[k].second.width, size) << where;
                        const RingFound found = ringAround(shown[k].second, mark, ring, panel.background);
                        EXPECT_GT(found.mark, size / 8) << where << ": the mark shows solid pixels";
                        EXPECT_GE(found.side, 3) << where << ": what touches the mark along a side";
                        EXPECT_GE(found.corner, 3) << where << ": what touches the mark at a corner";
                        EXPECT_EQ(found.gaps, 0) << where << ": pixels round the mark not in its ring's colour";
                        worst[k].side = std::min(worst[k].side, found.side);
                        worst[k].corner = std::min(worst[k].corner, found.corner);
                        worst[k].gaps += found.gaps;
                    }
                }
                char line[192];
                std::snprintf(line, sizeof line, "\n %-40s %5.2f (%5.2f) gaps %3d  %5.2f (%5.2f) gaps %3d",
                              state.c_str(), worst[0].side, worst[0].corner, worst[0].gaps, worst[1].side,
                              worst[1].corner, worst[1].gaps);
                table += line;
            }
        }
    }
    std::printf("%s\n", table.c_str());
}

TEST_F(StatusIconLegibility, TheIconStandsOutFromLightAndDarkPanelsAsEveryKindOfHostShowsIt) {
    // The outline the item draws, in points.
    const double outline = 0.75;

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
            const std::string state = std::string(look.name) + (darkScheme ? ", dark" : ", light") + " scheme";
            const auto image = MenuBarIcon::make(look.connected, look.mode, statusitem::Appearance{darkScheme});
            item->button()->setImage(image);
            Offered icon;
            GVariant* name = host.property(service, "IconName");
            GVariant* path = host.property(service, "IconThemePath");
            GVariant* pixmaps = host.property(service, "IconPixmap");
            ASSERT_TRUE(name && path && pixmaps);
            icon.iconName = g_variant_get_string(name, nullptr);
            icon.themePath = g_variant_get_string(path, nullptr);
            std::vector<int> sizes;
            for (const auto& sent : statusitem::testing::allPixmaps(pixmaps)) {
                icon.pixmaps.push_back(toPicture(sent));
                sizes.push_back(sent.width);
                EXPECT_EQ(sent.height, sent.width) << state << ": square, as hosts' slots are";
            }
            for (GVariant* value : {name, path, pixmaps}) g_variant_unref(value);
            EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48})) << state << ": the sizes hosts ask for";

            // Offered by name too, for hosts that draw it at their own size: the template glyph as a
            // symbolic icon for the panel to colour, the connected one in its own colours.
            ASSERT_FALSE(icon.iconName.empty()) << state;
            EXPECT_EQ(icon.iconName.ends_with("-symbolic"), !look.connected) << state;
            const statusitem::Rgba ink = image->commands.front().color;
            const statusitem::Rgba accent = MenuBarIcon::modeColor(look.mode, !darkScheme);
            if (look.connected) {
                std::ifstream file(icon.themePath + "/" + icon.iconName + ".svg");
                std::stringstream svg;
                svg << file.rdbuf();
                for (const auto& color : {ink, accent}) {
                    EXPECT_NE(svg.str().find("fill:" + hex(rgb(color))), std::string::npos)
                        << state << ": " << hex(rgb(color)) << " kept";
                }
            } else {
                themePath = icon.themePath;
            }

            std::string figures = state + ":";
            for (std::size_t s = 0; s < sizes.size() && s < icon.pixmaps.size(); ++s) {
                const int size = sizes[s];
                icon.pixmap = icon.pixmaps[s];
                // The glyph is centred: as much clear above as below it, left as right.
                int left = size, right = -1, top = size, bottom = -1;
                for (int y = 0; y < size; ++y) {
                    for (int x = 0; x < size; ++x) {
                        if (icon.pixmap.alpha(x, y) < 0.5) continue;
                        left = std::min(left, x);
                        right = std::max(right, x);
                        top = std::min(top, y);
                        bottom = std::max(bottom, y);
                    }
                }
                EXPECT_LE(std::abs(left - (size - 1 - right)), 1) << state << " at " << size;
                EXPECT_LE(std::abs(top - (size - 1 - bottom)), 1) << state << " at " << size;
                EXPECT_GE(right - left + 1, size - 2) << state << " at " << size << ": as large as fits";

                // 2 points around the glyph's shapes in these pixels.
                const double pixelsPerPoint = size / std::max(image->width, image->height);
                const int reach = std::max(1, static_cast<int>(std::lround(2 * pixelsPerPoint)));
                const auto edges = outerEdges(*image, size);
                figures += "\n " + std::to_string(size) + " px:";
                for (const Panel& panel : panels) {
                    struct Host {
                        const char* name;
                        Picture shown;
                        Rgb glyph;                // the glyph's colour as this host shows it
                        std::optional<Rgb> halo;  // the outline's, where the host shows it as drawn
                        double outlineWidth;      // in pixels
                    };
                    const bool symbolic = !look.connected;
                    const double named = outline * pixelsPerPoint;
                    const Host hosts[] = {
                        {"pixmap", icon.pixmap, rgb(ink), rgb(statusitem::outlineColor(ink)),
                         static_cast<double>(statusitem::outlinePixels(outline, pixelsPerPoint))},
                        {"GTK", asGtkHostShows(icon, panel.foreground, size), symbolic ? panel.foreground : rgb(ink),
                         symbolic ? std::nullopt : std::optional(rgb(statusitem::outlineColor(ink))), named},
                        {"KDE", asSvgHostShows(icon, std::pair{panel.foreground, panel.background}, size),
                         symbolic ? panel.foreground : rgb(ink),
                         symbolic ? std::nullopt : std::optional(rgb(statusitem::outlineColor(ink))), named},
                        {"LXQt", asSvgHostShows(icon, std::nullopt, size), symbolic ? Rgb{1, 1, 1} : rgb(ink),
                         symbolic ? Rgb{0, 0, 0} : rgb(statusitem::outlineColor(ink)), named},
                    };
                    figures += std::string("\n  ") + panel.name + ":";
                    for (const Host& shown : hosts) {
                        const std::string where = state + ", " + shown.name + " at " + std::to_string(size) +
                                                  " px on a " + panel.name + " panel";
                        ASSERT_EQ(shown.shown.width, size) << where;
                        // The mark's ring is a pixel and a half wide at 16 px by name, as wide
                        // by the same measure at larger sizes.
                        const std::optional<MarkRing> ring =
                            look.connected ? std::optional(MarkRing{rgb(statusitem::outlineColor(accent)),
                                                                    static_cast<int>(std::ceil(1.5 * size / 16)) + 1})
                                           : std::nullopt;
                        const Legibility seen = legibility(shown.shown, panel.background, reach, ring);
                        // At 16 px the glyph's strokes are under a pixel wide: some of the outline's
                        // pixels lie further than two points from any that stands out.
                        EXPECT_GE(seen.covered, size < 22 ? 0.97 : 0.99) << where;
                        // The glyph's marks stand out from what borders them inside the icon, and the
                        // mode's mark from the glyph and the panel.
                        const double glyphEdge = edgeContrast(shown.shown, shown.glyph, panel.background);
                        EXPECT_GE(glyphEdge, 3) << where << ": the glyph against what borders it";
                        char line[128];
                        std::snprintf(line, sizeof line, " %s %.0f%% %.1f:1 glyph %.1f:1", shown.name,
                                      100 * seen.covered, seen.median, glyphEdge);
                        figures += line;
                        if (look.connected) {
                            const double wedgeEdge = edgeContrast(shown.shown, rgb(accent), panel.background);
                            EXPECT_GE(wedgeEdge, 3) << where << ": the mode's mark against what borders it";
                            std::snprintf(line, sizeof line, " mark %.1f:1", wedgeEdge);
                            figures += line;
                        }
                        // The outline, where the host shows it as drawn and it is a pixel wide at least:
                        // as wide as drawn, round every edge.
                        if (shown.halo && shown.outlineWidth >= 1) {
                            const OutlineFound found =
                                outlineAround(shown.shown, edges, {shown.glyph, rgb(accent)}, *shown.halo);
                            EXPECT_EQ(found.open, 0) << where << ": edges open or without outline:" << found.edges;
                            EXPECT_NEAR(found.width, shown.outlineWidth, 0.75) << where << ": the outline's width";
                            std::snprintf(line, sizeof line, " outline %.1f px", found.width);
                            figures += line;
                        }
                        if (symbolic && &shown == &hosts[3]) {
                            // Uncoloured, the glyph's lines lie on a dark shape of its own.
                            EXPECT_GE(solidInside(shown.shown, edges), 0.99) << where << ": the glyph's inside";
                        }
                        if (!symbolic || &shown == &hosts[0] || &shown == &hosts[3] || size != sizes.back()) continue;
                        // The host coloured the glyph itself, all of it (at the largest size, where
                        // the glyph has solid pixels away from its edges).
                        const Picture glyph = plainGlyph(*image, size);
                        const GlyphDrawn drawn = glyphDrawn(shown.shown, glyph, panel.foreground);
                        EXPECT_GT(drawn.covered, 0.98) << where;
                        // Only the lines: what lies between them is the glyph's dark shape or the
                        // panel, never the colour the host fills the lines with.
                        EXPECT_LT(insideInGlyphColour(shown.shown, glyph, edges, panel.foreground), 0.02)
                            << where << ": between the glyph's lines";
                        // The SVG's strokes are shapes side by side: their anti-aliased seams are not
                        // quite the host's colour.
                        EXPECT_GT(drawn.inColor, 0.85) << where;
                    }
                }
            }
            // Per size, panel and host: pixels of the icon near one that stands out 3:1 from the
            // panel, their median contrast, and how the glyph, the mode's mark and the outline
            // stand out.
            std::printf("%s\n", figures.c_str());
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
