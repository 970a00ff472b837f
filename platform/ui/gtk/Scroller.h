#pragma once

#include <gtk/gtk.h>

#include "platform/ui/Geometry.h"

namespace velora::ui::gtk {

// How far the part a scrolled window shows lies from its child's top-left corner: a model scroll
// position's offset, which a window's content and a scroll view's document share.
Size scrollOffsetOf(GtkScrolledWindow* scroller);
// Shows the part `offset` from the child's top-left corner (as far as the scroller's ranges reach).
void showScrollOffset(GtkScrolledWindow* scroller, Size offset);

}  // namespace velora::ui::gtk
