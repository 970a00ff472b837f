#include "platform/statusitem/IconRaster.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace velora::statusitem {

namespace {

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

Pixmap draw(const Image& image, const Frame& frame, double outline) {
    Pixmap pixmap;
    pixmap.width = frame.width;
    pixmap.height = frame.height;
    if (pixmap.width <= 0 || pixmap.height <= 0) return pixmap;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixmap.width, pixmap.height);
    cairo_t* cr = cairo_create(surface);
    const double sx = image.scaleX * frame.scale;
    const double sy = image.scaleY * frame.scale;
    const double halo = outline > 0 ? outlinePixels(outline, frame.scale) : 0;
    auto trace = [&](const DrawCommand& command) {
        // The image's y grows upwards from the bottom left; cairo's downwards from the top left.
        auto to = [&](const Point& p, auto op) {
            op(cr, frame.offsetX + p.x * sx, pixmap.height - frame.offsetY - p.y * sy);
        };
        cairo_new_path(cr);
        to(command.points.front(), cairo_move_to);
        for (std::size_t i = 1; i < command.points.size(); ++i) to(command.points[i], cairo_line_to);
        if (command.closed) cairo_close_path(cr);
    };
    auto width = [&](const DrawCommand& command) {
        return command.kind == DrawCommand::Kind::fill ? 0 : command.lineWidth * (sx + sy) / 2;
    };
    auto outlineOf = [&](const DrawCommand& command, const Rgba& color) {
        if (command.points.empty()) return;
        cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        trace(command);
        if (command.kind == DrawCommand::Kind::fill) cairo_fill_preserve(cr);
        cairo_set_line_width(cr, width(command) + 2 * halo);
        cairo_stroke(cr);
    };
    auto shape = [&](const DrawCommand& command) {
        if (command.points.empty()) return;
        trace(command);
        cairo_set_source_rgba(cr, command.color.r, command.color.g, command.color.b, command.color.a);
        if (command.kind == DrawCommand::Kind::fill) {
            cairo_fill(cr);
            return;
        }
        cairo_set_line_width(cr, width(command));
        cairo_set_line_join(cr, command.join == LineJoin::round ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
        cairo_set_line_cap(cr, command.cap == LineCap::round ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
        cairo_stroke(cr);
    };
    const auto& commands = image.commands;
    if (halo > 0 && !commands.empty()) {
        const Rgba around = outlineColor(commands.front().color);
        for (const DrawCommand& command : commands) outlineOf(command, around);
    }
    // Runs of shapes of one colour; a run in another colour than the first is outlined anew.
    for (std::size_t begin = 0; begin < commands.size();) {
        std::size_t end = begin + 1;
        while (end < commands.size() && commands[end].color == commands[begin].color) ++end;
        if (halo > 0 && commands[begin].color != commands.front().color) {
            for (std::size_t i = begin; i < end; ++i) outlineOf(commands[i], outlineColor(commands[begin].color));
        }
        for (std::size_t i = begin; i < end; ++i) shape(commands[i]);
        begin = end;
    }
    cairo_destroy(cr);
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
                return a == 0 ? 0 : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (value * 255 + a / 2) / a));
            };
            pixmap.argb.push_back(static_cast<std::uint8_t>(a));
            pixmap.argb.push_back(channel(16));
            pixmap.argb.push_back(channel(8));
            pixmap.argb.push_back(channel(0));
        }
    }
    cairo_surface_destroy(surface);
    return pixmap;
}

}  // namespace

Rgba outlineColor(const Rgba& color) {
    const double luminance = 0.2126 * linear(color.r) + 0.7152 * linear(color.g) + 0.0722 * linear(color.b);
    return luminance < 0.179 ? Rgba{1, 1, 1, 1} : Rgba{0, 0, 0, 1};
}

int outlinePixels(double outline, double pixelsPerPoint) {
    return std::max(1, static_cast<int>(std::lround(outline * pixelsPerPoint)));
}

Pixmap rasterizeSquare(const Image& image, int size, double outline) {
    const double side = std::max(image.width, image.height);
    if (side <= 0) return {};
    const double scale = size / side;
    return draw(image, {size, size, (side - image.width) / 2 * scale, (side - image.height) / 2 * scale, scale},
                outline);
}

Pixmap rasterizeAt(const Image& image, double scale, double outline) {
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
