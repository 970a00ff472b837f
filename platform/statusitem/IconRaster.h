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

// The image at 1× and 2×: ⌈width·s⌉ × ⌈height·s⌉ pixels each, drawn with cairo.
std::vector<Pixmap> rasterize(const Image& image);
Pixmap rasterize(const Image& image, double scale);

}  // namespace velora::statusitem
