/*
 * Keeps a GTK window and its model Window in step in both directions. Changes from the program
 * arrive through sync, syncFrame and syncScroll; allocations, moves and scrolling by the user go
 * back through toolkitChangedContentSize, userChangedFrame and userScrolled. The flag
 * inAllocation_ marks the time in which an allocation updates the model, so that syncFrame does
 * not answer with another resize. Views get their widgets from build and their places from
 * placeChildren, which runs on every allocation. GTK's y grows downwards and the model's upwards,
 * and primaryScreenTop is the line both are converted at.
 */
#include "platform/ui/gtk/GtkPeers.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/TitleBarButtons.h"
#include "platform/ui/gtk/GtkTheme.h"
#include "platform/ui/gtk/GtkViewPeer.h"
#include "platform/ui/gtk/Scroller.h"
#include "platform/ui/gtk/ViewKinds.h"

namespace velora::ui::gtk {

namespace {

// Whether the keyboard focus is inside a widget made elsewhere: it moves its own focus with Tab, and only a
// Tab it leaves unhandled (past its last field) moves on through the window's views.
bool focusInNativeView(GtkWindow* window) {
    // Climbs from the focused widget to the window, since the mark sits on the outermost widget of
    // a native view and the focus may be deep inside it. With nothing focused the answer is false.
    for (GtkWidget* widget = gtk_window_get_focus(window); widget; widget = gtk_widget_get_parent(widget))
        if (g_object_get_data(G_OBJECT(widget), nativeViewKey)) return true;
    return false;
}

// Control+key: the main menu's key equivalents (Control stands in for Command).
gboolean performShortcut(const GdkEventKey* event) {
    constexpr auto others = GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK | GDK_HYPER_MASK;
    // Shift is not among the modifiers refused, and the key is lowered before the lookup, so
    // Control+Shift+Q is offered to the menu as "q".
    if (!(event->state & GDK_CONTROL_MASK) || (event->state & others)) return FALSE;
    gunichar character = gdk_keyval_to_unicode(gdk_keyval_to_lower(event->keyval));
    // Arrows, function keys and the like stand for no character and stay with GTK.
    if (!character) return FALSE;
    // g_unichar_to_utf8 writes at most six bytes and no terminator; the zeroed buffer supplies it.
    char key[8] = {};
    g_unichar_to_utf8(character, key);
    return Application::shared().performKeyEquivalent(key);
}

// The model owns this object through its peer pointer, so the reference back to the model stays
// valid for the peer's whole life. As PeerHost it also builds the widgets of the window's views
// and hears of their boxes' allocations.
class GtkWindowPeer final : public WindowPeer, public PeerHost {
public:
    explicit GtkWindowPeer(Window& window);
    ~GtkWindowPeer() override;

    void sync() override;
    void orderFront(bool activate) override;
    void orderOut() override;
    void syncFrame() override;
    void syncScroll() override;
    void viewAdded(View& view) override;
    // Each peer belongs to its view once build has made it, so the window has no list of its own
    // to update.
    void viewRemoved(View&) override {}
    void attachAsSheet(Window& parent) override;
    void detachSheet() override;
    double titleTextWidth() const override;

    GtkWidget* build(View& view) override;
    void boxAllocated(View& view, const GtkAllocation& allocation) override;
    bool inAllocation() const override { return inAllocation_; }

private:
    void placeChildren(View& view, const GtkAllocation& allocation);
    void contentAllocated(const GtkAllocation& allocation);
    // The part of the content shown got its place: the model's frame and scroll offset follow.
    void viewportAllocated(const GtkAllocation& allocation);
    // What the toolkit sizes the window by: the content's least size, and the part shown, which
    // scrolls where the content is larger.
    void syncSize();
    void move();
    // The user or the window manager moved the window: the model's origin follows.
    void moved();
    // A borderless window with a corner radius: rounded by the compositor's alpha, else by a shape.
    void reshape();
    static gboolean buttonPressed(GtkWidget*, GdkEventButton* event, gpointer self);

