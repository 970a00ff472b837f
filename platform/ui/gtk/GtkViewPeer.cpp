/*
 * Holds one model view's GTK widget: the state that views share is applied here, and the rest is
 * left to the view's kind. The syncing flag is set meanwhile, so that signal handlers can tell the
 * model's changes from the user's. Connections made through connect last until the destructor.
 */
#include "platform/ui/gtk/GtkViewPeer.h"

#include "platform/ui/gtk/ViewKinds.h"

namespace velora::ui::gtk {

GtkViewPeer::GtkViewPeer(View& view, const ViewKind& kind, PeerHost& host, GtkWidget* widget)
    : view_(view), kind_(kind), host_(host), widget_(widget) {
    g_object_ref_sink(widget_);
}

GtkViewPeer::~GtkViewPeer() {
    // Handlers go first, so destroying the widget cannot call one with a half-destroyed peer.
    for (auto [instance, handler] : connections_) {
        g_signal_handler_disconnect(instance, handler);
        g_object_unref(instance);
    }
    gtk_widget_destroy(widget_);
    g_object_unref(widget_);
}

void GtkViewPeer::connect(gpointer instance, const char* signal, GCallback handler) {
    gulong id = g_signal_connect(instance, signal, handler, this);
    connections_.emplace_back(G_OBJECT(g_object_ref(instance)), id);
}

void GtkViewPeer::syncFrame() {
    if (host_.inAllocation()) return;
    if (GtkWidget* parent = gtk_widget_get_parent(widget_)) gtk_widget_queue_resize(parent);
}

void GtkViewPeer::sync() {
    Guard guard(syncing_);
    gtk_widget_set_visible(widget_, !view_.hidden());
    const auto& tip = view_.toolTip();
    gtk_widget_set_tooltip_text(widget_, tip ? tip->c_str() : nullptr);
    if (!view_.accessibilityLabel().empty()) {
        atk_object_set_name(gtk_widget_get_accessible(widget_), view_.accessibilityLabel().c_str());
    }
    kind_.sync(*this);
}

void GtkViewPeer::focus() {
    // Ends a grab that a focus-in handler set off, as that handler holds the flag.
    if (syncing_) return;
    Guard guard(syncing_);
    gtk_widget_grab_focus(widget_);
}

void GtkViewPeer::syncScroll() {
    kind_.syncScroll(*this);
}

GtkViewPeer* peerOf(const View& view) {
    return static_cast<GtkViewPeer*>(view.peer());
}

}  // namespace velora::ui::gtk
