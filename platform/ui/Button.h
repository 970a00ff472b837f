#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ui/View.h"

namespace velora::ui {

enum class ButtonKind { push, checkbox };
enum class BezelStyle { rounded, none };
enum class ControlSize { small, regular, large };
enum class ControlState { off, on, mixed };

// The key equivalents a window routes to its buttons.
inline constexpr std::string_view returnKeyEquivalent = "\r";
inline constexpr std::string_view escapeKeyEquivalent = "\x1b";

struct AttributedTitle {
    Font font;
    Color color;
    bool underline = false;
    bool operator==(const AttributedTitle&) const = default;
};

// A push button or a checkbox. Its title is plain text (no mnemonics), stored as shown.
class Button : public View {
public:
    static std::shared_ptr<Button> push(std::string title);
    static std::shared_ptr<Button> checkbox(std::string title);

    ButtonKind kind() const { return kind_; }
    const std::string& title() const { return title_; }
    void setTitle(std::string_view title);
    const std::optional<AttributedTitle>& attributes() const { return attributes_; }
    void setAttributes(std::optional<AttributedTitle> attributes);
    BezelStyle bezel() const { return bezel_; }
    void setBezel(BezelStyle bezel);
    ControlSize controlSize() const { return controlSize_; }
    void setControlSize(ControlSize size);
    // "\r", "\x1b" or empty.
    const std::string& keyEquivalent() const { return keyEquivalent_; }
    void setKeyEquivalent(std::string key);
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    ControlState state() const { return state_; }
    void setState(ControlState state);
    bool allowsMixedState() const { return allowsMixedState_; }
    void setAllowsMixedState(bool allows);

    void setOnAction(std::function<void()> action) { onAction_ = std::move(action); }

    bool acceptsFirstResponder() const override { return enabled_ && !hidden(); }

    // A click of the user's (or a key equivalent): a checkbox steps its state first, then the
    // action runs. Nothing happens while the button is disabled or hidden.
    void performClick();

private:
    Button(ButtonKind kind, std::string_view title);

    ButtonKind kind_;
    std::string title_;
    std::optional<AttributedTitle> attributes_;
    BezelStyle bezel_ = BezelStyle::rounded;
    ControlSize controlSize_ = ControlSize::regular;
    std::string keyEquivalent_;
    bool enabled_ = true;
    ControlState state_ = ControlState::off;
    bool allowsMixedState_ = false;
    std::function<void()> onAction_;
};

}  // namespace velora::ui
