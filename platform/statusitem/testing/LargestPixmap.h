#pragma once

#include <gio/gio.h>

#include <vector>

#include "platform/statusitem/IconRaster.h"

namespace velora::statusitem::testing {

// The largest pixmap of an item's IconPixmap (a(iiay), or a variant holding one) as the item sent
// it: A, R, G, B per pixel. Empty when there is none.
Pixmap largestPixmap(GVariant* pixmaps);
// Every pixmap of it, in the order sent.
std::vector<Pixmap> allPixmaps(GVariant* pixmaps);

}  // namespace velora::statusitem::testing
