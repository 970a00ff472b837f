/*
 * Turns a vector image into pixmaps with an optional contrasting outline. The public functions
 * choose a pixel frame, a centred square or the scaled size, and hand it to draw, which works in
 * two passes. Cairo first draws the outlines and the shapes in the first command's colour, and the
 * result is copied out. Runs in other colours are then written into that copy as hard-edged
 * pixels, so they must come last. Painter holds the mapping from image points to frame pixels that
 * both passes share.
 */
#include "platform/statusitem/IconRaster.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <span>

namespace velora::statusitem {

namespace {

// Undoes the sRGB curve, since the luminance weights apply to linear light: a channel of 0.5 gives
// about 0.214.
double linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

struct Frame {
    int width = 0;
    int height = 0;
    double offsetX = 0;  // in pixels
    double offsetY = 0;
    double scale = 1;  // pixels a point
};

// Draws the image's commands in pixels of a frame.
class Painter {
public:
    Painter(const Image& image, const Frame& frame, double halo)
        : frame_(frame), sx_(image.scaleX * frame.scale), sy_(image.scaleY * frame.scale), halo_(halo) {}

    void outline(cairo_t* cr, const DrawCommand& command, const Rgba& color) const {
        if (command.points.empty()) return;
        cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        trace(cr, command);
        if (command.kind == DrawCommand::Kind::fill) cairo_fill_preserve(cr);
        cairo_set_line_width(cr, width(command) + 2 * halo_);
        cairo_stroke(cr);
    }

    void shape(cairo_t* cr, const DrawCommand& command) const {
        if (command.points.empty()) return;
        trace(cr, command);
        cairo_set_source_rgba(cr, command.color.r, command.color.g, command.color.b, command.color.a);
        if (command.kind == DrawCommand::Kind::fill) {
            cairo_fill(cr);
            return;
        }
        cairo_set_line_width(cr, width(command));
        cairo_set_line_join(cr, command.join == LineJoin::round ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
        cairo_set_line_cap(cr, command.cap == LineCap::round ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
        cairo_stroke(cr);
    }

private:
    void trace(cairo_t* cr, const DrawCommand& command) const {
        // The image's y grows upwards from the bottom left; cairo's downwards from the top left.
        auto to = [&](const Point& p, auto op) {
            // With an unscaled 20 by 10 image in a 40 pixel square, the scale is 2 and offsetY is
            // 10, so y 0 lands at 30 and y 10 at 10, leaving equal margins.
            op(cr, frame_.offsetX + p.x * sx_, frame_.height - frame_.offsetY - p.y * sy_);
        };
        cairo_new_path(cr);
        to(command.points.front(), cairo_move_to);
        for (std::size_t i = 1; i < command.points.size(); ++i) to(command.points[i], cairo_line_to);
        if (command.closed) cairo_close_path(cr);
    }
    // One pen width serves both axes, so unequal scales are averaged: lineWidth 2 with scales 1
    // and 3 gives 4.
    double width(const DrawCommand& command) const {
        return command.kind == DrawCommand::Kind::fill ? 0 : command.lineWidth * (sx_ + sy_) / 2;
    }

    Frame frame_;
    double sx_;
    double sy_;
    double halo_;
};

// The pixels the commands cover at least half of, row by row.
std::vector<bool> covered(const Painter& painter, std::span<const DrawCommand> commands, const Frame& frame) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, frame.width, frame.height);
    cairo_t* cr = cairo_create(surface);
    for (const DrawCommand& command : commands) {
        DrawCommand opaque = command;
        // Coverage alone must decide: at an alpha of 0.4 even a fully covered pixel would reach
        // only 102 and miss the threshold of 128.
        opaque.color.a = 1;
        painter.shape(cr, opaque);
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::vector<bool> pixels(static_cast<std::size_t>(frame.width) * frame.height);
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) pixels[y * frame.width + x] = data[y * stride + x] >= 128;
    }
    cairo_surface_destroy(surface);
    return pixels;
}

// The pixels within `reach` of a set one, all round (a pixel's corner neighbours included).
std::vector<bool> dilated(const std::vector<bool>& pixels, int width, int height, int reach) {
    std::vector<bool> out(pixels.size());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (!pixels[y * width + x]) continue;
            for (int dy = -reach; dy <= reach; ++dy) {
                for (int dx = -reach; dx <= reach; ++dx) {
                    const int nx = x + dx;
                    const int ny = y + dy;
                    // The bound rounds off the corners of the square: reach 1 allows 2, which
                    // takes in the diagonal (1, 1); reach 2 allows 6, which takes (2, 1) at 5 but
                    // not (2, 2) at 8.
                    if (nx < 0 || ny < 0 || nx >= width || ny >= height || dx * dx + dy * dy > reach * (reach + 1)) {
                        continue;
                    }
                    out[ny * width + nx] = true;
                }
            }
        }
    }
    return out;
}

// Replaces pixels outright, alpha included, with no blending. The mask must have the pixmap's
// size, since its index i addresses the four bytes from i * 4.
void paint(Pixmap& pixmap, const std::vector<bool>& pixels, const Rgba& color) {
    auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (!pixels[i]) continue;
        std::uint8_t* p = &pixmap.argb[i * 4];
        p[0] = byte(color.a);
        p[1] = byte(color.r);
        p[2] = byte(color.g);
        p[3] = byte(color.b);
    }
}

