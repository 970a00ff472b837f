#include "platform/ui/gtk/DbusMenuPopup.h"

#include <libdbusmenu-gtk/menu.h>

namespace velora::ui::gtk {

namespace {

constexpr guint readyCheckMs = 20;
constexpr guint readyChecks = 500;

}  // namespace

DbusMenuPopup::~DbusMenuPopup() {
    forget();
}

void DbusMenuPopup::forget() {
    if (readyCheck_) g_source_remove(readyCheck_);
    readyCheck_ = 0;
    if (!menu_) return;
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    g_object_unref(accelerators_);
    menu_ = nullptr;
}

bool DbusMenuPopup::popUp(const std::string& service, const std::string& objectPath, int x, int y) {
    if (service.empty() || objectPath.empty()) return false;
    if (menu_ && (service != service_ || objectPath != objectPath_)) forget();
    if (!menu_) {
        service_ = service;
        objectPath_ = objectPath;
        // One client per exporter, kept: its items follow the exported menu while it is closed too.
        menu_ = GTK_WIDGET(g_object_ref_sink(dbusmenu_gtkmenu_new(service_.data(), objectPath_.data())));
        accelerators_ = gtk_accel_group_new();
        dbusmenu_gtkclient_set_accel_group(dbusmenu_gtkmenu_get_client(DBUSMENU_GTKMENU(menu_)), accelerators_);
    }
    x_ = x;
    y_ = y;
    checksLeft_ = readyChecks;
    if (!readyCheck_ && !showIfReady()) {
        readyCheck_ = g_timeout_add(
            readyCheckMs,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<DbusMenuPopup*>(data);
                if (self->showIfReady() || --self->checksLeft_ == 0) {
                    self->readyCheck_ = 0;
                    return G_SOURCE_REMOVE;
                }
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    return true;
}

bool DbusMenuPopup::showIfReady() {
    DbusmenuGtkClient* client = dbusmenu_gtkmenu_get_client(DBUSMENU_GTKMENU(menu_));
    DbusmenuMenuitem* root = dbusmenu_client_get_root(DBUSMENU_CLIENT(client));
    const guint exported = root ? g_list_length(dbusmenu_menuitem_get_children(root)) : 0;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    const guint shown = g_list_length(children);
    g_list_free(children);
    // The client makes the widgets a while after the layout arrives: a menu opened before would
    // open as a sliver and grow under the pointer.
    if (exported == 0 || shown < exported) return false;

    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* rootWindow = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    GdkRectangle at{x_, y_, 1, 1};
    // The click was the panel's: the menu is opened for a release at the pointer, now.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_RELEASE);
    trigger->button.window = GDK_WINDOW(g_object_ref(rootWindow));
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.button = 1;
    gdk_event_set_device(trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
    // Beside a panel at any edge: flipped or slid onto the screen rather than cut off.
    g_object_set(menu_, "anchor-hints", GdkAnchorHints(GDK_ANCHOR_FLIP | GDK_ANCHOR_SLIDE | GDK_ANCHOR_RESIZE),
                 nullptr);
    gtk_menu_popup_at_rect(GTK_MENU(menu_), rootWindow, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
    return true;
}

}  // namespace velora::ui::gtk
