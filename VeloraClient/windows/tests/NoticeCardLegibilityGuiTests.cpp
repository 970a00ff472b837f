#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "VeloraClient/windows/ConnectionFailureNotice.h"
#include "VeloraClient/windows/tests/WindowsGuiSupport.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/testing/GuiTesting.h"

namespace velora {
namespace {

namespace gui = ui::testing;
using testing::drawnAgain;
using testing::drawnOnScreen;
using testing::GuiFixture;

using Pixel = std::tuple<int, int, int>;

double contrast(const Pixel& a, const Pixel& b) {
    auto rgba = [](const Pixel& pixel) {
        const auto [red, green, blue] = pixel;
        return ui::Rgba{red / 255.0, green / 255.0, blue / 255.0};
    };
    return ui::contrastRatio(rgba(a), rgba(b));
}

template <typename Visit>
void forEachPixel(GdkPixbuf* shot, const GdkRectangle& area, Visit visit) {
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    for (int y = std::max(area.y, 0); y < area.y + area.height && y < gdk_pixbuf_get_height(shot); ++y) {
        for (int x = std::max(area.x, 0); x < area.x + area.width && x < gdk_pixbuf_get_width(shot); ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            visit(Pixel{p[0], p[1], p[2]});
        }
    }
}

// The colour most pixels of the area have: the card behind a line of text.
Pixel commonest(GdkPixbuf* shot, const GdkRectangle& area) {
    std::map<Pixel, int> counts;
    forEachPixel(shot, area, [&](const Pixel& pixel) { ++counts[pixel]; });
    return std::max_element(counts.begin(), counts.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
}

// The contrast of the area's ink against `card`: its pixel furthest from the card, which is the
// text's or the bar's own colour where a stroke covers the pixel whole.
double inkContrast(GdkPixbuf* shot, const GdkRectangle& area, const Pixel& card) {
    double best = 1;
    forEachPixel(shot, area, [&](const Pixel& pixel) { best = std::max(best, contrast(pixel, card)); });
    return best;
}

// What the toolkit draws for a window that has not got the focus, while it lives: the dark variant
// of the theme when asked.
class ThemeVariant {
public:
    explicit ThemeVariant(bool dark) {
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &before_, nullptr);
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
    }
    ~ThemeVariant() { g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", before_, nullptr); }
    ThemeVariant(const ThemeVariant&) = delete;
    ThemeVariant& operator=(const ThemeVariant&) = delete;

private:
    gboolean before_ = FALSE;
};

// A window manager that tells each window whether it has the focus (xfwm4, Mutter, Marco) has GTK
// draw the never-focused card as a window without focus: the card must still read as it does with
// the focus, its message at 4.5:1 and its countdown line at 3:1 against the card.
TEST(NoticeCardGui, ReadsAsWithTheFocusWhereTheWindowManagerReportsIt) {
    GuiFixture f;
    struct Case {
        bool dark;
        bool success;
        std::string message;
    };
    for (const Case& c : {
             Case{false, false, "The current line failed to connect; try another line."},
             Case{false, true, "当前线路连接失败，尝试切换其他线路"},
             Case{true, false, "当前线路连接失败，尝试切换其他线路"},
             Case{true, true, "The current line failed to connect; try another line."},
         }) {
        SCOPED_TRACE((c.dark ? "dark, " : "light, ") + std::string(c.success ? "success, " : "failure, ") + c.message);
        auto notice = std::make_shared<ConnectionFailureNotice>();
        notice->show(c.message, c.success);
        GtkWindow* card = gui::nativeWindow(*notice->panel());
        ASSERT_NE(card, nullptr);
        ThemeVariant theme(c.dark);  // once the toolkit is loaded
        const NoticeCardView& view = *notice->card();
        GdkPixbuf* shot = nullptr;
        // A loaded machine may take up the card's five seconds: only a card still showing with a
        // good stretch of its line is measured, shown afresh until one is (a few times at most).
        for (int attempt = 0; attempt < 5 && !shot; ++attempt) {
            notice->show(c.message, c.success);
            ASSERT_TRUE(drawnOnScreen(f.session, card, "legible-card"));
            // What GTK does when the window manager reports the window without the focus.
            gtk_widget_set_state_flags(GTK_WIDGET(card), GTK_STATE_FLAG_BACKDROP, FALSE);
            ASSERT_TRUE(drawnAgain(f.session, card));
            shot = gui::screenshot(card, "legible-card");
            if (shot && !(notice->panel()->isVisible() && view.countdownWidth() >= 20)) {
                g_object_unref(shot);
                shot = nullptr;
            }
        }
        ASSERT_NE(shot, nullptr);

        const double height = notice->panel()->frame().size.height;
        auto area = [&](const ui::View& part, double width = 0) {
            const ui::Rect r = part.frameInWindow();
            return GdkRectangle{int(r.origin.x), int(std::lround(height - r.maxY())),
                                int(width > 0 ? width : r.size.width), int(std::lround(r.size.height))};
        };
        const Pixel behind = commonest(shot, area(view.messageLabel()));
        const double message = inkContrast(shot, area(view.messageLabel()), behind);
        const double title = inkContrast(shot, area(view.titleLabel()), behind);
        const double line = inkContrast(shot, area(view.countdown(), 20), behind);
        g_object_unref(shot);
        const auto [red, green, blue] = behind;
        std::printf("card #%02x%02x%02x (%s, %s): message %.2f:1, title %.2f:1, countdown line %.2f:1\n", red, green,
                    blue, c.dark ? "dark" : "light", c.success ? "success" : "failure", message, title, line);
        EXPECT_GE(message, 4.5) << "the message";
        EXPECT_GE(line, 3.0) << "the countdown line";
        notice->panel()->orderOut();
    }
}

}  // namespace
}  // namespace velora
