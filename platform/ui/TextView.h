#pragma once

#include <memory>
#include <string>

#include "platform/ui/View.h"

namespace velora::ui {

// Multi-line plain text. Not cut: its texts are bounded where they come from.
class TextView : public View {
public:
    static std::shared_ptr<TextView> make();

    const std::string& text() const { return text_; }
    void setText(std::string text);
    bool editable() const { return editable_; }
    void setEditable(bool editable);
    bool selectable() const { return selectable_; }
    void setSelectable(bool selectable);
    Font font() const { return font_; }
    void setFont(Font font);
    Size textContainerInset() const { return inset_; }
    void setTextContainerInset(Size inset);
    // The text container follows the view's width (lines wrap at it).
    bool tracksWidth() const { return tracksWidth_; }
    void setTracksWidth(bool tracks);

    bool acceptsFirstResponder() const override { return selectable_ || editable_; }

    // Input from the user.
    void userReplacedText(std::string text);

private:
    TextView() = default;

    std::string text_;
    bool editable_ = true;
    bool selectable_ = true;
    Font font_;
    Size inset_;
    bool tracksWidth_ = true;
};

}  // namespace velora::ui
