#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace velora::ui::gtk {

// A container that places each child where the model's frame says; `allocate` runs on every
// size allocation with the box's new size and places the children itself.
GtkWidget* frameBoxNew(std::function<void(GtkWidget* box, const GtkAllocation& allocation)> allocate,
                       std::function<void(int* width, int* height)> natural);
bool isFrameBox(GtkWidget* widget);

}  // namespace velora::ui::gtk
