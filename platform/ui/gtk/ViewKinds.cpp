/*
 * Maps model views to GTK widgets through a table of function pointers, one row for a kind of
 * view. viewKindOf picks the first row that matches; its make function builds the widget, connect
 * routes the user's input to the model, and sync copies the model's state back. Setting a widget
 * from sync can emit the same signals as the user does, so the change, click and focus handlers
 * return early while the peer is syncing. Drawing and plain views work the other way round: sync
 * asks for a redraw, and the draw handler reads the model then.
 */
#include "platform/ui/gtk/ViewKinds.h"

#include <iterator>
#include <string>

#include "platform/ui/Button.h"
#include "platform/ui/DrawingView.h"
#include "platform/ui/Label.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/TextView.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/FrameBox.h"
#include "platform/ui/gtk/GtkTheme.h"
#include "platform/ui/gtk/Scroller.h"

namespace velora::ui::gtk {

namespace {

// The dynamic_cast also accepts classes derived from Model, which is why a refined kind needs a
// row before its base.
template <typename Model>
bool is(const View& view) {
    return dynamic_cast<const Model*>(&view) != nullptr;
}

// The cast is unchecked: it holds because a row's functions run on views that its matches function
// accepted.
template <typename Model>
Model& modelOf(GtkViewPeer& peer) {
    return static_cast<Model&>(peer.view());
}

void connectNothing(GtkViewPeer&) {}

// GtkViewPeer::syncScroll calls its kind's function without a null test, so kinds that do not
// scroll point here.
void scrollsNothing(GtkViewPeer&) {}

void redraw(GtkViewPeer& peer) {
    gtk_widget_queue_draw(peer.widget());
}

// A control that takes the keyboard focus: focusing its widget makes it its window's first responder.
void connectFocus(GtkViewPeer& peer) {
    peer.connect(peer.widget(), "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* peer = static_cast<GtkViewPeer*>(data);
                     // GtkViewPeer::focus grabs the focus with the flag set, so the focus-in it
                     // causes stops here and does not go back to the model.
                     if (peer->syncing()) return FALSE;
                     // Held while the model reacts, so a focus() call from makeFirstResponder
                     // returns without grabbing again.
                     auto guard = peer->syncGuard();
                     if (Window* window = peer->view().window()) window->makeFirstResponder(&peer->view());
                     return FALSE;
                 }));
}

// A plain view's box, which places its subviews' widgets where their frames say.
GtkWidget* makeBox(View& view, PeerHost& host) {
    // Both functions keep references to the view, and the first to the host, so these must outlive
    // the box. The frame's size is cut to whole pixels: a width of 120.7 is reported as 120.
    GtkWidget* box = frameBoxNew(
        [&host, &view](GtkWidget*, const GtkAllocation& allocation) { host.boxAllocated(view, allocation); },
        [&view](int* width, int* height) {
            *width = int(view.frame().size.width);
            *height = int(view.frame().size.height);
        });
    for (const auto& subview : view.subviews()) gtk_container_add(GTK_CONTAINER(box), host.build(*subview));
    return box;
}

// Label

GtkWidget* makeLabel(View&, PeerHost&) {
    return gtk_label_new(nullptr);
}

