// What a window shows as the desktop's theme changes under it: secondary text in the theme's
// colours with and without the focus, and check marks drawn from Adwaita's PNG forms only where
// the theme is Adwaita.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/ui/Button.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/Label.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/GuiTesting.h"

namespace velora::ui {
namespace {

namespace gui = velora::ui::testing;

// A theme in the user's own themes folder while it lives (under scripts/gui-run a throw-away
// $XDG_DATA_HOME), found by its name as a theme a package installed is.
class InstalledTheme {
public:
    InstalledTheme(const std::string& name, const std::string& css)
        : folder_(std::filesystem::path(g_get_user_data_dir()) / "themes" / name) {
        std::filesystem::create_directories(folder_ / "gtk-3.0");
        std::ofstream(folder_ / "gtk-3.0" / "gtk.css") << css;
    }
    ~InstalledTheme() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    InstalledTheme(const InstalledTheme&) = delete;
    InstalledTheme& operator=(const InstalledTheme&) = delete;

private:
    std::filesystem::path folder_;
};

// Adwaita-dark as Debian's gnome-themes-extra installs it: GTK's own dark Adwaita under a name of
// its own, which a desktop's appearance settings offer beside Adwaita.
constexpr const char* adwaitaDarkCss =
    R"(@import url("resource:///org/gtk/libgtk/theme/Adwaita/gtk-contained-dark.css");)";

// A theme whose checked box is a plain fill with no mark in it: a mark there can only be ours.
constexpr const char* plainBoxesCss = R"(
@define-color theme_fg_color #000000;
@define-color theme_bg_color #ffffff;
window { background-color: @theme_bg_color; color: @theme_fg_color; }
check { min-width: 16px; min-height: 16px; border: 1px solid #000000; background-color: #ffffff;
        -gtk-icon-source: none; }
check:checked { background-color: #3070d0; color: #ffffff; }
)";

// A theme whose text stays strong without the focus, on a darker window.
constexpr const char* strongBackdropCss = R"(
@define-color theme_fg_color #000000;
@define-color theme_bg_color #ffffff;
@define-color theme_unfocused_fg_color #1a1a1a;
@define-color theme_unfocused_bg_color #b0b0b0;
window { background-color: @theme_bg_color; color: @theme_fg_color; }
window:backdrop { background-color: @theme_unfocused_bg_color; color: @theme_unfocused_fg_color; }
.dim-label { opacity: 0.5; }
)";

// The theme the desktop names, set as its settings daemon sets it; the one before comes back at
// the end. Made once the toolkit is loaded (a window was shown).
class ThemeName {
public:
    ThemeName() { g_object_get(gtk_settings_get_default(), "gtk-theme-name", &before_, nullptr); }
    ~ThemeName() {
        set(before_);
        g_free(before_);
    }
    ThemeName(const ThemeName&) = delete;
    ThemeName& operator=(const ThemeName&) = delete;

    void set(const char* name) { g_object_set(gtk_settings_get_default(), "gtk-theme-name", name, nullptr); }

private:
    gchar* before_ = nullptr;
};

struct Pixel {
    int red = 0;
    int green = 0;
    int blue = 0;
    auto operator<=>(const Pixel&) const = default;
};

Pixel pixelAt(GdkPixbuf* shot, int x, int y) {
    const guchar* p =
        gdk_pixbuf_read_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
    return {p[0], p[1], p[2]};
}

double contrast(const Pixel& a, const Pixel& b) {
    auto rgba = [](const Pixel& p) { return Rgba{p.red / 255.0, p.green / 255.0, p.blue / 255.0}; };
    return contrastRatio(rgba(a), rgba(b));
}

using Shot = std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)>;

// The colour most of the window shows: its background.
Pixel commonest(GdkPixbuf* shot) {
    std::map<Pixel, int> counts;
    for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) ++counts[pixelAt(shot, x, y)];
    }
    return std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
}

