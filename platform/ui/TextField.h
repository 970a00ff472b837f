#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/View.h"

namespace velora::ui {

// An editable one-line field. While it is its window's first responder it is being edited: the
// typed text lives in its editor (`currentEditorText`) and reaches `text()` when the edit is
// committed (`validateEditing`, or focus leaving the field). Texts here are the user's own and are
// not cut.
class TextField : public View {
public:
    static std::shared_ptr<TextField> make();
    // The hidden-characters form.
    static std::shared_ptr<TextField> makeSecure();

    // The committed value.
    const std::string& text() const { return text_; }
    // Sets the value (and the editor's text while editing).
    void setText(std::string text);
    // The editor's live text while the field is being edited, else none.
    std::optional<std::string> currentEditorText() const { return editor_; }
    bool isEditing() const { return editor_.has_value(); }
    // Commits the editor's text to the value.
    void validateEditing();
    // Selects the whole text, so that typing replaces it.
    void selectText();
    bool isSelectingAll() const { return selectAll_; }

    bool secure() const { return secure_; }
    const std::string& placeholder() const { return placeholder_; }
    void setPlaceholder(std::string placeholder);
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    Font font() const { return font_; }
    void setFont(Font font);

    // Runs on every edit of the user's.
    void setOnTextChanged(std::function<void()> callback) { onTextChanged_ = std::move(callback); }
    // Runs on Return in the field; a field without one lets Return reach the window's default button.
    void setOnAction(std::function<void()> action);
    bool hasAction() const { return static_cast<bool>(onAction_); }

    bool acceptsFirstResponder() const override { return enabled_ && !hidden(); }

    // Input from the user (the back-ends and the test driver).
    void userReplacedText(std::string text);
    void userActivated();
    void beginEditing();

protected:
    void didResignFirstResponder() override;

private:
    explicit TextField(bool secure) : secure_(secure) {}

    std::string text_;
    std::optional<std::string> editor_;
    bool selectAll_ = false;
    bool secure_;
    std::string placeholder_;
    bool enabled_ = true;
    Font font_;
    std::function<void()> onTextChanged_;
    std::function<void()> onAction_;
};

}  // namespace velora::ui
