#pragma once

#include <ostream>

#include "platform/ui/Geometry.h"

// How test failures show points, sizes and rectangles (found by GoogleTest through the argument's
// namespace).
namespace velora::ui {

inline void PrintTo(const Point& point, std::ostream* out) {
    *out << "(" << point.x << ", " << point.y << ")";
}

inline void PrintTo(const Size& size, std::ostream* out) {
    *out << size.width << " x " << size.height;
}

inline void PrintTo(const Rect& rect, std::ostream* out) {
    PrintTo(rect.size, out);
    *out << " at ";
    PrintTo(rect.origin, out);
}

}  // namespace velora::ui
