#pragma once

#include <memory>
#include <string>

#include "platform/ui/View.h"

namespace velora::ui {

enum class TextAlignment { natural, left, center, right };
enum class Truncation { none, tail, middle };

// Plain text (never markup). The text is stored as shown: at most `shownTextLimit` clusters.
class Label : public View {
public:
    static std::shared_ptr<Label> make(std::string text = {});
    // A label that wraps at word boundaries (AppKit's wrapping label).
    static std::shared_ptr<Label> wrapping(std::string text = {});

    const std::string& text() const { return text_; }
    void setText(std::string_view text);
    Font font() const { return font_; }
    void setFont(Font font);
    Color textColor() const { return color_; }
    void setTextColor(Color color);
    // 0: any number of lines.
    int maxLines() const { return maxLines_; }
    void setMaxLines(int lines);
    bool wraps() const { return wraps_; }
    void setWraps(bool wraps);
    TextAlignment alignment() const { return alignment_; }
    void setAlignment(TextAlignment alignment);
    Truncation truncation() const { return truncation_; }
    void setTruncation(Truncation truncation);
    bool selectable() const { return selectable_; }
    void setSelectable(bool selectable);

private:
    Label() = default;

    std::string text_;
    Font font_;
    Color color_;
    int maxLines_ = 1;
    bool wraps_ = false;
    TextAlignment alignment_ = TextAlignment::natural;
    Truncation truncation_ = Truncation::none;
    bool selectable_ = false;
};

}  // namespace velora::ui
