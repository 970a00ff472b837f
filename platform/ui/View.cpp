/*
 * Keeps the view tree and mirrors property writes to a view's native peer when it has one.
 * Superviews own their children through shared pointers, while the links up to superview and
 * window are raw, so adding and removing must update both directions and carry the window down the
 * whole subtree.
 */
#include "platform/ui/View.h"

#include <algorithm>

#include "platform/ui/Application.h"
#include "platform/ui/ShownText.h"
#include "platform/ui/Window.h"

namespace velora::ui {

View::~View() = default;

void View::changed() {
    if (peer_) peer_->sync();
}

void View::setFrame(Rect frame) {
    if (frame_ == frame) return;
    frame_ = frame;
    if (peer_) peer_->syncFrame();
}

void View::setHidden(bool hidden) {
    if (hidden_ == hidden) return;
    hidden_ = hidden;
    if (hidden && window_ && window_->firstResponder() == this) window_->makeFirstResponder(nullptr);
    changed();
}

bool View::hiddenOrHasHiddenAncestor() const {
    for (const View* view = this; view; view = view->superview_) {
        if (view->hidden_) return true;
    }
    return false;
}

void View::setToolTip(std::optional<std::string> toolTip) {
    if (toolTip) toolTip = shownText(*toolTip);
    toolTip_ = std::move(toolTip);
    changed();
}

void View::setAccessibilityLabel(std::string label) {
    accessibilityLabel_ = std::move(label);
    changed();
}

void View::setCursor(Cursor cursor) {
    cursor_ = cursor;
    changed();
}

void View::setCornerRadius(double radius) {
    cornerRadius_ = radius;
    changed();
}

void View::setBackgroundColor(std::optional<Color> color) {
    backgroundColor_ = color;
    changed();
}

// Not sent to the peer: stacks read it when they lay out, so a new value shows only after the next
// layout.
void View::setStackSizing(StackSizing sizing) {
    stackSizing_ = sizing;
}

// A view that has a superview is moved; adding it again to the same one puts it last, so it is
// drawn on top.
void View::addSubview(std::shared_ptr<View> view) {
    if (!view || view.get() == this) return;
    view->removeFromSuperview();
    view->superview_ = this;
    subviews_.push_back(view);
    view->attachToWindow(window_);
    if (window_ && window_->peer()) window_->peer()->viewAdded(*view);
}

void View::removeFromSuperview() {
    if (!superview_) return;
    // Erasing the entry below may drop the last owner; this keeps the view alive until the end.
    auto self = shared_from_this();
    // Focus is cleared while the superview links still stand, since `forgetView` climbs them from
    // the first responder.
    if (window_) {
        window_->forgetView(*this);
        if (window_->peer()) window_->peer()->viewRemoved(*this);
    }
    dropPeers();
    auto& siblings = superview_->subviews_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), self), siblings.end());
    superview_ = nullptr;
    attachToWindow(nullptr);
}

void View::attachToWindow(Window* window) {
    window_ = window;
    for (auto& subview : subviews_) subview->attachToWindow(window);
}

void View::dropPeers() {
    for (auto& subview : subviews_) subview->dropPeers();
    peer_.reset();
}

Size View::fittingSize(std::optional<double> width) const {
    return Application::shared().backend().fittingSize(*this, width);
}

void View::layoutSubtreeIfNeeded() {
    for (auto& subview : subviews_) subview->layoutSubtreeIfNeeded();
}

// Sums the origins up the tree: a view at (10, 5) in a superview at (20, 30) lies at (30, 35).
Rect View::frameInWindow() const {
    Rect rect = frame_;
    for (const View* view = superview_; view; view = view->superview_) {
        rect.origin.x += view->frame_.origin.x;
        rect.origin.y += view->frame_.origin.y;
    }
    return rect;
}

}  // namespace velora::ui