    Window& model_;
    GtkWidget* window_;
    // Null for a window without a title bar of ours, which sync and titleTextWidth check for.
    GtkWidget* title_ = nullptr;
    // Set by the constructor before its first sync; syncSize and syncScroll use it unchecked.
    GtkWidget* scroller_ = nullptr;
    // Made by attachAsSheet and released in the destructor, not when the sheet is detached.
    GtkWindowGroup* group_ = nullptr;
    bool inAllocation_ = false;
};

GtkWindowPeer::GtkWindowPeer(Window& window) : model_(window), window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
    installThemeClasses();
    // A reference of our own beside GTK's keeps this pointer valid until the idle callback queued
    // by the destructor gives it back.
    g_object_ref_sink(window_);
    const WindowStyle& style = model_.style();
    GtkWindow* native = GTK_WINDOW(window_);
    if (style.titled && !style.borderless) {
        // A title bar of ours: the window's buttons where the desktop's button layout puts them.
        GtkWidget* bar = gtk_header_bar_new();
        title_ = gtk_label_new(nullptr);
        gtk_style_context_add_class(gtk_widget_get_style_context(title_), "title");
        // The title never widens the window (a fixed-size window takes its natural width): it asks
        // for almost nothing, takes the middle of the bar and is cut with "…" where it is longer.
        gtk_label_set_ellipsize(GTK_LABEL(title_), PANGO_ELLIPSIZE_END);
        gtk_label_set_max_width_chars(GTK_LABEL(title_), 1);
        gtk_widget_set_hexpand(title_, TRUE);
        gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), title_);
        // Adds one button and its click handler at the given end. A name other than "close" and
        // "minimize" makes the button that maximises and restores.
        auto addButton = [&](std::string_view name, bool atStart) {
            const bool close = name == "close";
            const bool minimize = name == "minimize";
            GtkWidget* button = gtk_button_new_from_icon_name(close      ? "window-close-symbolic"
                                                              : minimize ? "window-minimize-symbolic"
                                                                         : "window-maximize-symbolic",
                                                              GTK_ICON_SIZE_MENU);
            GtkStyleContext* classes = gtk_widget_get_style_context(button);
            gtk_style_context_add_class(classes, "titlebutton");
            gtk_style_context_add_class(classes, std::string(name).c_str());
            // Tab passes over the title bar's buttons, and a click on one leaves the focus where
            // it was in the content.
            gtk_widget_set_can_focus(button, FALSE);
            g_signal_connect(button, "clicked",
                             close      ? G_CALLBACK(+[](GtkButton*, gpointer self) {
                                 static_cast<GtkWindowPeer*>(self)->model_.userRequestedClose();
                             })
                             : minimize ? G_CALLBACK(+[](GtkButton*, gpointer self) {
                                   gtk_window_iconify(GTK_WINDOW(static_cast<GtkWindowPeer*>(self)->window_));
                               })
                                        : G_CALLBACK(+[](GtkButton*, gpointer self) {
                                              GtkWindow* w = GTK_WINDOW(static_cast<GtkWindowPeer*>(self)->window_);
                                              if (gtk_window_is_maximized(w)) {
                                                  gtk_window_unmaximize(w);
                                              } else {
                                                  gtk_window_maximize(w);
                                              }
                                          }),
                             this);
            // An empty twin as wide at the other end keeps the title centred on the window.
            GtkWidget* twin = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
            GtkSizeGroup* group = gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL);
            gtk_size_group_add_widget(group, button);
            gtk_size_group_add_widget(group, twin);
            // The widgets in a size group keep it alive, so our reference can go at once.
            g_object_unref(group);
            (atStart ? gtk_header_bar_pack_start : gtk_header_bar_pack_end)(GTK_HEADER_BAR(bar), button);
            (atStart ? gtk_header_bar_pack_end : gtk_header_bar_pack_start)(GTK_HEADER_BAR(bar), twin);
        };
        gchar* desktopLayout = nullptr;
        g_object_get(gtk_widget_get_settings(window_), "gtk-decoration-layout", &desktopLayout, nullptr);
        const std::string buttons = titleBarButtons(desktopLayout ? desktopLayout : "", style);
        g_free(desktopLayout);
        // Splits a list at its commas: "minimize,close" gives two names, an empty list none. The
        // pieces point into `buttons`, which must outlive them.
        auto names = [](std::string_view list) {
            std::vector<std::string_view> out;
            for (std::size_t at = 0; at < list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                out.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
            return out;
        };
        const std::string_view layout(buttons);
        // Names before the colon go to the start of the bar, those after it to the end.
        const std::size_t colon = layout.find(':');
        for (std::string_view name : names(layout.substr(0, colon))) addButton(name, true);
        // Packed at the end from the outside in: the last named first.
        const auto atEnd = names(layout.substr(colon + 1));
        // For "minimize,maximize,close" the close button is packed first and lands at the outer
        // edge, then maximize, then minimize, so they read in the order named.
        for (auto name = atEnd.rbegin(); name != atEnd.rend(); ++name) addButton(*name, false);
        gtk_widget_show_all(bar);
        gtk_window_set_titlebar(native, bar);
    } else {
        gtk_window_set_decorated(native, FALSE);
    }
    if (style.nonactivatingPanel) {
        // The panel asks for no focus, on a click or on being shown, and stays above other
        // windows, on every workspace and out of the taskbar and pager. These are requests, which
        // a window manager may treat in its own way.
        gtk_window_set_accept_focus(native, FALSE);
        gtk_window_set_focus_on_map(native, FALSE);
        gtk_window_stick(native);
        gtk_window_set_keep_above(native, TRUE);
        gtk_window_set_type_hint(native, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
        gtk_window_set_skip_taskbar_hint(native, TRUE);
        gtk_window_set_skip_pager_hint(native, TRUE);
        // A window manager that reports focus has GTK draw every window without it in the theme's
        // pale inactive colours. This panel never takes the focus, so it never lost it: it keeps
        // the colours of a window that has it. (A window that can take the focus dims as usual.)
        g_signal_connect(window_, "state-flags-changed", G_CALLBACK(+[](GtkWidget* widget, GtkStateFlags, gpointer) {
                             // Clearing the flag emits this same signal again; the test ends that
                             // second round.
                             if (gtk_widget_get_state_flags(widget) & GTK_STATE_FLAG_BACKDROP)
                                 gtk_widget_unset_state_flags(widget, GTK_STATE_FLAG_BACKDROP);
                         }),
                         nullptr);
    }
    if (style.borderless) {
        // With a compositor the card's own rounded, translucent drawing shows through.
        GdkScreen* screen = gtk_widget_get_screen(window_);
        GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
        if (visual && gdk_screen_is_composited(screen)) {
            // A window's visual is settled when it is realised, so this has to happen before the
            // first show. App-paintable then keeps GTK from filling the transparent parts with the
            // theme's background.
            gtk_widget_set_visual(window_, visual);
            gtk_widget_set_app_paintable(window_, TRUE);
        }
    }
    // A fixed window takes the size its content asks for; a resizable one starts at the model's
    // (the toolkit's window size leaves out the title bar).
    if (style.resizable) {
        Size shown = model_.contentLayoutRect().size;
        gtk_window_set_default_size(native, int(shown.width), int(shown.height));
    }

    // The request goes to the model, which tells its delegate and hides the window. TRUE keeps GTK
    // from destroying the native window, which is needed when the model is shown again.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<GtkWindowPeer*>(self)->model_.userRequestedClose();
                         return TRUE;
                     }),
                     this);
    // A connected handler runs before GtkWindow's own, so the model sees these keys ahead of the
    // focused widget. When routeKey returns false, GTK passes the key on to that widget.
    g_signal_connect(window_, "key-press-event",
                     G_CALLBACK(+[](GtkWidget* window, GdkEventKey* event, gpointer self) -> gboolean {
                         Key key;
                         switch (event->keyval) {
                             case GDK_KEY_Return:
                                 key = Key::returnKey;
                                 break;
                             case GDK_KEY_KP_Enter:
                             case GDK_KEY_ISO_Enter:
                                 key = Key::enter;
                                 break;
                             case GDK_KEY_Escape:
                                 key = Key::escape;
                                 break;
                             case GDK_KEY_Tab:
                             case GDK_KEY_KP_Tab:
                                 key = event->state & GDK_SHIFT_MASK ? Key::backtab : Key::tab;
                                 break;
                             // The keysym X usually sends for Shift+Tab; the Shift test above
                             // covers a plain Tab with the modifier set.
                             case GDK_KEY_ISO_Left_Tab:
                                 key = Key::backtab;
                                 break;
                             default:
                                 return performShortcut(event);
                         }
                         if ((key == Key::tab || key == Key::backtab) && focusInNativeView(GTK_WINDOW(window)) &&
                             gtk_window_propagate_key_event(GTK_WINDOW(window), event))
                             return TRUE;
                         return static_cast<GtkWindowPeer*>(self)->model_.routeKey(key);
                     }),
                     this);
    g_signal_connect(window_, "button-press-event", G_CALLBACK(buttonPressed), this);
    g_signal_connect(window_, "configure-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventConfigure*, gpointer self) -> gboolean {
                         static_cast<GtkWindowPeer*>(self)->moved();
                         // FALSE lets GtkWindow's own handler run, which takes the new size from
                         // the same event.
                         return FALSE;
                     }),
                     this);
    // The shape depends on the window's size, so it is made anew with every allocation.
    g_signal_connect(window_, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer self) {
                         static_cast<GtkWindowPeer*>(self)->reshape();
                     }),
                     this);
    g_signal_connect(
        window_, "notify::is-active", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer self) {
            static_cast<GtkWindowPeer*>(self)->model_.userChangedKey(gtk_window_is_active(GTK_WINDOW(object)));
        }),
        this);

    View& content = model_.contentView();
    build(content);
    // The window itself as first responder: GTK would otherwise focus the first widget that
    // takes focus, a selectable label included, which then shows its whole text selected.
    gtk_widget_set_can_focus(peerOf(content)->widget(), TRUE);
    // The content sits in a scroller that shows all of it unless the window was limited to a
    // smaller screen's work area.
    scroller_ = gtk_scrolled_window_new(nullptr, nullptr);
    GtkScrolledWindow* scroller = GTK_SCROLLED_WINDOW(scroller_);
    gtk_scrolled_window_set_shadow_type(scroller, GTK_SHADOW_NONE);
    // The scroller asks for its content's natural size instead of a small default. A fixed window,
    // which is as large as its content asks, therefore shows all of it.
    gtk_scrolled_window_set_propagate_natural_width(scroller, TRUE);
    gtk_scrolled_window_set_propagate_natural_height(scroller, TRUE);
    gtk_container_add(GTK_CONTAINER(scroller_), peerOf(content)->widget());
    // The content is no scrollable widget, so the scroller wrapped it in a viewport when it was
    // added; that viewport is the child found here.
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(gtk_bin_get_child(GTK_BIN(scroller_))), GTK_SHADOW_NONE);
    // One handler serves both directions, since it reads the whole offset from the scroller each
    // time.
    auto scrolled = G_CALLBACK(+[](GtkAdjustment*, gpointer self) {
        auto* peer = static_cast<GtkWindowPeer*>(self);
        peer->model_.userScrolled(scrollOffsetOf(GTK_SCROLLED_WINDOW(peer->scroller_)));
    });
    g_signal_connect(gtk_scrolled_window_get_hadjustment(scroller), "value-changed", scrolled, this);
    g_signal_connect(gtk_scrolled_window_get_vadjustment(scroller), "value-changed", scrolled, this);
    g_signal_connect(scroller_, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle* allocation, gpointer self) {
                         static_cast<GtkWindowPeer*>(self)->viewportAllocated(*allocation);
                     }),
                     this);
    gtk_widget_show(scroller_);
    gtk_container_add(GTK_CONTAINER(window_), scroller_);
    // Last, because it needs the title label, the scroller and the content's peer.
    sync();
}

