#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Backend.h"

namespace velora::ui {

// The model without a toolkit: windows are shown and hidden in the model only, and text is
// measured with fake metrics so that geometry is exact in tests: every grapheme cluster is 0.6 ×
// the font size wide, ascender 0.8 × size, descender −0.2 × size, no leading, greedy word wrapping.
class HeadlessBackend final : public Backend {
public:
    HeadlessBackend();

    void setScreens(std::vector<Screen> screens) { screens_ = std::move(screens); }
    void setMouseLocation(Point point) { mouse_ = point; }
    void setReduceMotion(bool reduce) { reduceMotion_ = reduce; }
    // The alerts shown, in order (the test driver answers them).
    const std::vector<std::weak_ptr<Alert>>& presentedAlerts() const { return alerts_; }
    const std::optional<std::string>& clipboardText() const { return clipboard_; }

    std::vector<Screen> screens() override { return screens_; }
    Point mouseLocation() override { return mouse_; }
    bool reduceMotion() override { return reduceMotion_; }
    FontMetrics metrics(const Font& font) override;
    double textWidth(std::string_view text, const Font& font) override;
    double textHeight(std::string_view text, const Font& font, double width) override;
    Size fittingSize(const View& view, std::optional<double> width) override;
    double titleBarHeight() override { return 28; }
    // A fixed light palette.
    Rgba color(const Color& color) override;
    std::unique_ptr<WindowPeer> realize(Window&) override { return nullptr; }
    bool present(Alert& alert, Window* parent) override;
    void setClipboardText(std::string text) override { clipboard_ = std::move(text); }

private:
    std::vector<Screen> screens_;
    Point mouse_;
    bool reduceMotion_ = false;
    std::vector<std::weak_ptr<Alert>> alerts_;
    std::optional<std::string> clipboard_;
};

}  // namespace velora::ui
