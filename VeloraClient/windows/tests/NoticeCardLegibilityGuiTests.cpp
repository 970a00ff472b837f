#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "VeloraClient/windows/ConnectionFailureNotice.h"
#include "VeloraClient/windows/tests/Legibility.h"
#include "VeloraClient/windows/tests/WindowsGuiSupport.h"
#include "platform/ui/testing/GuiTesting.h"

namespace velora {
namespace {

namespace gui = ui::testing;
using namespace testing;

// The card reads the same with the focus and where a window manager that tells each window whether
// it has the focus (xfwm4, Mutter, Marco) has GTK draw it as a window without: its title and message
// at the 4.5:1 small text needs, its close button and countdown line at the 3:1 a control and a mark
// need (the "×" by the brightest tenth of its pixels too), against the card, in both themes and in
// the run's language (the program runs once in each).
TEST(NoticeCardGui, EveryPartReadsWithAndWithoutTheFocusInBothThemes) {
    GuiFixture f;
    struct Case {
        bool dark;
        bool focused;
        bool success;
    };
    const std::string message = L10n::text("当前线路连接失败，尝试切换其他线路");
    for (const Case& c : {
             Case{false, true, false},
             Case{false, false, true},
             Case{true, true, true},
             Case{true, false, false},
         }) {
        const std::string state = std::string(c.dark ? "dark" : "light") + ", " +
                                  (c.focused ? "with the focus" : "without the focus") + ", " +
                                  (L10n::isChinese() ? "Chinese" : "English");
        SCOPED_TRACE(state);
        // Kept under $VELORA_GUI_SHOTS as "card-light-focused-en.png" and so on.
        const std::string shotName = std::string("card-") + (c.dark ? "dark" : "light") +
                                     (c.focused ? "-focused-" : "-unfocused-") + (L10n::isChinese() ? "zh" : "en");
        auto notice = std::make_shared<ConnectionFailureNotice>();
        notice->show(message, c.success);
        GtkWindow* card = gui::nativeWindow(*notice->panel());
        ASSERT_NE(card, nullptr);
        ThemeVariant theme(c.dark);
        const NoticeCardView& view = *notice->card();
        GdkPixbuf* shot = nullptr;
        // A loaded machine may take up the card's five seconds: only a card still showing with a
        // good stretch of its line is measured, shown afresh until one is (a few times at most).
        for (int attempt = 0; attempt < 5 && !shot; ++attempt) {
            notice->show(message, c.success);
            ASSERT_TRUE(drawnOnScreen(f.session, card, shotName.c_str()));
            // What GTK does when the window manager reports the window without the focus.
            if (!c.focused) gtk_widget_set_state_flags(GTK_WIDGET(card), GTK_STATE_FLAG_BACKDROP, FALSE);
            ASSERT_TRUE(drawnAgain(f.session, card));
            shot = gui::screenshot(card, shotName);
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
        const double titleTenth = brightestTenth(shot, area(view.titleLabel()), behind);
        const double close = inkContrast(shot, area(view.closeButton()), behind);
        const double closeTenth = brightestTenth(shot, area(view.closeButton()), behind);
        const double line = inkContrast(shot, area(view.countdown(), 20), behind);
        g_object_unref(shot);
        const auto [red, green, blue] = behind;
        std::printf(
            "card #%02x%02x%02x (%s, %s): message %.2f:1, title %.2f:1 (brightest tenth %.2f:1), close %.2f:1 "
            "(brightest tenth %.2f:1), countdown line %.2f:1\n",
            red, green, blue, state.c_str(), c.success ? "success" : "failure", message, title, titleTenth, close,
            closeTenth, line);
        EXPECT_GE(message, 4.5) << "the message";
        EXPECT_GE(title, 4.5) << "the title";
        EXPECT_GE(close, 3.0) << "the close button";
        // A control is found by the mass of its strokes, not by its darkest pixel.
        EXPECT_GE(closeTenth, 3.0) << "the close button's brightest tenth";
        EXPECT_GE(line, 3.0) << "the countdown line";
        notice->panel()->orderOut();
    }
}

}  // namespace
}  // namespace velora
