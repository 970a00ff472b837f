/*
 * Measures on real screenshots how well the settings window's secondary text stands out. The test
 * walks the panel's view tree for labels in the secondary colour, finds the GTK label that shows
 * each text, and compares the pixels of its area with the background around them. The window is
 * filled and shown once, then drawn and captured again for each theme. Both waits for drawing have
 * to come before the capture, or the picture could still show the earlier theme.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "VeloraClient/windows/tests/Legibility.h"
#include "VeloraClient/windows/tests/WindowsGuiSupport.h"
#include "platform/ui/Label.h"
#include "platform/ui/testing/GuiTesting.h"

namespace velora {
namespace {

namespace gui = ui::testing;
using namespace testing;

// The shown labels below `view` drawn in the secondary colour.
void secondaryLabels(const ui::View& view, std::vector<const ui::Label*>& found) {
    // A hidden view ends the descent, so a label inside a hidden container is not collected even
    // if it is not hidden itself.
    if (view.hidden()) return;
    if (const auto* label = dynamic_cast<const ui::Label*>(&view);
        label && label->textColor().role == ui::ColorRole::secondaryLabel && !label->text().empty()) {
        // Labels without text are left out, as they have no ink to measure.
        found.push_back(label);
    }
    for (const auto& subview : view.subviews()) secondaryLabels(*subview, found);
}

// Bridges the two trees by text, since the views collected above are not GTK widgets. It steps
// through the window's labels by index and returns the first match, or null once the index runs
// past the last label.
GtkWidget* labelShowing(GtkWindow* window, const std::string& text) {
    for (int i = 0; GtkWidget* label = gui::findWidget(GTK_WIDGET(window), GTK_TYPE_LABEL, i); ++i) {
        if (text == gtk_label_get_text(GTK_LABEL(label))) return label;
    }
    return nullptr;
}

// Settings' secondary lines (the service's state and its failures, the mode help, the routing
// rules' status, the device code) are small text: 4.5:1 against the window, in both themes and in
// the run's language (the program runs once in each).
TEST(SettingsGui, SecondaryLinesReadAsSmallTextInBothThemes) {
    GuiFixture f;
    auto panel = f.settings();
    const std::string failure = L10n::text("VPN 服务准备未完成，可在设置中重试安装 / 修复服务。");
    panel->update(std::nullopt, SettingsPanel::ServiceState{.message = failure});
    panel->setMessage(failure);
    panel->show();
    GtkWindow* native = gui::nativeWindow(panel->window());
    ASSERT_NE(native, nullptr);
    std::vector<const ui::Label*> lines;
    secondaryLabels(panel->window().contentView(), lines);
    ASSERT_GE(lines.size(), 4u) << "the device code, the mode help, the service's lines and the rules' status";

    for (bool dark : {false, true}) {
        const std::string state =
            std::string(dark ? "dark" : "light") + ", " + (L10n::isChinese() ? "Chinese" : "English");
        SCOPED_TRACE(state);
        ThemeVariant theme(dark);
        const std::string shotName =
            std::string("settings-") + (dark ? "dark-" : "light-") + (L10n::isChinese() ? "zh" : "en");
        ASSERT_TRUE(drawnOnScreen(f.session, native, shotName.c_str()));
        ASSERT_TRUE(drawnAgain(f.session, native));
        GdkPixbuf* shot = gui::screenshot(native, shotName);
        ASSERT_NE(shot, nullptr);
        for (const ui::Label* line : lines) {
            GtkWidget* widget = labelShowing(native, line->text());
            ASSERT_NE(widget, nullptr) << line->text();
            const GdkRectangle area = gui::areaInWindow(native, widget);
            // The most frequent colour in the label's area is taken as its background, as small
            // text covers less of the area than what lies behind it.
            const Pixel behind = commonest(shot, area);
            const double ink = inkContrast(shot, area, behind);
            const auto [red, green, blue] = behind;
            std::printf("settings #%02x%02x%02x (%s): %.2f:1 (brightest tenth %.2f:1) \"%.40s\"\n", red, green, blue,
                        state.c_str(), ink, brightestTenth(shot, area, behind), line->text().c_str());
            // The limit applies to the ink's contrast; the figure for the brightest tenth is only
            // printed.
            EXPECT_GE(ink, 4.5) << line->text();
        }
        // The caller owns the screenshot, so each theme's picture is released before the next is
        // taken.
        g_object_unref(shot);
    }
}

}  // namespace
}  // namespace velora
