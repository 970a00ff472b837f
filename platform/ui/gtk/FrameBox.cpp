/*
 * Implements a GTK container that leaves its natural size and the placing of its children to two
 * callbacks. frameBoxNew creates the object and then attaches a heap-allocated Hooks to it; the
 * class functions reach the callbacks through that pointer and skip them while it is null.
 * Children live in one list in the order they were added, which add, remove and forall share. An
 * allocation stores the box's own rectangle first, then the hook allocates the children.
 */
#include "platform/ui/gtk/FrameBox.h"

#include <memory>
#include <utility>

namespace velora::ui::gtk {

namespace {

struct Hooks {
    std::function<void(GtkWidget*, const GtkAllocation&)> allocate;
    std::function<void(int*, int*)> natural;
};

struct FrameBox {
    // GObject needs the parent instance first, so that one pointer serves as GtkWidget,
    // GtkContainer and FrameBox.
    GtkContainer parent;
    GList* children;
    Hooks* hooks;  // owned through the object's data, freed with it
};

struct FrameBoxClass {
    GtkContainerClass parentClass;
};

G_DEFINE_TYPE(FrameBox, frame_box, GTK_TYPE_CONTAINER)

FrameBox* asBox(gpointer object) {
    return reinterpret_cast<FrameBox*>(object);
}

void frameBoxAdd(GtkContainer* container, GtkWidget* child) {
    FrameBox* box = asBox(container);
    box->children = g_list_append(box->children, child);
    gtk_widget_set_parent(child, GTK_WIDGET(container));
}

void frameBoxRemove(GtkContainer* container, GtkWidget* child) {
    FrameBox* box = asBox(container);
    GList* link = g_list_find(box->children, child);
    // A widget that is not in the list is left alone: unparenting it would take it from another
    // container.
    if (!link) return;
    gtk_widget_unparent(child);
    box->children = g_list_delete_link(box->children, link);
}

void frameBoxForall(GtkContainer* container, gboolean, GtkCallback callback, gpointer data) {
    // The callback may remove the child it is given.
    GList* copy = g_list_copy(asBox(container)->children);
    for (GList* link = copy; link; link = link->next) callback(GTK_WIDGET(link->data), data);
    g_list_free(copy);
}

void frameBoxPreferredWidth(GtkWidget* widget, int* minimum, int* natural) {
    int width = 0;
    int height = 0;
    // GTK asks for width and height separately, so the hook computes both each time and one is
    // dropped.
    if (Hooks* hooks = asBox(widget)->hooks) hooks->natural(&width, &height);
    *minimum = 0;
    *natural = width;
}

void frameBoxPreferredHeight(GtkWidget* widget, int* minimum, int* natural) {
    int width = 0;
    int height = 0;
    if (Hooks* hooks = asBox(widget)->hooks) hooks->natural(&width, &height);
    *minimum = 0;
    *natural = height;
}

void frameBoxSizeAllocate(GtkWidget* widget, GtkAllocation* allocation) {
    gtk_widget_set_allocation(widget, allocation);
    if (Hooks* hooks = asBox(widget)->hooks) hooks->allocate(widget, *allocation);
}

void frame_box_class_init(FrameBoxClass* type) {
    auto* widget = GTK_WIDGET_CLASS(type);
    widget->get_preferred_width = frameBoxPreferredWidth;
    widget->get_preferred_height = frameBoxPreferredHeight;
    widget->size_allocate = frameBoxSizeAllocate;
    auto* container = GTK_CONTAINER_CLASS(type);
    container->add = frameBoxAdd;
    container->remove = frameBoxRemove;
    container->forall = frameBoxForall;
}

void frame_box_init(FrameBox* box) {
    // Without a window of its own the box lives in its parent's coordinates, so the hook must add
    // the box's x and y to each child's.
    gtk_widget_set_has_window(GTK_WIDGET(box), FALSE);
    box->children = nullptr;
    box->hooks = nullptr;
}

}  // namespace

GtkWidget* frameBoxNew(std::function<void(GtkWidget*, const GtkAllocation&)> allocate,
                       std::function<void(int*, int*)> natural) {
    auto* box = asBox(g_object_new(frame_box_get_type(), nullptr));
    auto hooks = std::make_unique<Hooks>(Hooks{std::move(allocate), std::move(natural)});
    box->hooks = hooks.get();
    // Ownership moves to the object, whose finalisation runs the callback that deletes the hooks.
    g_object_set_data_full(G_OBJECT(box), "velora-frame-box-hooks", hooks.release(),
                           [](gpointer data) { std::unique_ptr<Hooks>(static_cast<Hooks*>(data)); });
    return GTK_WIDGET(box);
}

bool isFrameBox(GtkWidget* widget) {
    return G_TYPE_CHECK_INSTANCE_TYPE(widget, frame_box_get_type());
}

}  // namespace velora::ui::gtk