// The window on screen where it shows the background the theme gives it now (with the focus or
// without), which is then kept in `background` (GTK draws a changed theme in one frame, every
// widget in it restyled); null while it shows another.
Shot shotInTheTheme(GtkWindow* window, const std::string& name, Pixel& background) {
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window));
    GdkRGBA* themed = nullptr;
    gtk_style_context_get(style, gtk_style_context_get_state(style), GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &themed,
                          nullptr);
    if (!themed) return {nullptr, g_object_unref};
    background = {int(std::lround(themed->red * 255)), int(std::lround(themed->green * 255)),
                  int(std::lround(themed->blue * 255))};
    gdk_rgba_free(themed);
    Shot shot{gui::screenshot(window, name), g_object_unref};
    if (shot && commonest(shot.get()) != background) shot.reset();
    return shot;
}

// The theme's text and secondary text, each a run of full blocks: a block's inner pixels are the
// text's colour itself, with no edge blended into the window.
constexpr const char* textBlocks = "\u2588\u2588\u2588";
constexpr const char* secondaryBlocks = "\u2588\u2588";

std::shared_ptr<Window> textWindow() {
    auto window = Window::make({240, 110}, {.titled = false, .borderless = true});
    window->setTitle("theme-text");
    auto text = Label::make(textBlocks);
    auto secondary = Label::make(secondaryBlocks);
    for (const auto& [label, y] : {std::pair{text, 60}, std::pair{secondary, 15}}) {
        label->setFont(Font::system(24));
        label->setFrame({{20, double(y)}, {200, 34}});
        window->contentView().addSubview(label);
    }
    secondary->setTextColor(Color{ColorRole::secondaryLabel});
    window->setFrame({{60, 300}, {240, 110}});
    return window;
}

// What the text window shows: the window's colour and each text's.
struct Shown {
    Pixel window;
    Pixel text;
    Pixel secondary;

    double textContrast() const { return contrast(text, window); }
    double secondaryContrast() const { return contrast(secondary, window); }
};

// The pixel of a label's text furthest from the window's colour: the text's own colour.
Pixel ink(GdkPixbuf* shot, GtkWindow* window, const char* text, const Pixel& background) {
    GtkWidget* found = nullptr;
    for (int i = 0; GtkWidget* label = gui::findWidget(GTK_WIDGET(window), GTK_TYPE_LABEL, i); ++i) {
        if (std::string(text) == gtk_label_get_text(GTK_LABEL(label))) found = label;
    }
    if (!found) return background;
    const GdkRectangle area = gui::areaInWindow(window, found);
    Pixel best = background;
    for (int y = std::max(area.y, 0); y < std::min(area.y + area.height, gdk_pixbuf_get_height(shot)); ++y) {
        for (int x = std::max(area.x, 0); x < std::min(area.x + area.width, gdk_pixbuf_get_width(shot)); ++x) {
            const Pixel pixel = pixelAt(shot, x, y);
            if (contrast(pixel, background) > contrast(best, background)) best = pixel;
        }
    }
    return best;
}

// What the window shows once it shows the current theme's window colour and `done` holds for it;
// nothing when that never came within the bound.
std::optional<Shown> shownOnceThemed(
    gui::GuiSession& session, GtkWindow* window, const std::string& name,
    const std::function<bool(const Shown&)>& done = [](const Shown&) { return true; }) {
    std::optional<Shown> last;
    const bool seen = session.runUntil([&] {
        Pixel background;
        Shot shot = shotInTheTheme(window, name, background);
        if (!shot) return false;
        last = Shown{background, ink(shot.get(), window, textBlocks, background),
                     ink(shot.get(), window, secondaryBlocks, background)};
        return done(*last);
    });
    if (!seen) return std::nullopt;
    return last;
}

void print(const char* theme, const char* state, const Shown& shown) {
    std::printf("%s, %s: window #%02x%02x%02x, text #%02x%02x%02x %.2f:1, secondary #%02x%02x%02x %.2f:1\n", theme,
                state, shown.window.red, shown.window.green, shown.window.blue, shown.text.red, shown.text.green,
                shown.text.blue, shown.textContrast(), shown.secondary.red, shown.secondary.green, shown.secondary.blue,
                shown.secondaryContrast());
}

