#pragma once

#include <cairo.h>

#include <string>
#include <vector>

#include "platform/statusitem/IconRaster.h"

// The status item's icon as a panel shows it in a slot of its size: by name when the item offers one
// (GTK's hosts fill a symbolic icon's shapes with the panel's foreground and draw any other in its
// own colours), else the pixmap of the slot's size, or the nearest larger one scaled down, composed
// over the panel as it is.
struct OfferedIcon {
    std::string name;
    std::string themePath;
    std::vector<velora::statusitem::Pixmap> pixmaps;
};

struct PanelColours {
    double background[3];
    double foreground[3];
};

// Draws the icon with its top left corner at x, y; false when it offers nothing to draw.
bool drawPanelIcon(cairo_t* cr, const OfferedIcon& icon, int slot, double x, double y, const PanelColours& panel);
