// The GTK 3 back-end: loaded as a module on the first window shown, never linked into a program.
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <cmath>
#include <memory>
#include <optional>

#include "platform/ui/Alert.h"
#include "platform/ui/Backend.h"
#include "platform/ui/DrawingView.h"
#include "platform/ui/StackView.h"
#include "platform/ui/gtk/DbusMenuPopup.h"
#include "platform/ui/gtk/GtkPeers.h"
#include "platform/ui/gtk/GtkTheme.h"

namespace velora::ui::gtk {

namespace {

// Turns a GDK rectangle, whose y grows downwards, into the model's, whose y grows upwards from
// `top`. With `top` 1080, a rectangle at y 100 and 200 high gets the origin y 1080 - 300 = 780,
// its lower edge.
Rect modelRect(const GdkRectangle& rect, double top) {
    return {{static_cast<double>(rect.x), top - (rect.y + rect.height)},
            {static_cast<double>(rect.width), static_cast<double>(rect.height)}};
}

// Takes the first monitor where the display names no primary one. primaryScreenTop chooses the
// same way, so the screen listed first is also the one the model's coordinates are measured from.
GdkMonitor* mainMonitor(GdkDisplay* display) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return monitor;
}

// A signal handler's hold on an alert: weak, so a released alert is never answered.
gpointer alertRef(Alert& alert) {
    // Released to a raw pointer because a C closure can carry nothing else. Each connection needs
    // a pointer of its own, since each closure frees the one it was given.
    return std::make_unique<std::weak_ptr<Alert>>(alert.weak_from_this()).release();
}
// Takes the pointer back from alertRef and deletes it when GObject drops the handler's closure.
void freeAlertRef(gpointer data, GClosure*) {
    std::unique_ptr<std::weak_ptr<Alert>>(static_cast<std::weak_ptr<Alert>*>(data));
}

// One instance serves the whole process. The title bar's height and the window border are measured
// with throwaway widgets on first use and kept, so later calls build nothing.
class GtkBackend final : public Backend {
public:
    GtkBackend() : context_(gdk_pango_context_get()) {}

    std::vector<Screen> screens() override {
        std::vector<Screen> all;
        GdkDisplay* display = gdk_display_get_default();
        double top = primaryScreenTop();
        GdkMonitor* primary = mainMonitor(display);
        int count = gdk_display_get_n_monitors(display);
        for (int i = 0; i < count; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle geometry;
            GdkRectangle workarea;
            gdk_monitor_get_geometry(monitor, &geometry);
            gdk_monitor_get_workarea(monitor, &workarea);
            Screen screen{modelRect(geometry, top), modelRect(workarea, top)};
            // The main screen first, as AppKit lists them.
            if (monitor == primary) {
                all.insert(all.begin(), screen);
            } else {
                all.push_back(screen);
            }
        }
        return all;
    }

    Point mouseLocation() override {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        // A display without a seat or a pointer device gives the default point.
        if (!pointer) return {};
        int x = 0;
        int y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        return {static_cast<double>(x), primaryScreenTop() - y};
    }

    bool reduceMotion() override {
        gboolean animations = TRUE;
        g_object_get(gtk_settings_get_default(), "gtk-enable-animations", &animations, nullptr);
        return !animations;
    }

    FontMetrics metrics(const Font& font) override {
        PangoFontDescription* description = fontDescription(font);
        PangoFontMetrics* metrics = pango_context_get_metrics(context_, description, nullptr);
        // Pango counts in units of 1/PANGO_SCALE, and PANGO_SCALE is 1024: 12288 becomes 12.
        double ascent = pango_font_metrics_get_ascent(metrics) / double(PANGO_SCALE);
        double descent = pango_font_metrics_get_descent(metrics) / double(PANGO_SCALE);
        double height = pango_font_metrics_get_height(metrics) / double(PANGO_SCALE);
        pango_font_metrics_unref(metrics);
        pango_font_description_free(description);
        // The descent is returned negative, and what the line height has beyond ascent and descent
        // comes third: 12, 4 and 18 give {12, -4, 2}. Pango reports a height of 0 when it knows
        // none, which the floor at zero turns into no extra space.
        return {ascent, -descent, std::max(0.0, height - ascent - descent)};
    }

    double textWidth(std::string_view text, const Font& font) override {
        return measure(text, font, std::nullopt).width;
    }

    double textHeight(std::string_view text, const Font& font, double width) override {
        return measure(text, font, width).height;
    }

