#pragma once

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <vector>

#include "platform/ui/Contrast.h"

// How the windows' gui tests read text off the screen: the colour behind a line of text and how far
// its ink stands out from it, as the accessibility guidelines reckon contrast.
namespace velora::testing {

using Pixel = std::tuple<int, int, int>;

inline double contrast(const Pixel& a, const Pixel& b) {
    auto rgba = [](const Pixel& pixel) {
        const auto [red, green, blue] = pixel;
        return ui::Rgba{red / 255.0, green / 255.0, blue / 255.0};
    };
    return ui::contrastRatio(rgba(a), rgba(b));
}

template <typename Visit>
void forEachPixel(GdkPixbuf* shot, const GdkRectangle& area, Visit visit) {
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    for (int y = std::max(area.y, 0); y < area.y + area.height && y < gdk_pixbuf_get_height(shot); ++y) {
        for (int x = std::max(area.x, 0); x < area.x + area.width && x < gdk_pixbuf_get_width(shot); ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            visit(Pixel{p[0], p[1], p[2]});
        }
    }
}

// The colour most pixels of the area have: the window or card behind a line of text.
inline Pixel commonest(GdkPixbuf* shot, const GdkRectangle& area) {
    std::map<Pixel, int> counts;
    forEachPixel(shot, area, [&](const Pixel& pixel) { ++counts[pixel]; });
    if (counts.empty()) return {};
    return std::max_element(counts.begin(), counts.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
}

// The contrast of the area's ink against `behind`: its pixel furthest from it, which is the text's
// or the bar's own colour where a stroke covers the pixel whole.
inline double inkContrast(GdkPixbuf* shot, const GdkRectangle& area, const Pixel& behind) {
    double best = 1;
    forEachPixel(shot, area, [&](const Pixel& pixel) { best = std::max(best, contrast(pixel, behind)); });
    return best;
}

// The contrast the brightest tenth of the ink's pixels (those not the colour behind) reach at
// least: how thin strokes, which seldom cover a pixel whole, read.
inline double brightestTenth(GdkPixbuf* shot, const GdkRectangle& area, const Pixel& behind) {
    std::vector<double> ink;
    forEachPixel(shot, area, [&](const Pixel& pixel) {
        if (pixel != behind) ink.push_back(contrast(pixel, behind));
    });
    if (ink.empty()) return 1;
    std::nth_element(ink.begin(), ink.begin() + ink.size() / 10, ink.end(), std::greater<>());
    return ink[ink.size() / 10];
}

// The dark variant of the theme while it lives, when asked (once the toolkit is loaded).
class ThemeVariant {
public:
    explicit ThemeVariant(bool dark) {
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &before_, nullptr);
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
    }
    ~ThemeVariant() { g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", before_, nullptr); }
    ThemeVariant(const ThemeVariant&) = delete;
    ThemeVariant& operator=(const ThemeVariant&) = delete;

private:
    gboolean before_ = FALSE;
};

}  // namespace velora::testing