// Offers left and right presses to the model's event filter; other buttons go straight on to GTK.
gboolean GtkWindowPeer::buttonPressed(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* peer = static_cast<GtkWindowPeer*>(self);
    if (event->button != 1 && event->button != 3) return FALSE;
    Event model;
    model.type = event->button == 1 ? Event::Type::leftMouseDown : Event::Type::rightMouseDown;
    // GTK reports a double click as two plain presses followed by a 2BUTTON event, so the filter
    // sees the counts 1, 1 and then 2.
    model.clickCount = event->type == GDK_3BUTTON_PRESS ? 3 : event->type == GDK_2BUTTON_PRESS ? 2 : 1;
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(gtk_get_event_widget(reinterpret_cast<GdkEvent*>(event)), peer->window_,
                                     int(event->x), int(event->y), &x, &y);
    model.locationInWindow.x = x;
    // Counted from the lower edge, as the model does: a press 30 pixels down a frame 400 high is
    // at y 370.
    model.locationInWindow.y = peer->model_.frame().size.height - y;
    // A consumed press never reaches GTK's own title-bar handling.
    return peer->model_.routeEvent(model);
}

GtkWindowPeer::~GtkWindowPeer() {
    // The window and its scroller live on until the idle callback runs, and their handlers carry a
    // pointer to this object. They are disconnected first, so that neither can call into a peer
    // that is gone.
    g_signal_handlers_disconnect_matched(window_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    GtkScrolledWindow* scroller = GTK_SCROLLED_WINDOW(scroller_);
    // The adjustments are objects of their own, which disconnecting from the scroller does not
    // reach.
    for (GtkAdjustment* adjustment :
         {gtk_scrolled_window_get_hadjustment(scroller), gtk_scrolled_window_get_vadjustment(scroller)})
        g_signal_handlers_disconnect_matched(adjustment, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_signal_handlers_disconnect_matched(scroller_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    if (group_) g_object_unref(group_);
    // Never destroyed inside one of its own signal emissions.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            // Destroying takes down the widgets inside and drops GTK's reference; the unref
            // returns the one taken in the constructor.
            gtk_widget_destroy(GTK_WIDGET(data));
            g_object_unref(data);
            return G_SOURCE_REMOVE;
        },
        window_, nullptr);
}

// Makes the widget and the peer of one view. The view owns the peer from setPeer on, so the raw
// pointer is taken before the move. Putting the widget into a container is left to the caller, as
// the constructor and viewAdded do.
GtkWidget* GtkWindowPeer::build(View& view) {
    const ViewKind& kind = viewKindOf(view);
    GtkWidget* widget = kind.make(view, *this);
    auto owned = std::make_unique<GtkViewPeer>(view, kind, *this, widget);
    GtkViewPeer* peer = owned.get();
    view.setPeer(std::move(owned));
    kind.connect(*peer);
    peer->sync();
    return widget;
}

// Only the content view's box starts a layout. The boxes below it are placed from frames the model
// already has.
void GtkWindowPeer::boxAllocated(View& view, const GtkAllocation& allocation) {
    if (&view == &model_.contentView()) {
        contentAllocated(allocation);
    } else {
        placeChildren(view, allocation);
    }
}

// Gives each child of a box its rectangle from the model's frame. Views without a peer and hidden
// widgets are passed over.
void GtkWindowPeer::placeChildren(View& view, const GtkAllocation& allocation) {
    for (const auto& subview : view.subviews()) {
        GtkViewPeer* peer = peerOf(*subview);
        if (!peer || !gtk_widget_get_visible(peer->widget())) continue;
        Rect frame = subview->frame();
        GtkRequisition minimum{};
        // Asked of every child, not just of buttons: GTK warns when a widget is allocated without
        // having been measured.
        gtk_widget_get_preferred_size(peer->widget(), &minimum, nullptr);
        // A push button whose frame is smaller than its theme allows gets a style class of ours.
        // The class stays on, and the button is measured again because the new style changes its
        // minimum.
        if (GTK_IS_BUTTON(peer->widget()) && !GTK_IS_TOGGLE_BUTTON(peer->widget()) &&
            (frame.size.width < minimum.width || frame.size.height < minimum.height)) {
            GtkStyleContext* style = gtk_widget_get_style_context(peer->widget());
            if (!gtk_style_context_has_class(style, "velora-compact")) {
                gtk_style_context_add_class(style, "velora-compact");
                gtk_widget_get_preferred_size(peer->widget(), &minimum, nullptr);
            }
        }
        GtkAllocation child;
        // The box has no window of its own, so its own position is added to the child's.
        child.x = allocation.x + int(std::lround(frame.origin.x));
        // Turns the frame's upper edge into a distance from the box's top. In a box 300 high at y
        // 40, a frame at y 20 and 50 high ends at 70, so the child goes to 40 + 230 = 270.
        child.y = allocation.y + int(std::lround(allocation.height - frame.maxY()));
        // A frame of no size still gets one pixel, and a negative size never reaches GTK, which
        // would warn about it.
        child.width = std::max(int(std::lround(frame.size.width)), 1);
        child.height = std::max(int(std::lround(frame.size.height)), 1);
        gtk_widget_size_allocate(peer->widget(), &child);
    }
}

void GtkWindowPeer::contentAllocated(const GtkAllocation& allocation) {
    inAllocation_ = true;
    Size content{double(allocation.width), double(allocation.height)};
    // A new size goes to the model, while a known one only needs layout still pending. Either way
    // the model hears of the allocation before the children are placed from its frames.
    if (content != model_.contentSize()) {
        model_.toolkitChangedContentSize(content);
    } else {
        model_.layoutIfNeeded();
    }
    placeChildren(model_.contentView(), allocation);
    inAllocation_ = false;
}

// Runs after the scroller has allocated its content, because GTK emits size-allocate to the class
// before connected handlers. contentAllocated is therefore done by now, and its flag is clear
// again.
void GtkWindowPeer::viewportAllocated(const GtkAllocation& allocation) {
    inAllocation_ = true;
    Size shown{double(allocation.width), double(allocation.height)};
    if (shown != model_.contentLayoutRect().size) {
        Rect frame = model_.frame();
        double top = frame.maxY();
        // The part of the frame outside the content, the title bar, keeps its height, and the
        // upper edge stays put. A frame at y 200, 428 high with 400 shown, that now shows 500
        // becomes 528 high and moves down to y 100.
        frame.size = {shown.width, frame.size.height - model_.contentLayoutRect().size.height + shown.height};
        frame.origin.y = top - frame.size.height;
        model_.userChangedFrame(frame);
    }
    inAllocation_ = false;
    // The toolkit has just fitted its scroll ranges to the new sizes: the model's offset holds.
    syncScroll();
}

void GtkWindowPeer::syncScroll() {
    showScrollOffset(GTK_SCROLLED_WINDOW(scroller_), model_.scrollOffset());
}

void GtkWindowPeer::syncSize() {
    Size content = model_.contentSize();
    Size shown = model_.contentLayoutRect().size;
    // A resizable window's layout gives way down to its minimum size; a fixed one's not at all.
    Size least = content;
    if (model_.style().resizable) {
        // The model's minimum is for the whole frame, so the title bar is taken off the height: a
        // minimum of 300, with a frame of 428 showing 400, leaves 300 - 428 + 400 = 272 for the
        // content. The least size never exceeds the content itself.
        least = {std::min(content.width, model_.minSize().width),
                 std::min(content.height,
                          std::max(0.0, model_.minSize().height - model_.frame().size.height + shown.height))};
    }
    gtk_widget_set_size_request(peerOf(model_.contentView())->widget(), int(least.width), int(least.height));
    GtkScrolledWindow* scroller = GTK_SCROLLED_WINDOW(scroller_);
    // Gives the size to hold a direction to, or -1, GTK's word for no limit, where the whole
    // content shows: 600 of 900 gives 600, and 900 of 900 gives -1.
    auto limit = [](double part, double whole) { return part < whole ? int(std::lround(part)) : -1; };
    int width = limit(shown.width, content.width);
    int height = limit(shown.height, content.height);
    // Without scrolling the scroller has to be as large as its content's minimum; with it the
    // window may be smaller. Each direction is decided separately.
    gtk_scrolled_window_set_policy(scroller, width < 0 ? GTK_POLICY_NEVER : GTK_POLICY_AUTOMATIC,
                                   height < 0 ? GTK_POLICY_NEVER : GTK_POLICY_AUTOMATIC);
    // Cleared first: GTK refuses a minimum above the maximum in force.
    gtk_scrolled_window_set_max_content_width(scroller, -1);
    gtk_scrolled_window_set_max_content_height(scroller, -1);
    // The same value as minimum and maximum pins the scroller to the part shown. With -1 in both
    // the direction is left free.
    gtk_scrolled_window_set_min_content_width(scroller, width);
    gtk_scrolled_window_set_min_content_height(scroller, height);
    gtk_scrolled_window_set_max_content_width(scroller, width);
    gtk_scrolled_window_set_max_content_height(scroller, height);
    Size minimum = model_.minSize();
    if (minimum.width > 0 || minimum.height > 0) {
        // Never above the frame the screen's work area left the window.
        GdkGeometry hints{};
        // A minimum width of 800 on a frame limited to 700 is passed on as 700; otherwise the hint
        // would push the window past the work area again.
        hints.min_width = int(std::min(minimum.width, model_.frame().size.width));
        hints.min_height = int(std::min(minimum.height, model_.frame().size.height));
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
}

void GtkWindowPeer::sync() {
    reshape();
    if (title_) gtk_label_set_text(GTK_LABEL(title_), model_.title().c_str());
    GtkWindow* native = GTK_WINDOW(window_);
    // Set beside the label because the window manager and the taskbar read the title from here,
    // and a window without our title bar has no label.
    gtk_window_set_title(native, model_.title().c_str());
    gtk_window_set_resizable(native, model_.style().resizable);
    syncSize();
}

void GtkWindowPeer::move() {
    Rect frame = model_.frame();
    // GTK wants the upper-left corner counted downwards: with the screen's top at 1080, a frame
    // whose upper edge is at 900 goes to y 180.
    gtk_window_move(GTK_WINDOW(window_), int(std::lround(frame.origin.x)),
                    int(std::lround(primaryScreenTop() - frame.maxY())));
}

void GtkWindowPeer::moved() {
    // A hidden window's position says nothing about where the model wants it, so it is not taken
    // over.
    if (!gtk_widget_get_visible(window_)) return;
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    Rect frame = model_.frame();
    // The reverse of move: a window at y 180 and 300 high, with the top at 1080, has its origin at
    // 600. The height is the model's, since only the position is read here.
    Point origin{double(x), primaryScreenTop() - y - frame.size.height};
    // A configure event that merely echoes the position the model already has ends here.
    if (origin == frame.origin) return;
    frame.origin = origin;
    model_.userChangedFrame(frame);
}

void GtkWindowPeer::reshape() {
    double radius = model_.cornerRadius();
    if (!model_.style().borderless || radius <= 0) return;
    int width = gtk_widget_get_allocated_width(window_);
    int height = gtk_widget_get_allocated_height(window_);
    if (width <= 0 || height <= 0) return;
    // The drawing's own transparency rounds the corners under a compositor, so a shape set while
    // there was none is removed.
    if (gdk_screen_is_composited(gtk_widget_get_screen(window_))) {
        gtk_widget_shape_combine_region(window_, nullptr);
        return;
    }
    // A shape either has a pixel or not, so the mask holds one bit for each. The filled rounded
    // rectangle becomes the region, and the corners outside it are cut from the window.
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
    cairo_t* cr = cairo_create(mask);
    roundedRectangle(cr, width, height, radius);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
    gtk_widget_shape_combine_region(window_, region);
    cairo_region_destroy(region);
    cairo_surface_destroy(mask);
}

void GtkWindowPeer::orderFront(bool activate) {
    // Placed before it is shown, so that it does not appear elsewhere first.
    move();
    // With no first responder in the model the content's box takes the focus, which keeps GTK from
    // choosing a widget itself.
    if (!model_.firstResponder()) gtk_widget_grab_focus(peerOf(model_.contentView())->widget());
    gtk_widget_show(window_);
    // Comes after the show because the server's time can only be asked for through a window that
    // exists.
    if (activate) presentWithServerTime(GTK_WINDOW(window_));
}

void GtkWindowPeer::orderOut() {
    gtk_widget_hide(window_);
}

void GtkWindowPeer::syncFrame() {
    // The change came from GTK's own allocation, and resizing the window now would start another
    // one.
    if (inAllocation_) return;
    // The limits go first: GTK would hold a smaller window to the size request and scroller
    // minimum of the old size.
    syncSize();
    Size shown = model_.contentLayoutRect().size;
    gtk_window_resize(GTK_WINDOW(window_), int(shown.width), int(shown.height));
    move();
}

void GtkWindowPeer::viewAdded(View& view) {
    View* parent = view.superview();
    GtkViewPeer* parentPeer = parent ? peerOf(*parent) : nullptr;
    // Nothing is built under a parent that has no widget yet or whose widget cannot hold children.
    if (!parentPeer || !GTK_IS_CONTAINER(parentPeer->widget())) return;
    build(view);
    gtk_container_add(GTK_CONTAINER(parentPeer->widget()), peerOf(view)->widget());
    // The new widget has no place until its parent is allocated again, when placeChildren gives it
    // one.
    gtk_widget_queue_resize(parentPeer->widget());
}

// The parent must have been realised by this back-end: its peer is cast without a check.
void GtkWindowPeer::attachAsSheet(Window& parent) {
    auto* parentPeer = static_cast<GtkWindowPeer*>(parent.peer());
    GtkWindow* native = GTK_WINDOW(window_);
    gtk_window_set_transient_for(native, GTK_WINDOW(parentPeer->window_));
    gtk_window_set_modal(native, TRUE);
    gtk_window_set_type_hint(native, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_deletable(native, FALSE);
    // A modal grab covers its window group only: the sheet blocks its parent, not other windows.
    group_ = gtk_window_group_new();
    gtk_window_group_add_window(group_, GTK_WINDOW(parentPeer->window_));
    gtk_window_group_add_window(group_, native);
}

// Lifts the modal grab and the tie to the parent. Hiding the window is a separate step, orderOut.
void GtkWindowPeer::detachSheet() {
    GtkWindow* native = GTK_WINDOW(window_);
    gtk_window_set_modal(native, FALSE);
    gtk_window_set_transient_for(native, nullptr);
}

double GtkWindowPeer::titleTextWidth() const {
    if (!title_) return 0;
    PangoLayout* layout = gtk_widget_create_pango_layout(title_, model_.title().c_str());
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    g_object_unref(layout);
    // A title longer than its place is drawn cut to it.
    const int place = gtk_widget_get_allocated_width(title_);
    // A label not yet allocated reports a width of 1 or less, and then the full text width counts.
    // After that the place is the limit: a text of 240 in a label 180 wide gives 180.
    return place > 1 ? std::min(width, place) : width;
}

}  // namespace
}  // namespace velora::ui::gtk

namespace velora::ui::gtk {

void presentWithServerTime(GtkWindow* window) {
    // This value stays for a window that is not realised yet and for one that is not on X11.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // The X server's time, so that focus-stealing prevention lets a window raised from the tray in.
    if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(window, time);
}

// Null until the view has been given a peer, so callers check it wherever the window may not have
// been shown.
GtkWidget* widgetOf(const View& view) {
    auto* peer = peerOf(view);
    return peer ? peer->widget() : nullptr;
}

std::unique_ptr<WindowPeer> makeWindowPeer(Window& window) {
    return std::make_unique<GtkWindowPeer>(window);
}

// The GDK y of the primary monitor's lower edge, which is y 0 in the model; converting either way
// subtracts from it. A monitor 1080 high placed at y 200 gives 1280. Without any monitor the
// answer is 0.
double primaryScreenTop() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return 0;
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    return geometry.y + geometry.height;
}

}  // namespace velora::ui::gtk