    // Stacks and images are answered from the model, before any widget is looked up, so they need
    // no peer. Other views are measured through their widget, and a view that has none yet gets
    // the width asked for and no height.
    Size fittingSize(const View& view, std::optional<double> width) override {
        if (auto* stack = dynamic_cast<const StackView*>(&view)) return stack->arrangedSize(width);
        if (dynamic_cast<const ImageView*>(&view)) return {ImageView::naturalSide, ImageView::naturalSide};
        GtkWidget* widget = widgetOf(view);
        if (!widget) return {width.value_or(0), 0};
        GtkRequisition natural{};
        gtk_widget_get_preferred_size(widget, nullptr, &natural);
        if (!width) return {double(natural.width), double(natural.height)};
        int minimum = 0;
        int height = 0;
        // GTK measures in whole pixels, so the width is rounded for the question only: 199.6 asks
        // for the height at 200, and 199.6 goes back to the caller.
        gtk_widget_get_preferred_height_for_width(widget, static_cast<int>(std::lround(*width)), &minimum, &height);
        return {*width, double(height)};
    }

    Rgba color(const Color& color) override {
        // Resolved against a plain widget of the default screen's theme.
        if (!probe_) probe_ = GTK_WIDGET(g_object_ref_sink(gtk_label_new(nullptr)));
        return themeColor(probe_, color);
    }

    double titleBarHeight() override {
        if (!titleBarHeight_) {
            // Measured as ours is built: a title and a title-bar button.
            GtkWidget* bar = gtk_header_bar_new();
            gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new("Title"));
            GtkWidget* button = gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_MENU);
            gtk_style_context_add_class(gtk_widget_get_style_context(button), "titlebutton");
            gtk_header_bar_pack_start(GTK_HEADER_BAR(bar), button);
            // The bar never gets a parent to own it. Sinking its floating reference makes it ours,
            // so it lasts until the unref below.
            g_object_ref_sink(bar);
            // Hidden widgets ask for no room at all.
            gtk_widget_show_all(bar);
            int minimum = 0;
            int natural = 0;
            gtk_widget_get_preferred_height(bar, &minimum, &natural);
            gtk_widget_destroy(bar);
            g_object_unref(bar);
            titleBarHeight_ = natural;
        }
        return *titleBarHeight_;
    }

    double windowBorder() override {
        if (!windowBorder_) {
            // Measured as ours are built: a title bar over content of a known width.
            constexpr int width = 400;
            GtkWidget* probe = g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL));
            GtkWidget* bar = gtk_header_bar_new();
            gtk_window_set_titlebar(GTK_WINDOW(probe), bar);
            GtkWidget* content = gtk_drawing_area_new();
            gtk_widget_set_size_request(content, width, 1);
            gtk_container_add(GTK_CONTAINER(probe), content);
            gtk_widget_show(bar);
            gtk_widget_show(content);
            int minimum = 0;
            int natural = 0;
            // The window is measured without being shown. What its natural width has beyond the
            // content's 400 is the margin of both sides together: 452 leaves 52, so 26 a side.
            gtk_widget_get_preferred_width(probe, &minimum, &natural);
            // GTK holds a reference to every toplevel until it is destroyed, so destroying drops
            // GTK's and the unref drops ours.
            gtk_widget_destroy(probe);
            g_object_unref(probe);
            // With a compositor that margin is a shadow, which the window manager leaves out.
            windowBorder_ = gdk_screen_is_composited(gdk_screen_get_default()) ? 0 : std::max(0, natural - width) / 2.0;
        }
        return *windowBorder_;
    }

    std::unique_ptr<WindowPeer> realize(Window& window) override { return makeWindowPeer(window); }

    // Shows the alert as a message dialog and returns at once; the answer comes later, through the
    // response handler. Response ids are the model's own, counted up from alertFirstButton in
    // button order, so the second button answers 1001.
    bool present(Alert& alert, Window* parent) override {
        GtkWindow* parentWindow = nullptr;
        // The parent's content view has a peer only once that window was realised. Before that the
        // dialog stands on its own.
        if (parent && parent->contentView().peer()) {
            parentWindow = GTK_WINDOW(gtk_widget_get_toplevel(widgetOf(parent->contentView())));
        }
        // Outside text only ever goes in through "%s".
        GtkWidget* dialog =
            gtk_message_dialog_new(parentWindow, parentWindow ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0),
                                   GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", alert.messageText().c_str());
        if (!alert.informativeText().empty()) {
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText().c_str());
        }
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_deletable(GTK_WINDOW(dialog), FALSE);
        Response id = alertFirstButton;
        for (const auto& button : alert.buttons()) {
            GtkWidget* native = gtk_dialog_add_button(GTK_DIALOG(dialog), button->title().c_str(), int(id++));
            // GTK turns mnemonics on for dialog buttons. An underscore in the title would then
            // vanish into an underlined letter, with "a_b" shown as "ab".
            gtk_button_set_use_underline(GTK_BUTTON(native), FALSE);
        }
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), int(alertFirstButton));
        g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
                                  if (response < 0) return;  // the window manager's close: not an answer
                                  // Locked before the dialog goes: destroying it disconnects this
                                  // handler, and the strong pointer keeps the alert alive until it
                                  // has been answered.
                                  auto alert = static_cast<std::weak_ptr<Alert>*>(data)->lock();
                                  gtk_widget_destroy(GTK_WIDGET(dialog));
                                  if (alert) alert->respond(response);
                              }),
                              alertRef(alert), freeAlertRef, GConnectFlags(0));
        // Escape answers as the alert's Escape button would, and nothing else closes the dialog
        // (GtkDialog's own close would destroy it unanswered).
        g_signal_connect_data(dialog, "key-press-event",
                              G_CALLBACK(+[](GtkWidget* dialog, GdkEventKey* event, gpointer data) -> gboolean {
                                  if (event->keyval != GDK_KEY_Escape) return FALSE;
                                  auto alert = static_cast<std::weak_ptr<Alert>*>(data)->lock();
                                  if (!alert) return TRUE;
                                  // Counts in the order the buttons were added above, so the id
                                  // found is that of the native button: an Escape button at index
                                  // 2 answers 1002. A disabled one is passed over.
                                  Response id = alertFirstButton;
                                  for (const auto& button : alert->buttons()) {
                                      if (button->keyEquivalent() == escapeKeyEquivalent && button->enabled()) {
                                          gtk_dialog_response(GTK_DIALOG(dialog), int(id));
                                          break;
                                      }
                                      ++id;
                                  }
                                  // The key is swallowed even when no button matched, which keeps
                                  // GtkDialog's own Escape binding from running.
                                  return TRUE;
                              }),
                              alertRef(alert), freeAlertRef, GConnectFlags(0));
        // A handler that returns TRUE stops the default destruction on a close request. The
        // negative response GtkDialog sends with it is ignored above.
        g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_true), nullptr);
        gtk_widget_show_all(dialog);
        // Presented, not only shown: without a window manager nothing else gives it the keyboard.
        presentWithServerTime(GTK_WINDOW(dialog));
        return true;
    }

    void setClipboardText(std::string text) override {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<int>(text.size()));
        // Asks a clipboard manager, where one runs, to keep the text, so that it can still be
        // pasted after the program has exited.
        gtk_clipboard_store(clipboard);
    }

    bool popUpDbusMenu(const std::string& service, const std::string& objectPath, int x, int y) override {
        return dbusMenuPopup_.popUp(service, objectPath, x, y);
    }