void syncLabel(GtkViewPeer& peer) {
    const Label& label = modelOf<Label>(peer);
    GtkLabel* native = GTK_LABEL(peer.widget());
    gtk_label_set_text(native, label.text().c_str());
    // A maxLines of 0 means no limit, so it counts as multi-line even when wraps() is false; a
    // single line needs both no wrapping and a maxLines of 1.
    bool multiLine = label.wraps() || label.maxLines() != 1;
    gtk_label_set_line_wrap(native, multiLine);
    gtk_label_set_line_wrap_mode(native, PANGO_WRAP_WORD_CHAR);
    gtk_label_set_lines(native, label.maxLines() > 0 ? label.maxLines() : -1);
    PangoEllipsizeMode ellipsize = label.truncation() == Truncation::tail     ? PANGO_ELLIPSIZE_END
                                   : label.truncation() == Truncation::middle ? PANGO_ELLIPSIZE_MIDDLE
                                                                              : PANGO_ELLIPSIZE_NONE;
    // GTK applies the line limit only to a label that both wraps and ellipsizes. With maxLines 3
    // and no truncation the mode would stay NONE and a long text could run past three lines, so
    // the end is ellipsized.
    if (multiLine && label.maxLines() > 0 && ellipsize == PANGO_ELLIPSIZE_NONE) ellipsize = PANGO_ELLIPSIZE_END;
    gtk_label_set_ellipsize(native, ellipsize);
    gtk_label_set_selectable(native, label.selectable());
    float x = label.alignment() == TextAlignment::center ? 0.5f : label.alignment() == TextAlignment::right ? 1 : 0;
    gtk_label_set_xalign(native, x);
    gtk_label_set_yalign(native, 0);
    applyFont(peer.widget(), label.font());
    applyColor(peer.widget(), label.textColor());
}

// Text field

GtkWidget* makeTextField(View&, PeerHost&) {
    return gtk_entry_new();
}

void connectTextField(GtkViewPeer& peer) {
    peer.connect(peer.widget(), "changed", G_CALLBACK(+[](GtkEditable* editable, gpointer data) {
                     auto* peer = static_cast<GtkViewPeer*>(data);
                     // gtk_entry_set_text in syncTextField emits changed too; without this test
                     // the model's own text would come back as typed input.
                     if (peer->syncing()) return;
                     modelOf<TextField>(*peer).userReplacedText(gtk_entry_get_text(GTK_ENTRY(editable)));
                 }));
    peer.connect(peer.widget(), "activate", G_CALLBACK(+[](GtkEntry*, gpointer data) {
                     modelOf<TextField>(*static_cast<GtkViewPeer*>(data)).userActivated();
                 }));
    connectFocus(peer);
}

void syncTextField(GtkViewPeer& peer) {
    TextField& field = modelOf<TextField>(peer);
    GtkEntry* entry = GTK_ENTRY(peer.widget());
    std::string shown = field.currentEditorText().value_or(field.text());
    // Replacing the text disturbs the cursor and selection, so an entry that already shows it is
    // left alone while the user types.
    if (shown != gtk_entry_get_text(entry)) gtk_entry_set_text(entry, shown.c_str());
    gtk_entry_set_visibility(entry, !field.secure());
    gtk_entry_set_placeholder_text(entry, field.placeholder().c_str());
    gtk_widget_set_sensitive(peer.widget(), field.enabled());
    applyFont(peer.widget(), field.font());
    // Comes after the text is set, which would drop the selection; -1 stands for the end of the
    // text.
    if (field.isSelectingAll()) gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
}

// Text view

GtkWidget* makeTextView(View&, PeerHost&) {
    return gtk_text_view_new();
}

void connectTextView(GtkViewPeer& peer) {
    // The buffer, not the text view, emits changed. connect takes a reference on it, so the
    // handler can still be disconnected if the view lets its buffer go.
    peer.connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(peer.widget())), "changed",
                 G_CALLBACK(+[](GtkTextBuffer* buffer, gpointer data) {
                     auto* peer = static_cast<GtkViewPeer*>(data);
                     if (peer->syncing()) return;
                     GtkTextIter start;
                     GtkTextIter end;
                     gtk_text_buffer_get_bounds(buffer, &start, &end);
                     char* all = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
                     modelOf<TextView>(*peer).userReplacedText(all);
                     g_free(all);
                 }));
    connectFocus(peer);
}

