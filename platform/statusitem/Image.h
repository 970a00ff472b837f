#pragma once

#include <string>
#include <vector>

namespace velora::statusitem {

struct Rgba {
    double r = 0;
    double g = 0;
    double b = 0;
    double a = 1;
    bool operator==(const Rgba&) const = default;
};

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

enum class LineJoin { miter, round };
enum class LineCap { butt, round };

struct DrawCommand {
    enum class Kind { stroke, fill };
    Kind kind = Kind::stroke;
    std::vector<Point> points;
    bool closed = false;
    double lineWidth = 1;
    LineJoin join = LineJoin::miter;
    LineCap cap = LineCap::butt;
    Rgba color;
    bool operator==(const DrawCommand&) const = default;
};

// A vector image: commands in drawing order, y up from the bottom left, every point scaled by
// (scaleX, scaleY). Immutable once made; held by shared_ptr and compared by identity.
struct Image {
    double width = 0;
    double height = 0;
    double scaleX = 1;
    double scaleY = 1;
    std::vector<DrawCommand> commands;
    bool isTemplate = false;
    std::string accessibilityDescription;
};

}  // namespace velora::statusitem