Pixmap draw(const Image& image, const Frame& frame, double outline) {
    Pixmap pixmap;
    pixmap.width = frame.width;
    pixmap.height = frame.height;
    if (pixmap.width <= 0 || pixmap.height <= 0) return pixmap;
    const int halo = outline > 0 ? outlinePixels(outline, frame.scale) : 0;
    const Painter painter(image, frame, halo);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixmap.width, pixmap.height);
    cairo_t* cr = cairo_create(surface);
    const auto& commands = image.commands;
    if (halo > 0 && !commands.empty()) {
        const Rgba around = outlineColor(commands.front().color);
        // All outlines are drawn before any shape; otherwise the outline of a later shape would
        // cover an earlier one.
        for (const DrawCommand& command : commands) painter.outline(cr, command, around);
    }
    // The glyph's own shapes first; runs of shapes in another colour, its marks, go over all of it.
    std::vector<std::span<const DrawCommand>> marks;
    // Each pass takes the longest run of one colour. Five commands coloured A A B B A give three
    // runs: the first and last are drawn now, and the middle one becomes a mark that ends up above
    // both. The spans point into the image's commands and copy nothing.
    for (std::size_t begin = 0; begin < commands.size();) {
        std::size_t end = begin + 1;
        while (end < commands.size() && commands[end].color == commands[begin].color) ++end;
        if (commands[begin].color != commands.front().color) {
            marks.emplace_back(commands.data() + begin, end - begin);
        } else {
            for (std::size_t i = begin; i < end; ++i) painter.shape(cr, commands[i]);
        }
        begin = end;
    }
    cairo_destroy(cr);
    // Pending drawing must reach memory before the pixels are read directly.
    cairo_surface_flush(surface);

    // Cairo keeps premultiplied native-endian 32-bit words.
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    pixmap.argb.reserve(static_cast<std::size_t>(pixmap.width) * pixmap.height * 4);
    for (int y = 0; y < pixmap.height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (int x = 0; x < pixmap.width; ++x) {
            std::uint32_t word = row[x];
            std::uint32_t a = word >> 24;
            auto channel = [&](int shift) -> std::uint8_t {
                std::uint32_t value = (word >> shift) & 0xff;
                // Divides the alpha back out, rounding to nearest: value 64 at alpha 128 gives
                // (16320 + 64) / 128 = 128. Alpha 0 is answered first, as it would divide by zero.
                return a == 0 ? 0 : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (value * 255 + a / 2) / a));
            };
            pixmap.argb.push_back(static_cast<std::uint8_t>(a));
            pixmap.argb.push_back(channel(16));
            pixmap.argb.push_back(channel(8));
            pixmap.argb.push_back(channel(0));
        }
    }
    cairo_surface_destroy(surface);

    // A mark lies on whole pixels (those it covers at least half of) in a ring of whole pixels of the
    // colour that stands out from it: a smooth edge would blend the two into colours that stand out
    // from neither, and only a whole ring parts the mark from the glyph and from any panel.
    for (std::span<const DrawCommand> mark : marks) {
        const std::vector<bool> pixels = covered(painter, mark, frame);
        // The dilated set contains the mark itself, so the ring goes down first and the mark's own
        // pixels are painted back over it.
        if (halo > 0)
            paint(pixmap, dilated(pixels, pixmap.width, pixmap.height, halo), outlineColor(mark.front().color));
        paint(pixmap, pixels, mark.front().color);
    }
    return pixmap;
}

}  // namespace

Rgba outlineColor(const Rgba& color) {
    // Pure blue comes to 0.0722 and gets white, pure red to 0.2126 and gets black; the colour's
    // alpha plays no part.
    const double luminance = 0.2126 * linear(color.r) + 0.7152 * linear(color.g) + 0.0722 * linear(color.b);
    return luminance < 0.179 ? Rgba{1, 1, 1, 1} : Rgba{0, 0, 0, 1};
}

int outlinePixels(double outline, double pixelsPerPoint) {
    // An outline of 1 point at 0.4 pixels a point rounds to 0 and is raised to 1. An outline of 0
    // would be raised too, so draw asks only when it is positive.
    return std::max(1, static_cast<int>(std::lround(outline * pixelsPerPoint)));
}

Pixmap rasterizeSquare(const Image& image, int size, double outline) {
    const double side = std::max(image.width, image.height);
    // Avoids dividing by zero below; the result is a pixmap of 0 by 0.
    if (side <= 0) return {};
    const double scale = size / side;
    return draw(image, {size, size, (side - image.width) / 2 * scale, (side - image.height) / 2 * scale, scale},
                outline);
}

Pixmap rasterizeAt(const Image& image, double scale, double outline) {
    // With offsets of 0, the part of a pixel that ceil adds falls at the top and right: 10 points
    // at 1.25 fill 12.5 pixels of a 13 pixel frame.
    return draw(image,
                {static_cast<int>(std::ceil(image.width * scale)), static_cast<int>(std::ceil(image.height * scale)), 0,
                 0, scale},
                outline);
}

std::vector<Pixmap> rasterize(const Image& image, double outline) {
    std::vector<Pixmap> pixmaps;
    for (int size : pixmapSizes) pixmaps.push_back(rasterizeSquare(image, size, outline));
    return pixmaps;
}

}  // namespace velora::statusitem
