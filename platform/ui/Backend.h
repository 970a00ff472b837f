#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/DrawingView.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Style.h"
#include "platform/ui/WindowPeer.h"

namespace velora::ui {

class View;
class Window;
class Alert;

// What the model asks of a toolkit. The headless back-end answers from fake metrics and makes no
// peers; the GTK module answers from GDK and Pango and makes native windows.
class Backend {
public:
    virtual ~Backend() = default;

    virtual std::vector<Screen> screens() = 0;
    virtual Point mouseLocation() = 0;
    virtual bool reduceMotion() = 0;

    virtual FontMetrics metrics(const Font& font) = 0;
    virtual double textWidth(std::string_view text, const Font& font) = 0;
    // Wrapped at word boundaries to `width`, with the font's leading per line.
    virtual double textHeight(std::string_view text, const Font& font, double width) = 0;
    // The view's natural size; `width` given: its height at that width.
    virtual Size fittingSize(const View& view, std::optional<double> width) = 0;
    // A colour role as the theme shows it now, the colour's alpha applied.
    virtual Rgba color(const Color& color) = 0;
    // Height of a titled window's title bar.
    virtual double titleBarHeight() = 0;
    // Width of the border the toolkit draws round a titled window, outside its frame.
    virtual double windowBorder() { return 0; }

    // The native window for `window`, or none (headless; or no display).
    virtual std::unique_ptr<WindowPeer> realize(Window& window) = 0;
    // Shows an alert; the back-end answers it through `Alert::respond`. False: it cannot.
    virtual bool present(Alert& alert, Window* parent) = 0;
    // The CLIPBOARD selection (kept by a clipboard manager after the program ends, where one runs).
    virtual void setClipboardText(std::string text) = 0;
    // Pops up the menu that `service` exports over dbusmenu at `objectPath`, its corner at the
    // desktop's pixel `x`, `y` (from the top left, as a panel gives a click). False: it cannot.
    virtual bool popUpDbusMenu(const std::string& service, const std::string& objectPath, int x, int y) {
        (void)service, (void)objectPath, (void)x, (void)y;
        return false;
    }
};

}  // namespace velora::ui
