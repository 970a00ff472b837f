#pragma once

#include <gtk/gtk.h>

#include <utility>
#include <vector>

#include "platform/ui/View.h"
#include "platform/ui/ViewPeer.h"

namespace velora::ui::gtk {

struct ViewKind;

// What a view's peer needs of the window peer that builds and places the widgets.
class PeerHost {
public:
    virtual ~PeerHost() = default;
    // Makes the peers of `view` and of the views below it; returns the view's widget.
    virtual GtkWidget* build(View& view) = 0;
    // A plain view's box got its place: the subviews' widgets take theirs.
    virtual void boxAllocated(View& view, const GtkAllocation& allocation) = 0;
    // Whether the window peer is placing the widgets itself (a frame set meanwhile needs no resize).
    virtual bool inAllocation() const = 0;
};

// One model view's widget, made, connected and synced as the view's kind says.
class GtkViewPeer final : public ViewPeer {
public:
    // Takes a reference of its own on `widget`.
    GtkViewPeer(View& view, const ViewKind& kind, PeerHost& host, GtkWidget* widget);
    ~GtkViewPeer() override;
    GtkViewPeer(const GtkViewPeer&) = delete;
    GtkViewPeer& operator=(const GtkViewPeer&) = delete;

    void sync() override;
    void syncFrame() override;
    void focus() override;
    void syncScroll() override;

    View& view() const { return view_; }
    GtkWidget* widget() const { return widget_; }
    // Whether the peer is applying the model: the widget's signals meanwhile are not the user's.
    bool syncing() const { return syncing_; }

    // Connects `handler` to a signal of the widget or of an object it holds, with this peer as its
    // data; disconnected when the peer goes.
    void connect(gpointer instance, const char* signal, GCallback handler);

    // Marks the peer as syncing while it lives.
    class Guard {
    public:
        explicit Guard(bool& flag) : flag_(flag), previous_(std::exchange(flag, true)) {}
        ~Guard() { flag_ = previous_; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        bool& flag_;
        bool previous_;
    };
    Guard syncGuard() { return Guard(syncing_); }

private:
    View& view_;
    const ViewKind& kind_;
    PeerHost& host_;
    GtkWidget* widget_;
    bool syncing_ = false;
    std::vector<std::pair<GObject*, gulong>> connections_;
};

// The peer of a realised view, or null.
GtkViewPeer* peerOf(const View& view);

}  // namespace velora::ui::gtk