void syncTextView(GtkViewPeer& peer) {
    const TextView& text = modelOf<TextView>(peer);
    GtkTextView* native = GTK_TEXT_VIEW(peer.widget());
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(native);
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    char* current = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    // As in the text field, setting an equal text again would lose the cursor position.
    if (text.text() != current) {
        gtk_text_buffer_set_text(buffer, text.text().data(), static_cast<int>(text.text().size()));
    }
    g_free(current);
    gtk_text_view_set_editable(native, text.editable());
    gtk_text_view_set_cursor_visible(native, text.editable());
    gtk_text_view_set_wrap_mode(native, text.tracksWidth() ? GTK_WRAP_WORD_CHAR : GTK_WRAP_NONE);
    // One inset serves both sides of its axis: 5 x 8 gives 5 pixels left and right and 8 at the
    // top and bottom.
    Size inset = text.textContainerInset();
    gtk_text_view_set_left_margin(native, int(inset.width));
    gtk_text_view_set_right_margin(native, int(inset.width));
    gtk_text_view_set_top_margin(native, int(inset.height));
    gtk_text_view_set_bottom_margin(native, int(inset.height));
    applyFont(peer.widget(), text.font());
}

// Scroll view

GtkWidget* makeScrollView(View& view, PeerHost& host) {
    GtkWidget* widget = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(widget), host.build(static_cast<ScrollView&>(view).documentView()));
    return widget;
}

void connectScrollView(GtkViewPeer& peer) {
    GtkScrolledWindow* scroller = GTK_SCROLLED_WINDOW(peer.widget());
    // One handler serves both adjustments: whichever moved, it reads the two, so the model gets a
    // whole offset.
    auto scrolled = G_CALLBACK(+[](GtkAdjustment*, gpointer data) {
        auto* peer = static_cast<GtkViewPeer*>(data);
        modelOf<ScrollView>(*peer).userScrolled(scrollOffsetOf(GTK_SCROLLED_WINDOW(peer->widget())));
    });
    peer.connect(gtk_scrolled_window_get_hadjustment(scroller), "value-changed", scrolled);
    peer.connect(gtk_scrolled_window_get_vadjustment(scroller), "value-changed", scrolled);
}

void syncScrollView(GtkViewPeer& peer) {
    const ScrollView& scroll = modelOf<ScrollView>(peer);
    GtkScrolledWindow* native = GTK_SCROLLED_WINDOW(peer.widget());
    // GTK_POLICY_NEVER hides the scrollbar and makes the scrolled window ask for the child's full
    // size on that axis. Horizontally this is fixed; vertically it depends on the model.
    gtk_scrolled_window_set_policy(native, GTK_POLICY_NEVER,
                                   scroll.hasVerticalScroller() ? GTK_POLICY_ALWAYS : GTK_POLICY_NEVER);
    gtk_scrolled_window_set_shadow_type(native, scroll.bordered() ? GTK_SHADOW_IN : GTK_SHADOW_NONE);
}

// Only the program's own scrolls: the toolkit's document may be longer than the model's.
void syncScrollViewScroll(GtkViewPeer& peer) {
    showScrollOffset(GTK_SCROLLED_WINDOW(peer.widget()), modelOf<ScrollView>(peer).position().offset());
}

// Button

GtkWidget* makeButton(View& view, PeerHost&) {
    // The widget's type is fixed here, and syncButton casts to GtkToggleButton by the model's
    // kind, so the kind must not change while the peer lives.
    return static_cast<Button&>(view).kind() == ButtonKind::checkbox ? gtk_check_button_new() : gtk_button_new();
}

void connectButton(GtkViewPeer& peer) {
    peer.connect(peer.widget(), "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     auto* peer = static_cast<GtkViewPeer*>(data);
                     // gtk_toggle_button_set_active emits clicked when it changes the state, so
                     // without this test syncing a checkbox would perform a click.
                     if (peer->syncing()) return;
                     modelOf<Button>(*peer).performClick();
                     if (peer->view().peer() == peer) peer->sync();  // a checkbox's state is the model's
                 }));
    connectFocus(peer);
}

