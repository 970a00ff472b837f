#include "platform/statusitem/IconRaster.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace velora::statusitem {

namespace {

double linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

// White behind dark colours, black behind light ones: the colours' mean relative luminance
// against 0.179, where black and white stand out from a colour equally.
Rgba outlineColor(const Image& image) {
    double sum = 0;
    for (const DrawCommand& command : image.commands) {
        sum += 0.2126 * linear(command.color.r) + 0.7152 * linear(command.color.g) + 0.0722 * linear(command.color.b);
    }
    const bool dark = image.commands.empty() || sum / static_cast<double>(image.commands.size()) < 0.179;
    return dark ? Rgba{1, 1, 1, 1} : Rgba{0, 0, 0, 1};
}

}  // namespace

Pixmap rasterizeAt(const Image& image, double scale, double outline) {
    Pixmap pixmap;
    pixmap.width = static_cast<int>(std::ceil(image.width * scale));
    pixmap.height = static_cast<int>(std::ceil(image.height * scale));
    if (pixmap.width <= 0 || pixmap.height <= 0) return pixmap;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixmap.width, pixmap.height);
    cairo_t* cr = cairo_create(surface);
    const double sx = image.scaleX * scale;
    const double sy = image.scaleY * scale;
    const Rgba outlineRgba = outlineColor(image);
    auto trace = [&](const DrawCommand& command) {
        // The image's y grows upwards from the bottom left; cairo's downwards from the top left.
        cairo_new_path(cr);
        cairo_move_to(cr, command.points.front().x * sx, pixmap.height - command.points.front().y * sy);
        for (std::size_t i = 1; i < command.points.size(); ++i) {
            cairo_line_to(cr, command.points[i].x * sx, pixmap.height - command.points[i].y * sy);
        }
        if (command.closed) cairo_close_path(cr);
    };
    if (outline > 0) {
        cairo_set_source_rgba(cr, outlineRgba.r, outlineRgba.g, outlineRgba.b, outlineRgba.a);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        for (const DrawCommand& command : image.commands) {
            if (command.points.empty()) continue;
            trace(command);
            const double drawn = command.kind == DrawCommand::Kind::fill ? 0 : command.lineWidth * (sx + sy) / 2;
            if (command.kind == DrawCommand::Kind::fill) cairo_fill_preserve(cr);
            cairo_set_line_width(cr, drawn + 2 * outline * scale);
            cairo_stroke(cr);
        }
    }
    for (const DrawCommand& command : image.commands) {
        if (command.points.empty()) continue;
        trace(command);
        cairo_set_source_rgba(cr, command.color.r, command.color.g, command.color.b, command.color.a);
        if (command.kind == DrawCommand::Kind::fill) {
            cairo_fill(cr);
        } else {
            cairo_set_line_width(cr, command.lineWidth * (sx + sy) / 2);
            cairo_set_line_join(cr, command.join == LineJoin::round ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
            cairo_set_line_cap(cr, command.cap == LineCap::round ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
            cairo_stroke(cr);
        }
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

std::vector<Pixmap> rasterize(const Image& image, double outline) {
    return {rasterizeAt(image, 1, outline), rasterizeAt(image, 2, outline)};
}

}  // namespace velora::statusitem
