#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/statusitem/Image.h"

namespace velora::statusitem {

// One StatusNotifierItem pixmap: four bytes per pixel in network order A, R, G, B, alpha not
// premultiplied.
struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
};

// The square sizes hosts ask for: a host that finds its own size draws the pixmap as it is, one
// that does not resamples the nearest and blurs it.
inline constexpr std::array<int, 5> pixmapSizes{16, 22, 24, 32, 48};

// Black or white, whichever stands out more from `color`: its relative luminance against 0.179,
// where both stand out from it equally.
Rgba outlineColor(const Rgba& color);

// The outline's width in whole pixels at that many pixels a point: crisp, never under one pixel.
int outlinePixels(double outline, double pixelsPerPoint);

// With an outline (in points), every shape is first drawn that much wider all round in black or
// white, whichever stands out more from the first shape's colour: hosts show a pixmap as it is on
// panels of any colour, and the outline keeps the glyph legible on the ones its ink does not stand
// out from. Shapes in another colour than the first are marks: drawn over the rest of the glyph on
// whole pixels, in a ring of whole pixels (as wide as the outline, one at least) in the colour that
// stands out from them, so that nothing but that colour touches them, glyph or panel.
//
// The image centred in a square of `size` pixels, as large as fits.
Pixmap rasterizeSquare(const Image& image, int size, double outline);
// The image at `scale` pixels a point: ⌈width·scale⌉ × ⌈height·scale⌉ pixels.
Pixmap rasterizeAt(const Image& image, double scale, double outline);
// The image at each of `pixmapSizes`.
std::vector<Pixmap> rasterize(const Image& image, double outline = 0);

}  // namespace velora::statusitem
