#pragma once

#include <gtk/gtk.h>

#include "platform/ui/View.h"
#include "platform/ui/gtk/GtkViewPeer.h"

namespace velora::ui::gtk {

// How the back-end shows one kind of model view. A control type is one entry: the widget it makes,
// the signals that bring the user's input to the model, and how the model's state (a background
// included) reaches the widget.
struct ViewKind {
    // Whether `view` is of this kind.
    bool (*matches)(const View& view);
    // The widget showing the view; views it holds itself (a scroll view's document) get their peers
    // from `host` here.
    GtkWidget* (*make)(View& view, PeerHost& host);
    // Connects the widget's signals through `GtkViewPeer::connect`.
    void (*connect)(GtkViewPeer& peer);
    // Applies the model's state to the widget (the peer has applied what every view has).
    void (*sync)(GtkViewPeer& peer);
    // Shows the part of the view's document the program scrolled to.
    void (*syncScroll)(GtkViewPeer& peer);
};

// The first kind that matches `view`; a plain view's when none other does.
const ViewKind& viewKindOf(const View& view);

// Marks a widget made elsewhere (a web page) that a view hands over.
inline constexpr const char* nativeViewKey = "velora-native-view";

}  // namespace velora::ui::gtk
