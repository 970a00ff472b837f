// The plain controls: every setter is a model write that a realised control mirrors at once.
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/ShownText.h"
#include "platform/ui/TextField.h"
#include "platform/ui/TextView.h"
#include "platform/ui/Window.h"

namespace velora::ui {

// Label

std::shared_ptr<Label> Label::make(std::string text) {
    auto label = std::shared_ptr<Label>(new Label());
    // Going through setText gives the first text the same shownText pass as later ones.
    label->setText(text);
    return label;
}

std::shared_ptr<Label> Label::wrapping(std::string text) {
    auto label = make(std::move(text));
    // The wrapping fields are written directly, without changed(), before the caller receives the
    // label.
    label->wraps_ = true;
    label->maxLines_ = 0;
    return label;
}

void Label::setText(std::string_view text) {
    text_ = shownText(text);
    changed();
}
void Label::setFont(Font font) {
    font_ = font;
    changed();
}
void Label::setTextColor(Color color) {
    color_ = color;
    changed();
}
void Label::setMaxLines(int lines) {
    maxLines_ = lines;
    changed();
}
void Label::setWraps(bool wraps) {
    wraps_ = wraps;
    changed();
}
void Label::setAlignment(TextAlignment alignment) {
    alignment_ = alignment;
    changed();
}
void Label::setTruncation(Truncation truncation) {
    truncation_ = truncation;
    changed();
}
void Label::setSelectable(bool selectable) {
    selectable_ = selectable;
    changed();
}

// TextField

std::shared_ptr<TextField> TextField::make() {
    return std::shared_ptr<TextField>(new TextField(false));
}
std::shared_ptr<TextField> TextField::makeSecure() {
    return std::shared_ptr<TextField>(new TextField(true));
}

void TextField::setText(std::string text) {
    // An open edit holds its own copy of the text. Both copies are replaced, since validateEditing
    // would otherwise put the old edit back over the new text. The copy into editor_ must come
    // before the move empties the argument.
    if (editor_) editor_ = text;
    text_ = std::move(text);
    selectAll_ = false;
    changed();
}

// Commits what has been typed so far without ending the edit: editor_ stays open. With no edit
// open it does nothing.
void TextField::validateEditing() {
    if (editor_) text_ = *editor_;
}

void TextField::selectText() {
    if (Window* owner = window(); owner && owner->firstResponder() != this) owner->makeFirstResponder(this);
    // Set after the focus change, because didResignFirstResponder clears this flag. A field with
    // no window just records the wish.
    selectAll_ = true;
    changed();
}

void TextField::setPlaceholder(std::string placeholder) {
    placeholder_ = std::move(placeholder);
    changed();
}

void TextField::setEnabled(bool enabled) {
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    // A disabled field must not keep the keyboard focus. The early return above means that this
    // runs only on a real change from enabled to disabled.
    if (!enabled && window() && window()->firstResponder() == this) window()->makeFirstResponder(nullptr);
    changed();
}

void TextField::setFont(Font font) {
    font_ = font;
    changed();
}

void TextField::setOnAction(std::function<void()> action) {
    onAction_ = std::move(action);
}

void TextField::beginEditing() {
    // A repeated call keeps the edit under way: if text_ is "abc" and the edit has reached "abcd",
    // starting again from text_ would lose the "d".
    if (!editor_) editor_ = text_;
}

void TextField::didResignFirstResponder() {
    // The commit has to come before the reset, or the typed text would be dropped with the edit.
    validateEditing();
    editor_.reset();
    selectAll_ = false;
}

void TextField::userReplacedText(std::string text) {
    if (!enabled_) return;
    // During an edit only editor_ changes, so text_ still holds the last committed value when
    // onTextChanged_ runs, until validateEditing or the loss of focus copies it over. Unlike
    // setText, this path does not call changed().
    if (editor_) {
        editor_ = std::move(text);
    } else {
        text_ = std::move(text);
    }
    selectAll_ = false;
    if (onTextChanged_) onTextChanged_();
}

void TextField::userActivated() {
    if (!enabled_ || !onAction_) return;
    // Holds the field alive through the action, which may release the last other reference to it,
    // for example by closing its window.
    auto self = shared_from_this();
    onAction_();
}

// TextView

std::shared_ptr<TextView> TextView::make() {
    return std::shared_ptr<TextView>(new TextView());
}

void TextView::setText(std::string text) {
    text_ = std::move(text);
    changed();
}
void TextView::setEditable(bool editable) {
    editable_ = editable;
    changed();
}
void TextView::setSelectable(bool selectable) {
    selectable_ = selectable;
    changed();
}
void TextView::setFont(Font font) {
    font_ = font;
    changed();
}
void TextView::setTextContainerInset(Size inset) {
    inset_ = inset;
    changed();
}
void TextView::setTracksWidth(bool tracks) {
    tracksWidth_ = tracks;
    changed();
}
void TextView::userReplacedText(std::string text) {
    // The editable flag limits the user's input only; setText writes the text either way.
    if (editable_) text_ = std::move(text);
}

// ScrollView

std::shared_ptr<ScrollView> ScrollView::make(std::shared_ptr<View> document) {
    auto scroll = std::shared_ptr<ScrollView>(new ScrollView());
    scroll->addSubview(std::move(document));
    return scroll;
}

void ScrollView::setHasVerticalScroller(bool shown) {
    verticalScroller_ = shown;
    changed();
}
void ScrollView::setBordered(bool bordered) {
    bordered_ = bordered;
    changed();
}

void ScrollView::scrollTo(Point origin) {
    // The position is updated first, with or without a peer, so scrolling also works in the model
    // alone. The peer is told only when scrollTo answers true.
    if (position_.scrollTo(origin) && peer()) peer()->syncScroll();
}

void ScrollView::scrollToVisible(const Rect& rect) {
    if (position_.scrollToVisible(rect) && peer()) peer()->syncScroll();
}

void ScrollView::layoutSubtreeIfNeeded() {
    View& document = documentView();
    Size size = frame().size;
    // The document takes the viewport's width and at least its height. In a 300 by 200 viewport, a
    // document needing 500 gets y = 200 - 500 = -300, which puts its top edge at the viewport's
    // top and lets the rest hang below. One needing 120 is stretched to 200 at y = 0.
    double height = std::max(size.height, document.fittingSize(size.width).height);
    document.setFrame({{0, size.height - height}, {size.width, height}});
    // Reads the document's frame, so it must follow setFrame. The document's own subviews come
    // last, as they are laid out within that new frame.
    position_.resize(document.frame().size, size);
    document.layoutSubtreeIfNeeded();
}

// Button

Button::Button(ButtonKind kind, std::string_view title) : kind_(kind), title_(shownText(title)) {}

std::shared_ptr<Button> Button::push(std::string title) {
    return std::shared_ptr<Button>(new Button(ButtonKind::push, title));
}
std::shared_ptr<Button> Button::checkbox(std::string title) {
    return std::shared_ptr<Button>(new Button(ButtonKind::checkbox, title));
}

void Button::setTitle(std::string_view title) {
    title_ = shownText(title);
    changed();
}
void Button::setAttributes(std::optional<AttributedTitle> attributes) {
    attributes_ = attributes;
    changed();
}
void Button::setBezel(BezelStyle bezel) {
    bezel_ = bezel;
    changed();
}
void Button::setControlSize(ControlSize size) {
    controlSize_ = size;
    changed();
}
void Button::setKeyEquivalent(std::string key) {
    keyEquivalent_ = std::move(key);
    changed();
}
void Button::setEnabled(bool enabled) {
    if (enabled_ == enabled) return;
    // Cleared before the focus is given up, so acceptsFirstResponder already answers false while
    // the window changes its first responder.
    enabled_ = enabled;
    if (!enabled && window() && window()->firstResponder() == this) window()->makeFirstResponder(nullptr);
    changed();
}
void Button::setState(ControlState state) {
    state_ = state;
    changed();
}
void Button::setAllowsMixedState(bool allows) {
    // No changed() here: the flag matters at the next click, and a state that is already mixed
    // stays as it is.
    allowsMixedState_ = allows;
}

void Button::performClick() {
    // Looks at the ancestors too, so a key equivalent cannot trigger a button inside a hidden
    // container.
    if (!enabled_ || hiddenOrHasHiddenAncestor()) return;
    auto self = shared_from_this();
    if (kind_ == ButtonKind::checkbox) {
        // With mixed allowed the clicks go off, on, mixed, off; without it they go off, on, off. A
        // mixed state set through setState steps to off in both cases.
        if (state_ == ControlState::off) {
            state_ = ControlState::on;
        } else if (state_ == ControlState::on && allowsMixedState_) {
            state_ = ControlState::mixed;
        } else {
            state_ = ControlState::off;
        }
        // Comes before the action, which therefore finds the new state already in the model and
        // announced.
        changed();
    }
    if (onAction_) {
        auto action = onAction_;  // the action may replace itself
        action();
    }
}

// ProgressIndicator

std::shared_ptr<ProgressIndicator> ProgressIndicator::spinner(ControlSize size) {
    return std::shared_ptr<ProgressIndicator>(new ProgressIndicator(size));
}
void ProgressIndicator::setDisplayedWhenStopped(bool displayed) {
    displayedWhenStopped_ = displayed;
    changed();
}
void ProgressIndicator::start() {
    // Repeated starts, like repeated stops below, return before changed(), so an animation under
    // way is not disturbed.
    if (animating_) return;
    animating_ = true;
    changed();
}
void ProgressIndicator::stop() {
    if (!animating_) return;
    animating_ = false;
    changed();
}

}  // namespace velora::ui
