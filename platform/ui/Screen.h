#pragma once

#include "platform/ui/Geometry.h"

namespace velora::ui {

// A monitor in global coordinates; `visibleFrame` leaves out panels and docks.
struct Screen {
    Rect frame;
    Rect visibleFrame;
    bool operator==(const Screen&) const = default;
};

}  // namespace velora::ui