void syncButton(GtkViewPeer& peer) {
    const Button& button = modelOf<Button>(peer);
    GtkWidget* widget = peer.widget();
    gtk_button_set_label(GTK_BUTTON(widget), button.title().c_str());
    gtk_button_set_use_underline(GTK_BUTTON(widget), FALSE);
    gtk_button_set_relief(GTK_BUTTON(widget), button.bezel() == BezelStyle::none ? GTK_RELIEF_NONE : GTK_RELIEF_NORMAL);
    gtk_widget_set_sensitive(widget, button.enabled());
    if (button.kind() == ButtonKind::checkbox) {
        // The mixed state is inactive and inconsistent at once; on and off clear the inconsistent
        // mark.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget), button.state() == ControlState::on);
        gtk_toggle_button_set_inconsistent(GTK_TOGGLE_BUTTON(widget), button.state() == ControlState::mixed);
    }
    // Setting the label makes GTK build a new child, so font, colour and underline must be applied
    // after it on each sync.
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget)); child && button.attributes()) {
        applyFont(child, button.attributes()->font);
        applyColor(child, button.attributes()->color);
        PangoAttrList* attributes = pango_attr_list_new();
        if (button.attributes()->underline)
            pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        gtk_label_set_attributes(GTK_LABEL(child), attributes);
        pango_attr_list_unref(attributes);
    }
    // There is no event window until the button is realised; a sync before that leaves the cursor
    // unset.
    if (GdkWindow* events = gtk_button_get_event_window(GTK_BUTTON(widget))) {
        // A null cursor makes the window use its parent's, so a button that gets disabled loses
        // the hand.
        GdkCursor* cursor = button.cursor() == Cursor::pointingHand && button.enabled()
                                ? gdk_cursor_new_from_name(gdk_window_get_display(events), "pointer")
                                : nullptr;
        gdk_window_set_cursor(events, cursor);
        if (cursor) g_object_unref(cursor);
    }
}

// Progress indicator

GtkWidget* makeProgressIndicator(View&, PeerHost&) {
    return gtk_spinner_new();
}

void syncProgressIndicator(GtkViewPeer& peer) {
    const ProgressIndicator& spinner = modelOf<ProgressIndicator>(peer);
    if (spinner.isAnimating()) {
        gtk_spinner_start(GTK_SPINNER(peer.widget()));
    } else {
        gtk_spinner_stop(GTK_SPINNER(peer.widget()));
    }
    // GtkViewPeer::sync has already set the visibility from hidden(); for a spinner isShown() has
    // the last word.
    gtk_widget_set_visible(peer.widget(), spinner.isShown());
}

// Drawing view

GtkWidget* makeDrawingView(View&, PeerHost&) {
    return gtk_drawing_area_new();
}

void connectDrawingView(GtkViewPeer& peer) {
    peer.connect(peer.widget(), "draw", G_CALLBACK(+[](GtkWidget* area, cairo_t* cairo, gpointer data) -> gboolean {
                     modelOf<DrawingView>(*static_cast<GtkViewPeer*>(data)).drawInto(cairo, [area](const Color& color) {
                         return themeColor(area, color);
                     });
                     return TRUE;
                 }));
}

// A view whose widget is made elsewhere (a web page)

bool isNative(const View& view) {
    return view.nativeWidget() != nullptr;
}

GtkWidget* makeNative(View& view, PeerHost&) {
    GtkWidget* widget = GTK_WIDGET(view.nativeWidget());
    // Leaves the view's address on the widget under nativeViewKey. It is a plain pointer that does
    // not keep the view alive.
    g_object_set_data(G_OBJECT(widget), nativeViewKey, &view);
    return widget;
}

// Visual effect view: a box with the theme's backdrop and a border (no blur exists on X11)