// A session with the themes above installed and one window shown; the theme's name comes back as
// it was at the end.
class ThemeGui : public ::testing::Test {
protected:
    // Shows `window`; its native window, or null when it never showed.
    GtkWindow* show(std::shared_ptr<Window> window) {
        window_ = std::move(window);
        window_->makeKeyAndOrderFront();
        session.runUntil([&] { return gui::nativeWindow(*window_) != nullptr; });
        GtkWindow* native = gui::nativeWindow(*window_);
        if (native) theme_.emplace();
        return native;
    }
    void setTheme(const char* name) { theme_->set(name); }

    gui::GuiSession session;

private:
    const InstalledTheme adwaitaDark_{"Adwaita-dark", adwaitaDarkCss};
    const InstalledTheme plainBoxes_{"PlainBoxes", plainBoxesCss};
    const InstalledTheme strongBackdrop_{"StrongBackdrop", strongBackdropCss};
    std::shared_ptr<Window> window_;
    std::optional<ThemeName> theme_;
};

// A desktop's appearance setting changes the theme's name while the window is open, from the light
// theme to dark ones, to a light one of another name and back: the secondary text keeps reading as
// small text against the window each theme draws, and never stands out more than the text.
TEST_F(ThemeGui, SecondaryTextFollowsAChangeOfTheThemesName) {
    GtkWindow* native = show(textWindow());
    ASSERT_NE(native, nullptr);
    for (const char* name : {"Adwaita-dark", "HighContrastInverse", "HighContrast", "Adwaita"}) {
        SCOPED_TRACE(name);
        setTheme(name);
        const auto shown = shownOnceThemed(session, native, std::string("theme-") + name);
        ASSERT_TRUE(shown) << "the window is drawn in the theme";
        print(name, "with the focus", *shown);
        EXPECT_GE(shown->secondaryContrast(), 4.5) << "secondary text reads as small text";
        EXPECT_LE(shown->secondaryContrast(), shown->textContrast());
    }
}

// A window that lost the focus (what GTK draws when the window manager says so): the theme pales
// its text, and the secondary text pales with it, no bolder than the theme's own text there; where
// that text still reads as small text on the window the theme then draws, so does the secondary.
TEST_F(ThemeGui, SecondaryTextWithoutTheFocusIsAsPaleAsTheThemesText) {
    GtkWindow* native = show(textWindow());
    ASSERT_NE(native, nullptr);
    for (const char* name : {"Adwaita", "Adwaita-dark", "HighContrastInverse", "StrongBackdrop"}) {
        SCOPED_TRACE(name);
        setTheme(name);
        const auto focused = shownOnceThemed(session, native, std::string("focused-") + name);
        ASSERT_TRUE(focused);
        gtk_widget_set_state_flags(GTK_WIDGET(native), GTK_STATE_FLAG_BACKDROP, FALSE);
        const auto backdrop = shownOnceThemed(session, native, std::string("backdrop-") + name,
                                              [&](const Shown& shown) { return shown.text != focused->text; });
        gtk_widget_unset_state_flags(GTK_WIDGET(native), GTK_STATE_FLAG_BACKDROP);
        ASSERT_TRUE(backdrop) << "the theme's text pales without the focus";
        print(name, "with the focus", *focused);
        print(name, "without the focus", *backdrop);
        EXPECT_NE(backdrop->secondary, focused->secondary) << "the secondary text pales too";
        EXPECT_LE(backdrop->secondaryContrast(), backdrop->textContrast() + 0.01)
            << "and stands out no more than the theme's text";
        if (backdrop->textContrast() >= 4.5) {
            EXPECT_GE(backdrop->secondaryContrast(), 4.5) << "secondary text reads as small text";
        }
    }
}

// Whether a library whose path holds `name` is mapped into this process.
bool mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(name) != std::string::npos) return true;
    }
    return false;
}

