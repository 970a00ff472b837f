/*
 * Treats a scrolled window's two adjustments as one offset: width is the horizontal value, height
 * the vertical.
 */
#include "platform/ui/gtk/Scroller.h"

namespace velora::ui::gtk {

Size scrollOffsetOf(GtkScrolledWindow* scroller) {
    return {gtk_adjustment_get_value(gtk_scrolled_window_get_hadjustment(scroller)),
            gtk_adjustment_get_value(gtk_scrolled_window_get_vadjustment(scroller))};
}

// A changed value emits value-changed, so connected handlers run before this returns.
void showScrollOffset(GtkScrolledWindow* scroller, Size offset) {
    gtk_adjustment_set_value(gtk_scrolled_window_get_hadjustment(scroller), offset.width);
    gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(scroller), offset.height);
}

}  // namespace velora::ui::gtk