void connectVisualEffectView(GtkViewPeer& peer) {
    peer.connect(peer.widget(), "draw", G_CALLBACK(+[](GtkWidget* box, cairo_t* cairo, gpointer) -> gboolean {
                     GtkStyleContext* style = gtk_widget_get_style_context(box);
                     int width = gtk_widget_get_allocated_width(box);
                     int height = gtk_widget_get_allocated_height(box);
                     gtk_render_background(style, cairo, 0, 0, width, height);
                     gtk_render_frame(style, cairo, 0, 0, width, height);
                     return FALSE;  // the subviews are drawn over it
                 }));
}

void syncVisualEffectView(GtkViewPeer& peer) {
    const VisualEffectView& effect = modelOf<VisualEffectView>(peer);
    GtkWidget* widget = peer.widget();
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), "velora-effect");
    Rgba border = themeColor(widget, effect.borderColor());
    // CSS takes red, green and blue from 0 to 255 but alpha from 0 to 1: a red of 0.5 is written
    // as 127, while alpha goes in unchanged.
    std::string css = "* { border-radius: " + std::to_string(effect.cornerRadius()) +
                      "px; border: " + std::to_string(effect.borderWidth()) + "px solid rgba(" +
                      std::to_string(int(border.red * 255)) + "," + std::to_string(int(border.green * 255)) + "," +
                      std::to_string(int(border.blue * 255)) + "," + std::to_string(border.alpha) + "); }";
    applyCss(widget, css);
}

// Plain view: a box with its background colour over its rounded frame, beneath its subviews

bool isAnyView(const View&) {
    return true;
}

void connectPlainView(GtkViewPeer& peer) {
    peer.connect(peer.widget(), "draw", G_CALLBACK(+[](GtkWidget* box, cairo_t* cairo, gpointer data) -> gboolean {
                     const View& view = static_cast<GtkViewPeer*>(data)->view();
                     const auto& color = view.backgroundColor();
                     Size size = view.frame().size;
                     if (!color || size.width <= 0 || size.height <= 0) return FALSE;
                     Rgba rgba = themeColor(box, *color);
                     // The same cairo context goes on to the subviews, so the colour set here must
                     // not stay in it.
                     cairo_save(cairo);
                     roundedRectangle(cairo, size.width, size.height, view.cornerRadius());
                     cairo_set_source_rgba(cairo, rgba.red, rgba.green, rgba.blue, rgba.alpha);
                     cairo_fill(cairo);
                     cairo_restore(cairo);
                     return FALSE;  // the subviews are drawn over it
                 }));
}

// In the order they are tried: a kind before the kinds it refines.
constexpr ViewKind kinds[] = {
    {is<Label>, makeLabel, connectNothing, syncLabel, scrollsNothing},
    {is<TextField>, makeTextField, connectTextField, syncTextField, scrollsNothing},
    {is<TextView>, makeTextView, connectTextView, syncTextView, scrollsNothing},
    {is<ScrollView>, makeScrollView, connectScrollView, syncScrollView, syncScrollViewScroll},
    {is<Button>, makeButton, connectButton, syncButton, scrollsNothing},
    {is<ProgressIndicator>, makeProgressIndicator, connectNothing, syncProgressIndicator, scrollsNothing},
    {is<DrawingView>, makeDrawingView, connectDrawingView, redraw, scrollsNothing},
    {isNative, makeNative, connectNothing, redraw, scrollsNothing},
    {is<VisualEffectView>, makeBox, connectVisualEffectView, syncVisualEffectView, scrollsNothing},
    {isAnyView, makeBox, connectPlainView, redraw, scrollsNothing},
};

}  // namespace

// Returns a row of a constant table, so a peer may keep the reference for its whole life.
const ViewKind& viewKindOf(const View& view) {
    for (const ViewKind& kind : kinds) {
        if (kind.matches(view)) return kind;
    }
    // The last row matches every view, so the loop has returned by now; this repeats that row for
    // a function that must return a value.
    return kinds[std::size(kinds) - 1];
}

}  // namespace velora::ui::gtk
