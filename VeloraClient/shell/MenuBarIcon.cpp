/*
 * Builds the status item's glyph from vector commands and keeps finished images in a process-wide
 * cache. make derives the height from the bar's thickness, combines it with the look into a key,
 * and calls draw only when the key is not found. The key must therefore cover every input that
 * changes the drawing, or one look would be served with the image of another.
 */
#include "VeloraClient/shell/MenuBarIcon.h"

#include <algorithm>
#include <charconv>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/statusitem/ImageCache.h"

namespace velora::MenuBarIcon {
namespace {

using statusitem::DrawCommand;
using statusitem::LineCap;
using statusitem::LineJoin;
using statusitem::Point;
using statusitem::Rgba;

statusitem::ImageCache<std::string>& cache() {
    // Shared by every status item of the process and never destroyed.
    static auto* const images = new statusitem::ImageCache<std::string>(cacheLimit);
    return *images;
}

// Without a precision argument to_chars ignores the locale and writes the shortest exact text, so
// equal heights give equal keys.
std::string shortestDecimal(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

DrawCommand stroke(std::vector<Point> points, bool closed, double width, LineJoin join, LineCap cap, Rgba color) {
    return DrawCommand{DrawCommand::Kind::stroke, std::move(points), closed, width, join, cap, color};
}

DrawCommand fill(std::vector<Point> points, Rgba color) {
    return DrawCommand{DrawCommand::Kind::fill, std::move(points), true, 1, LineJoin::miter, LineCap::butt, color};
}

std::shared_ptr<const statusitem::Image> draw(bool connected, ConnectionMode mode, bool dark, double height) {
    auto image = std::make_shared<statusitem::Image>();
    image->height = height;
    image->width = height * 1.15;
    image->scaleX = image->width / 30;
    image->scaleY = image->height / 30;
    const Rgba ink = dark ? Rgba{1, 1, 1, 1} : Rgba{0, 0, 0, 1};
    // dark describes the bar and darkInk the glyph, hence the negation: a dark bar gets the
    // lighter accent.
    const Rgba accent = modeColor(mode, !dark);
    // These are three neighbouring corners of the outline below, so the accent lines up with its
    // edges.
    const std::vector<Point> wedge{{9.2, 13.9}, {7.3, 5.9}, {14.5, 10.1}};

    image->commands.push_back(stroke({{1.5, 16.5}, {28.3, 28.3}, {21.5, 1.7}, {14.5, 10.1}, {7.3, 5.9}, {9.2, 13.9}},
                                     true, 1.8, LineJoin::round, LineCap::butt, ink));
    image->commands.push_back(stroke({{7.3, 5.9}, {12, 12}}, false, 1.3, LineJoin::miter, LineCap::round, ink));
    // Painted over the ink outline. The stroke is open, so the edge from {14.5, 10.1} back to
    // {9.2, 13.9} gets no accent line.
    if (connected) {
        image->commands.push_back(fill(wedge, accent));
        image->commands.push_back(stroke(wedge, false, 1.8, LineJoin::round, LineCap::round, accent));
    }
    image->commands.push_back(fill({{12, 12},
                                    {14.2, 21},
                                    {16.4, 21},
                                    {15.5, 17.5},
                                    {20, 18.3},
                                    {20.7, 21},
                                    {23, 21},
                                    {20.8, 12},
                                    {18.5, 12},
                                    {19.4, 15.8},
                                    {14.9, 15},
                                    {14.2, 12}},
                                   ink));
    // A template image is tinted by the bar and would lose its accent, so a connected glyph is not
    // one.
    image->isTemplate = !connected;
    image->accessibilityDescription = L10n::text("泰摩拉云服务");
    return image;
}

}  // namespace

// A thickness of 22 gives about 18.39; from 30 upwards the result stays at about 25.08.
double glyphHeight(double thickness) {
    return (0.88 * std::min(30.0, thickness)) * 0.95;
}

// While disconnected the mode is left out, which matches draw: it uses the mode only for the
// accent of a connected glyph.
std::string cacheKey(bool connected, ConnectionMode mode, bool dark, double height) {
    const std::string first = connected ? std::string(mode.rawValue()) : "off";
    return first + "-" + (dark ? "true" : "false") + "-" + shortestDecimal(height);
}

Rgba modeColor(ConnectionMode mode, bool darkInk) {
    switch (mode.value()) {
        case ConnectionMode::automatic:
            return darkInk ? Rgba{0.50, 0.18, 0.80, 1} : Rgba{0.78, 0.52, 1.00, 1};
        case ConnectionMode::global:
            return darkInk ? Rgba{0.82, 0.10, 0.16, 1} : Rgba{1.00, 0.43, 0.40, 1};
        case ConnectionMode::tun:
            return darkInk ? Rgba{0.00, 0.48, 0.24, 1} : Rgba{0.28, 0.88, 0.46, 1};
    }
    return {};
}

std::shared_ptr<const statusitem::Image> make(bool connected, ConnectionMode mode,
                                              std::optional<statusitem::Appearance> appearance) {
    const double height = glyphHeight(statusitem::StatusBar::system().thickness());
    // An absent appearance counts as a light bar.
    const bool dark = appearance && appearance->dark;
    const std::string key = cacheKey(connected, mode, dark, height);
    // Returning the same object lets refreshStatusItemIcon see that the button needs no new image.
    if (auto cached = cache().find(key)) return cached;
    auto image = draw(connected, mode, dark, height);
    cache().insert(key, image);
    return image;
}

}  // namespace velora::MenuBarIcon
