#include "platform/ui/gtk/GtkTheme.h"

#include <cmath>
#include <string>
#include <utility>

#include "platform/ui/Application.h"
#include "platform/ui/Contrast.h"

namespace velora::ui::gtk {

namespace {

constexpr const char* providerKey = "velora-font-provider";

std::string cssColor(const Rgba& color) {
    auto channel = [](double value) { return std::to_string(int(std::lround(value * 255))); };
    return "rgba(" + channel(color.red) + "," + channel(color.green) + "," + channel(color.blue) + "," +
           std::to_string(color.alpha) + ")";
}

// Adwaita draws its check box and radio marks from SVG files when an SVG loader is installed,
// which maps librsvg and libxml2 (about 7 MB) for four small marks: its PNG forms look the same.
std::string adwaitaMarks() {
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-theme-name", &theme, nullptr);
    bool adwaita = theme && g_str_has_prefix(theme, "Adwaita");
    g_free(theme);
    if (!adwaita) return {};
    std::string css;
    for (auto [selector, mark] : {std::pair{"check:checked", "check"}, std::pair{"check:indeterminate", "dash"},
                                  std::pair{"radio:checked", "bullet"}, std::pair{"radio:indeterminate", "dash"}}) {
        css += std::string(selector) +
               " { -gtk-icon-source: -gtk-recolor(url(\"resource:///org/gtk/libgtk/theme/Adwaita/assets/" + mark +
               "-symbolic.symbolic.png\")); }\n";
    }
    return css;
}

const char* weightText(FontWeight weight) {
    switch (weight) {
        case FontWeight::regular:
            return "400";
        case FontWeight::medium:
            return "500";
        case FontWeight::bold:
            return "700";
    }
    return "400";
}

// The widget's CSS kept under `key`, replacing what was kept there.
void replaceCss(GtkWidget* widget, const char* key, const std::string& css) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    if (auto* old = static_cast<GtkStyleProvider*>(g_object_get_data(G_OBJECT(widget), key))) {
        gtk_style_context_remove_provider(style, old);
    }
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_set_data_full(G_OBJECT(widget), key, provider, g_object_unref);
}

// Small text stands at 4.5:1 against the window as drawn: the strokes of Chinese characters at
// 11-12 px seldom cover a pixel whole and show about nine tenths of their colour's contrast, so the
// colour itself aims higher. A mark or a bar that carries meaning stands at 3:1.
constexpr double smallTextContrast = 5.5;
constexpr double markContrast = 3;

Rgba rgb(const GdkRGBA& color) {
    return {color.red, color.green, color.blue};
}

// The theme's text and window colours, of a window with the focus or (`backdrop`) without it (a
// theme that names no colours of its own for that takes those of a window with the focus).
bool windowColors(GtkStyleContext* style, bool backdrop, GdkRGBA& text, GdkRGBA& background) {
    if (backdrop && gtk_style_context_lookup_color(style, "theme_unfocused_fg_color", &text) &&
        gtk_style_context_lookup_color(style, "theme_unfocused_bg_color", &background)) {
        return true;
    }
    return gtk_style_context_lookup_color(style, "theme_fg_color", &text) &&
           gtk_style_context_lookup_color(style, "theme_bg_color", &background);
}

// `color` deepened towards the theme's text colour until it stands at `ratio` against the window,
// where the theme names both.
Rgba standingOutOfWindow(GtkStyleContext* style, const Rgba& color, double ratio, bool backdrop = false) {
    GdkRGBA text{};
    GdkRGBA background{};
    if (!windowColors(style, backdrop, text, background)) return color;
    return standingOut(color, rgb(text), rgb(background), ratio);
}

// The theme's dim-label colour, opaque: its text colour at the dim-label class's opacity over the
// window, deepened towards the text colour where that falls short of small text's contrast
// (Adwaita dims to 3.2:1 light, 4.4:1 dark). `backdrop`: as the theme draws a window without the
// focus, whose pale text then stays as pale as the rest.
Rgba secondaryTextColor(GtkStyleContext* style, bool backdrop) {
    gtk_style_context_save(style);
    gtk_style_context_add_class(style, "dim-label");
    const GtkStateFlags state = backdrop ? GTK_STATE_FLAG_BACKDROP : GTK_STATE_FLAG_NORMAL;
    double opacity = 1;
    gtk_style_context_get(style, state, "opacity", &opacity, nullptr);
    gtk_style_context_restore(style);
    GdkRGBA text{};
    GdkRGBA background{};
    if (!windowColors(style, backdrop, text, background)) {
        // A theme that names neither colour: the label's own, translucent.
        gtk_style_context_get_color(style, state, &text);
        return {text.red, text.green, text.blue, text.alpha * opacity};
    }
    auto over = [opacity](double ink, double window) { return window + (ink - window) * opacity; };
    const Rgba dim{over(text.red, background.red), over(text.green, background.green),
                   over(text.blue, background.blue)};
    return standingOutOfWindow(style, dim, smallTextContrast, backdrop);
}

// The theme's colours our classes carry, written afresh whenever the theme or its variant changes.
std::string themeClassesCss() {
    GtkWidget* probe = g_object_ref_sink(gtk_label_new(nullptr));
    const std::string link = cssColor(themeColor(probe, Color{ColorRole::link}));
    const std::string secondary = cssColor(secondaryTextColor(gtk_widget_get_style_context(probe), false));
    const std::string secondaryBackdrop = cssColor(secondaryTextColor(gtk_widget_get_style_context(probe), true));
    gtk_widget_destroy(probe);
    g_object_unref(probe);
    std::string css = ".velora-secondary { opacity: 1; color: " + secondary +
                      "; }\n"
                      "window:backdrop .velora-secondary { color: " +
                      secondaryBackdrop +
                      "; }\n"
                      ".velora-tertiary { opacity: 0.55; }\n"
                      ".velora-red { color: @error_color; }\n"
                      ".velora-green { color: @success_color; }\n"
                      ".velora-orange { color: @warning_color; }\n"
                      ".velora-link { color: " +
                      link +
                      "; }\n"
                      ".velora-separator { color: @borders; }\n"
                      ".velora-effect { background-color: @theme_bg_color; }\n"
                      // A push button given a frame smaller than the theme's padding and minimum
                      // size would leave no room for its title.
                      ".velora-compact { padding: 0; min-width: 0; min-height: 0; }\n";
    return css + adwaitaMarks();
}

}  // namespace