std::shared_ptr<Window> checkboxWindow() {
    auto window = Window::make({200, 60}, {.titled = false, .borderless = true});
    window->setTitle("checkbox");
    auto box = Button::checkbox("Mark");
    box->setState(ControlState::on);
    box->setFrame({{10, 18}, {150, 24}});
    window->contentView().addSubview(box);
    window->setFrame({{40, 300}, {200, 60}});
    return window;
}

// The checked box at the left of the window's check button: whether its fill (bluer than red, as
// the themes here fill it) is drawn, and the share of light pixels within the fill's bounds, which
// a light mark on it makes.
struct CheckedBox {
    bool filled = false;
    double markShare = 0;
};

CheckedBox checkedBox(GdkPixbuf* shot, GtkWindow* window) {
    GtkWidget* check = gui::findWidget(GTK_WIDGET(window), GTK_TYPE_CHECK_BUTTON);
    if (!check) return {};
    GdkRectangle indicator = gui::areaInWindow(window, check);
    indicator.width = indicator.height;
    auto light = [](int red, int green, int blue) { return red > 220 && green > 220 && blue > 220; };
    auto filled = [](int red, int blue) { return blue > red + 60; };
    int left = indicator.x + indicator.width, right = -1, top = indicator.y + indicator.height, bottom = -1;
    for (int y = indicator.y; y < indicator.y + indicator.height; ++y) {
        for (int x = indicator.x; x < indicator.x + indicator.width; ++x) {
            if (gui::pixelShare(shot, {x, y, 1, 1}, [&](int r, int, int b) { return filled(r, b); }) == 0) continue;
            left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
        }
    }
    if (right - left < 8) return {};
    return {true, gui::pixelShare(shot, {left, top, right - left + 1, bottom - top + 1}, light)};
}

TEST_F(ThemeGui, ACheckedCheckboxShowsItsMarkWithoutLoadingAnSvgReader) {
    GtkWindow* native = show(checkboxWindow());
    ASSERT_NE(native, nullptr);
    bool shown = session.runUntil([&] {
        Shot shot{gui::screenshot(native, "checkbox"), g_object_unref};
        if (!shot) return false;
        const CheckedBox box = checkedBox(shot.get(), native);
        return box.filled && box.markShare > 0.1;
    });
    EXPECT_TRUE(shown) << "the check mark is drawn";
    EXPECT_FALSE(mapped("librsvg")) << "the theme's mark came from an SVG file";
}

// The theme's name changes while a checked box shows: under Adwaita and Adwaita-dark its mark is
// still drawn from the PNG forms, with no SVG reader loaded; under a theme of another name the box
// is as that theme draws it, with no mark of Adwaita's.
TEST_F(ThemeGui, CheckMarksAreAdwaitasOnlyWhileTheThemesNameIsAdwaitas) {
    GtkWindow* native = show(checkboxWindow());
    ASSERT_NE(native, nullptr);
    struct Step {
        const char* theme;
        bool adwaitas;
    };
    for (const Step& step :
         {Step{"PlainBoxes", false}, Step{"Adwaita-dark", true}, Step{"PlainBoxes", false}, Step{"Adwaita", true}}) {
        SCOPED_TRACE(step.theme);
        setTheme(step.theme);
        CheckedBox box;
        const bool drawn = session.runUntil([&] {
            Pixel background;
            Shot shot = shotInTheTheme(native, std::string("checkbox-") + step.theme, background);
            if (!shot) return false;
            box = checkedBox(shot.get(), native);
            return box.filled && (!step.adwaitas || box.markShare > 0.1);
        });
        ASSERT_TRUE(drawn) << (step.adwaitas ? "the check mark is drawn" : "the theme's checked box is drawn");
        if (step.adwaitas) {
            EXPECT_FALSE(mapped("librsvg")) << "the theme's mark came from an SVG file";
        } else {
            EXPECT_EQ(box.markShare, 0) << "a mark of Adwaita's in another theme's box";
        }
    }
}

}  // namespace
}  // namespace velora::ui
