#pragma once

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

// The image at 1× and 2×: ⌈width·s⌉ × ⌈height·s⌉ pixels each, drawn with cairo. With an outline
// (in points), every shape is first drawn that much wider all round in black or white, whichever
// stands out more from the image's own colours: hosts show a pixmap as it is on panels of any
// colour, and the outline keeps the glyph legible on the ones its ink does not stand out from.
std::vector<Pixmap> rasterize(const Image& image, double outline = 0);
Pixmap rasterizeAt(const Image& image, double scale, double outline);

}  // namespace velora::statusitem