private:
    // Without a width the text breaks only at its own line ends; with one it wraps between words,
    // and the height covers all the lines. The text goes in with its length, because a string_view
    // need not end in a null byte.
    Size measure(std::string_view text, const Font& font, std::optional<double> width) {
        PangoLayout* layout = pango_layout_new(context_);
        PangoFontDescription* description = fontDescription(font);
        pango_layout_set_font_description(layout, description);
        pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
        if (width) {
            // The layout's width is in Pango units too: 200 points become 204800.
            pango_layout_set_width(layout, static_cast<int>(*width * PANGO_SCALE));
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
        }
        int w = 0;
        int h = 0;
        pango_layout_get_pixel_size(layout, &w, &h);
        pango_font_description_free(description);
        g_object_unref(layout);
        return {double(w), double(h)};
    }

    PangoContext* context_;
    std::optional<double> titleBarHeight_;
    std::optional<double> windowBorder_;
    // A label that is never put in a window, made by the first color call and kept alive by its
    // sunk reference.
    GtkWidget* probe_ = nullptr;
    // Kept between calls, so opening the same menu again finds its client and items already there.
    DbusMenuPopup dbusMenuPopup_;
};

}  // namespace

}  // namespace velora::ui::gtk

// The module's entry point: the back-end, or null when GTK cannot open a display.
extern "C" __attribute__((visibility("default"))) velora::ui::Backend* velora_ui_toolkit_backend() {
    // No window of ours uses GL; opening the display otherwise maps Mesa and LLVM (about 50 MB).
    g_setenv("GDK_GL", "disable", FALSE);
    // The order is a preference: X11 is tried first, also in a Wayland session that offers an X
    // server. Like the variable above, this has to be set before gtk_init_check opens the display.
    gdk_set_allowed_backends("x11,wayland");
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    // Built on the first call that gets this far, since its constructor already needs GDK for the
    // Pango context. Callers share this one static object and must not delete it.
    static velora::ui::gtk::GtkBackend backend;
    return &backend;
}