void installThemeClasses() {
    static GtkCssProvider* provider = nullptr;
    if (provider) return;
    provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, themeClassesCss().c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // GTK loads the new theme in its own handler, which runs before this one.
    auto reload = G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
        gtk_css_provider_load_from_data(GTK_CSS_PROVIDER(data), themeClassesCss().c_str(), -1, nullptr);
    });
    GtkSettings* settings = gtk_settings_get_default();
    g_signal_connect(settings, "notify::gtk-theme-name", reload, provider);
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", reload, provider);
}

void roundedRectangle(cairo_t* cr, double width, double height, double radius) {
    double r = std::min(radius, std::min(width, height) / 2.0);
    cairo_new_sub_path(cr);
    cairo_arc(cr, width - r, r, r, -G_PI / 2, 0);
    cairo_arc(cr, width - r, height - r, r, 0, G_PI / 2);
    cairo_arc(cr, r, height - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
}

PangoFontDescription* fontDescription(const Font& font) {
    PangoFontDescription* description = nullptr;
    if (font.kind == FontKind::monospacedSystem) {
        description = pango_font_description_from_string("Monospace");
    } else {
        gchar* name = nullptr;
        g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
        description = pango_font_description_from_string(name ? name : "Sans");
        g_free(name);
    }
    pango_font_description_set_absolute_size(description, font.size * PANGO_SCALE);
    FontWeight weight = font.kind == FontKind::boldSystem ? FontWeight::bold : font.weight;
    pango_font_description_set_weight(description, weight == FontWeight::bold     ? PANGO_WEIGHT_BOLD
                                                   : weight == FontWeight::medium ? PANGO_WEIGHT_MEDIUM
                                                                                  : PANGO_WEIGHT_NORMAL);
    return description;
}

Rgba themeColor(GtkWidget* widget, const Color& color) {
    const char* name = nullptr;
    double alpha = 1;
    switch (color.role) {
        case ColorRole::label:
            name = "theme_fg_color";
            break;
        case ColorRole::secondaryLabel: {
            const Rgba dim = secondaryTextColor(gtk_widget_get_style_context(widget), false);
            return {dim.red, dim.green, dim.blue, color.alpha};
        }
        case ColorRole::tertiaryLabel:
            name = "theme_fg_color";
            alpha = 0.3;
            break;
        case ColorRole::separator:
            name = "borders";
            break;
        case ColorRole::link:
            name = "link_color";
            break;
        case ColorRole::systemRed:
            name = "error_color";
            break;
        case ColorRole::systemGreen:
            name = "success_color";
            break;
        case ColorRole::systemOrange:
            name = "warning_color";
            break;
        case ColorRole::clear:
            return {0, 0, 0, 0};
    }
    GdkRGBA found{};
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    if (!gtk_style_context_lookup_color(style, name, &found)) {
        if (color.role != ColorRole::link) return Application::shared().backend().color(color);
        // Adwaita names no link colour: it styles the link state of a label instead.
        gtk_style_context_save(style);
        gtk_style_context_set_state(style, GTK_STATE_FLAG_LINK);
        gtk_style_context_get_color(style, GTK_STATE_FLAG_LINK, &found);
        gtk_style_context_restore(style);
    }
    Rgba resolved{found.red, found.green, found.blue, found.alpha * alpha * color.alpha};
    const bool status = color.role == ColorRole::systemRed || color.role == ColorRole::systemGreen ||
                        color.role == ColorRole::systemOrange;
    // A mark or a bar in a status colour stands at 3:1 against the window, as a mark that carries
    // meaning must; light themes' orange and green do not, so they are deepened towards the theme's
    // text colour.
    if (status) resolved = standingOutOfWindow(style, resolved, markContrast);
    return resolved;
}

void applyCss(GtkWidget* widget, const std::string& css) {
    replaceCss(widget, "velora-css-provider", css);
}

void applyFont(GtkWidget* widget, const Font& font) {
    FontWeight weight = font.kind == FontKind::boldSystem ? FontWeight::bold : font.weight;
    std::string css = "* { font-size: " + std::to_string(font.size) + "px; font-weight: " + weightText(weight) + ";";
    if (font.kind == FontKind::monospacedSystem) css += " font-family: Monospace;";
    css += " }";
    replaceCss(widget, providerKey, css);
}

void applyColor(GtkWidget* widget, const Color& color) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    for (const char* name : {"velora-secondary", "velora-tertiary", "velora-red", "velora-green", "velora-orange",
                             "velora-link", "velora-separator"}) {
        gtk_style_context_remove_class(style, name);
    }
    const char* added = nullptr;
    switch (color.role) {
        case ColorRole::label:
        case ColorRole::clear:
            break;
        case ColorRole::secondaryLabel:
            added = "velora-secondary";
            break;
        case ColorRole::tertiaryLabel:
            added = "velora-tertiary";
            break;
        case ColorRole::separator:
            added = "velora-separator";
            break;
        case ColorRole::link:
            added = "velora-link";
            break;
        case ColorRole::systemRed:
            added = "velora-red";
            break;
        case ColorRole::systemGreen:
            added = "velora-green";
            break;
        case ColorRole::systemOrange:
            added = "velora-orange";
            break;
    }
    if (added) gtk_style_context_add_class(style, added);
}

}  // namespace velora::ui::gtk
