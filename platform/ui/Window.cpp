/*
 * Keeps a window's model state (frame, content size, scroll, focus, key status, sheet) and passes
 * changes to a native peer once `realize` has made one. The frame includes the title bar; the
 * content size is what gets laid out and may exceed the part the frame shows, with the scroll
 * state covering the difference. Size changes made by the program update the model, refit the
 * scroll, lay out and then sync the peer. The `userChanged` and `toolkitChanged` entry points take
 * in what the toolkit has already done and send no frame back.
 */
#include "platform/ui/Window.h"

#include <algorithm>
#include <functional>

#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/ShownText.h"
#include "platform/ui/TextField.h"
#include "platform/ui/TextView.h"

namespace velora::ui {

namespace {

// Searches depth first in subview order, so with several matches the earliest one wins. Disabled
// or hidden buttons are passed over and the search goes on.
Button* findButton(const View& view, std::string_view key) {
    for (const auto& subview : view.subviews()) {
        if (auto* button = dynamic_cast<Button*>(subview.get())) {
            if (button->keyEquivalent() == key && button->enabled() && !button->hiddenOrHasHiddenAncestor()) {
                return button;
            }
        }
        if (Button* found = findButton(*subview, key)) return found;
    }
    return nullptr;
}

bool isInside(const View* view, const View& ancestor) {
    for (; view; view = view->superview()) {
        if (view == &ancestor) return true;
    }
    return false;
}

// Lists a view before its subviews, which gives the default Tab order. Views below a hidden
// ancestor may be listed too; `selectNextKeyView` skips them.
void collectFocusable(View& view, std::vector<View*>& found) {
    if (view.acceptsFirstResponder()) found.push_back(&view);
    for (const auto& subview : view.subviews()) collectFocusable(*subview, found);
}

double titleBarHeight(const WindowStyle& style) {
    return style.titled && !style.borderless ? Application::shared().backend().titleBarHeight() : 0;
}

}  // namespace

std::shared_ptr<Window> Window::make(Size contentSize, WindowStyle style) {
    auto window = std::shared_ptr<Window>(new Window(contentSize, style));
    Application::shared().windowCreated(window);
    return window;
}

Window::Window(Size contentSize, WindowStyle style)
    : style_(style),
      titleBar_(titleBarHeight(style)),
      contentSize_(contentSize),
      contentView_(std::make_shared<View>()) {
    frame_.size = {contentSize.width, contentSize.height + titleBar_};
    contentView_->setFrame({{}, contentSize});
    contentView_->attachToWindow(this);
    refitScroll();
}

Window::~Window() {
    // The content view is shared and may outlive the window, so the raw window pointers in its
    // subtree have to be cleared.
    contentView_->attachToWindow(nullptr);
    contentView_->dropPeers();
    peer_.reset();
}

void Window::setTitle(std::string_view title) {
    title_ = shownText(title);
    if (peer_) peer_->sync();
}

double Window::titleTextWidth() const {
    if (peer_) return peer_->titleTextWidth();
    return Application::shared().textWidth(title_, Font{FontKind::titleBar, 13, FontWeight::bold});
}

void Window::setFrame(Rect frame) {
    if (frame_ == frame) return;
    if (frame.size != frame_.size) {
        // A new size: the content takes all of it and scrolls no more.
        contentSize_ = {frame.size.width, std::max(0.0, frame.size.height - titleBar_)};
    }
    frame_ = frame;
    refitScroll();
    layoutIfNeeded();
    if (peer_) peer_->syncFrame();
}

void Window::setContentSize(Size size) {
    Rect frame = frame_;
    // The y axis points up, so the origin must move when the height changes: a frame at y 100 and
    // 400 high has its top at 500, and a new height of 328 puts the origin at 172.
    double top = frame.maxY();
    frame.size = {size.width, size.height + titleBar_};
    frame.origin.y = top - frame.size.height;  // the top-left corner stays put, as in AppKit
    frame_ = frame;
    contentSize_ = size;
    // A window not yet visible is left at the requested size; `show` fits it later.
    if (visible_) fitToScreen();
    // Measured against the part the fitted frame shows: what the user was looking at stays put.
    refitScroll();
    layoutIfNeeded();
    if (peer_) peer_->syncFrame();
}

void Window::setMinSize(Size size) {
    minSize_ = size;
    if (peer_) peer_->sync();
}

Rect Window::contentLayoutRect() const {
    return {{}, {frame_.size.width, std::max(0.0, frame_.size.height - titleBar_)}};
}

void Window::refitScroll() {
    scroll_.resize(contentSize_, contentLayoutRect().size);
}

void Window::scrollContentTo(Point origin) {
    if (scroll_.scrollTo(origin) && peer_) peer_->syncScroll();
}

void Window::scrollToVisible(const View& view) {
    if (view.window() != this || &view == contentView_.get()) return;
    if (scroll_.scrollToVisible(view.frameInWindow()) && peer_) peer_->syncScroll();
}

// The toolkit has already scrolled, so only the model is updated and the peer is not told.
void Window::userScrolled(Size offset) {
    scroll_.setOffset(offset);
}

void Window::fitToScreen() {
    auto screens = Application::shared().screens();
    if (screens.empty()) return;
    // The screen that holds the window's centre, else the main screen.
    const Screen* chosen = &screens.front();
    for (const Screen& screen : screens) {
        const Rect& area = screen.frame;
        // The far edges are exclusive, so a centre on a shared edge matches one screen: with
        // screens spanning 0 to 1920 and 1920 to 3840, x = 1920 belongs to the second.
        if (frame_.midX() >= area.minX() && frame_.midX() < area.maxX() && frame_.midY() >= area.minY() &&
            frame_.midY() < area.maxY()) {
            chosen = &screen;
            break;
        }
    }
    fitToScreen(chosen->visibleFrame);
}

void Window::fitToScreen(const Rect& workArea) {
    Rect area = workArea;
    if (style_.titled && !style_.borderless) {
        // The toolkit's border round the frame stays on the screen too.
        double border = Application::shared().backend().windowBorder();
        area = {{area.origin.x + border, area.origin.y + border},
                {std::max(0.0, area.size.width - 2 * border), std::max(0.0, area.size.height - 2 * border)}};
    }
    Size room{area.size.width, std::max(0.0, area.size.height - titleBar_)};
    Size content = contentSize_;
    if (style_.resizable) {
        // A resizable window's layout takes any size down to its minimum: only below that it scrolls.
        Size least{minSize_.width, minSize_.height - titleBar_};
        // With room for 700 and a minimum of 400, content 1000 high shrinks to 700 and nothing
        // scrolls; with a minimum of 800 it stays at 800 and 100 of it scrolls. A window that is
        // not resizable keeps its full content size and scrolls whatever does not fit.
        content.width = std::max(std::min(content.width, room.width), least.width);
        content.height = std::max(std::min(content.height, room.height), least.height);
    }
    Size shown{std::min(content.width, room.width), std::min(content.height, room.height)};
    Rect frame = frame_;
    double top = frame.maxY();
    frame.size = {shown.width, shown.height + titleBar_};
    frame.origin.y = top - frame.size.height;
    // Wholly inside the work area, the title bar first.
    frame.origin.x = std::max(area.minX(), std::min(frame.origin.x, area.maxX() - frame.size.width));
    // The upper bound is applied last, so in an area too short for the frame the top edge stays
    // inside and the bottom runs over.
    frame.origin.y = std::min(area.maxY() - frame.size.height, std::max(frame.origin.y, area.minY()));
    if (frame == frame_ && content == contentSize_) return;
    frame_ = frame;
    contentSize_ = content;
    refitScroll();
    layoutIfNeeded();
    if (peer_) peer_->syncFrame();
}

std::optional<Rect> Window::standardButtonFrame(StandardButton button) const {
    bool present = style_.titled && ((button == StandardButton::close && style_.closable) ||
                                     (button == StandardButton::miniaturize && style_.miniaturizable) ||
                                     (button == StandardButton::zoom && style_.resizable));
    if (!present) return std::nullopt;
    // Packed at the start of the title bar in the order close, minimise, zoom.
    double bar = titleBar_;
    // Missing buttons leave no gap. With close and minimise present, zoom has index 2 and x = 47;
    // in a title bar 28 high, each button sits 6 above the bar's lower edge.
    int index = 0;
    if (button != StandardButton::close && style_.closable) ++index;
    if (button == StandardButton::zoom && style_.miniaturizable) ++index;
    return Rect{{7.0 + 20.0 * index, frame_.size.height - bar + (bar - 16) / 2}, {14, 16}};
}

void Window::setLayout(std::function<void(Size)> layout) {
    layout_ = std::move(layout);
    layoutIfNeeded();
}

// Runs a full layout on each call; there is no dirty flag. A layout callback replaces the default
// pass, so it must itself lay out any nested stacks. The size given is the whole content,
// including the part scrolled out of view.
void Window::layoutIfNeeded() {
    Size size = contentSize_;
    contentView_->setFrame({{}, size});
    if (layout_) {
        layout_(size);
    } else {
        contentView_->layoutSubtreeIfNeeded();
    }
}

void Window::center() {
    // Measured on the screen and with the title bar it will be shown with.
    realize();
    auto screen = Application::shared().mainScreen();
    if (!screen) return;
    Rect visible = screen->visibleFrame;
    fitToScreen(visible);
    Rect frame = frame_;
    frame.origin = {visible.midX() - frame.size.width / 2, visible.midY() - frame.size.height / 2};
    // Only the origin can differ here, so `setFrame` keeps the content size that `fitToScreen`
    // chose, even where it is larger than the frame shows.
    setFrame(frame);
}

void Window::makeKeyAndOrderFront() {
    show(true);
}
void Window::orderFrontRegardless() {
    show(false);
}

// Does nothing if a peer exists, and leaves the window without one if no back-end can show it, so
// callers still check `peer_` afterwards.
void Window::realize() {
    if (peer_) return;
    Backend* backend = Application::shared().backendForShowing();
    if (!backend) return;
    // A window made before the toolkit was loaded measured its title bar with the fake metrics:
    // the content keeps its size, the frame takes the real title bar.
    double bar = titleBarHeight(style_);
    // If the bar grows from 22 to 30, the frame gets 8 taller and its origin drops by 8, keeping
    // the top in place. This comes before the peer is made, so the back-end starts from the
    // corrected frame.
    if (bar != titleBar_) {
        double top = frame_.maxY();
        frame_.size.height += bar - titleBar_;
        frame_.origin.y = top - frame_.size.height;
        titleBar_ = bar;
    }
    peer_ = backend->realize(*this);
}

void Window::show(bool activate) {
    Application& app = Application::shared();
    if (!app.backendForShowing()) return;  // no toolkit: nothing can be shown
    realize();
    bool firstShow = !visible_;
    visible_ = true;
    if (firstShow) layoutIfNeeded();
    fitToScreen();
    // Comes after layout and fitting, because taking focus scrolls to the view and needs its final
    // frame.
    if (!firstResponder_ && initialFirstResponder()) makeFirstResponder(initialFirstResponder());
    if (activate && !style_.nonactivatingPanel) {
        // Key status is a flag on each window, so taking it means clearing it on the others. A
        // nonactivating panel comes to the front without touching it.
        for (auto& other : app.windows()) {
            if (other.get() != this) other->key_ = false;
        }
        key_ = true;
    }
    if (peer_) peer_->orderFront(activate);
}

void Window::orderOut() {
    // A second call returns here, so the application hears of each hiding once.
    if (!visible_) return;
    visible_ = false;
    key_ = false;
    if (peer_) peer_->orderOut();
    Application::shared().windowDidHide(*this);
}

bool Window::isKeyWindow() const {
    return visible_ && key_;
}

// Closing hides the window but does not destroy it. The delegate is told even if the window is
// already hidden.
void Window::close() {
    auto self = shared_from_this();  // a delegate may drop the window's owner
    if (auto delegate = delegate_.lock()) delegate->windowWillClose();
    orderOut();
}

// Null clears the focus. A refused view returns false and leaves the current first responder as it
// was.
bool Window::makeFirstResponder(View* view) {
    if (view && (view->window() != this || !view->acceptsFirstResponder())) return false;
    if (firstResponder_ == view) return true;
    // The pointer is emptied before the old view is told, so code run from that call finds no
    // first responder rather than the one being left.
    if (View* previous = std::exchange(firstResponder_, nullptr)) previous->didResignFirstResponder();
    firstResponder_ = view;
    if (auto* field = dynamic_cast<TextField*>(view)) field->beginEditing();
    if (view) scrollToVisible(*view);
    if (view && view->peer()) view->peer()->focus();
    return true;
}

void Window::selectNextKeyView(bool backwards) {
    std::vector<View*> loop;
    if (keyViewLoop_.empty()) {
        collectFocusable(*contentView_, loop);
    } else {
        for (const auto& weak : keyViewLoop_) {
            if (auto view = weak.lock()) loop.push_back(view.get());
        }
    }
    // A loop set by the program may name views since hidden, disabled or moved to another window,
    // so each is checked at the time of use.
    auto usable = [this](View* view) {
        return view->window() == this && view->acceptsFirstResponder() && !view->hiddenOrHasHiddenAncestor();
    };
    const auto count = static_cast<long>(loop.size());
    long start = std::find(loop.begin(), loop.end(), firstResponder_) - loop.begin();
    // With nothing focused, -1 makes the first forward step land on index 0, and 0 makes the first
    // backward step wrap to the last view.
    if (start == count) start = backwards ? 0 : -1;
    for (long step = 1; step <= count; ++step) {
        // C++ keeps the sign in a remainder, so the count is added before the second one: among 3
        // views, -1 becomes 2. The last step comes back to the starting view.
        long index = ((start + (backwards ? -step : step)) % count + count) % count;
        if (usable(loop[index])) {
            makeFirstResponder(loop[index]);
            return;
        }
    }
}

void Window::setCornerRadius(double radius) {
    cornerRadius_ = radius;
    if (peer_) peer_->sync();
}

void Window::forgetView(View& view) {
    if (firstResponder_ && isInside(firstResponder_, view)) makeFirstResponder(nullptr);
}

void Window::beginSheet(std::shared_ptr<Window> sheet, std::function<void(Response)> completion) {
    // One sheet at a time: a refused call drops the completion without running it.
    if (!sheet || hasAttachedSheet() || sheet.get() == this) return;
    attachedSheet_ = sheet;
    sheetCompletion_ = std::move(completion);
    sheet->sheetParent_ = this;
    // Realizing may change the title bar and so the frame height, which `placeOver` reads; the
    // sheet is attached to the parent before it is shown.
    sheet->realize();
    sheet->placeOver(*this);
    if (sheet->peer_ && peer_) sheet->peer_->attachAsSheet(*this);
    sheet->show(true);
}

void Window::placeOver(const Window& parent) {
    // Across the middle of the parent, its top at the top of the parent's content, as a sheet
    // comes down from the title bar; showing then keeps it inside the work area.
    Rect frame = frame_;
    // A parent centred at x = 400 puts a sheet 300 wide at x = 250. With the parent's top at 700
    // and a bar of 28, a sheet 200 high gets y = 472.
    frame.origin = {parent.frame_.midX() - frame.size.width / 2,
                    parent.frame_.maxY() - parent.titleBar_ - frame.size.height};
    setFrame(frame);
}

void Window::endSheet(Window& sheet, Response response) {
    if (attachedSheet_.get() != &sheet) return;
    // Both members are moved out before the completion runs, so it can begin another sheet on this
    // window, while `keep` holds the old sheet alive until the return.
    auto keep = std::move(attachedSheet_);
    auto completion = std::move(sheetCompletion_);
    sheet.sheetParent_ = nullptr;
    if (sheet.peer_) sheet.peer_->detachSheet();
    if (completion) completion(response);
}

Button* Window::buttonWithKeyEquivalent(std::string_view key) const {
    return findButton(*contentView_, key);
}

bool Window::routeKey(Key key) {
    if (hasAttachedSheet()) return false;  // the sheet has the keyboard
    // A button's action may release the window's last owner, so this keeps it alive through the
    // click.
    auto self = shared_from_this();
    switch (key) {
        case Key::returnKey:
        case Key::enter: {
            // Returning false leaves Return unconsumed, so a field with its own action or an
            // editable text view can use it instead of the default button.
            if (auto* field = dynamic_cast<TextField*>(firstResponder_); field && field->hasAction()) return false;
            if (auto* text = dynamic_cast<TextView*>(firstResponder_); text && text->editable()) return false;
            Button* button = buttonWithKeyEquivalent(returnKeyEquivalent);
            if (!button) return false;
            button->performClick();
            return true;
        }
        case Key::escape: {
            Button* button = buttonWithKeyEquivalent(escapeKeyEquivalent);
            if (!button) return false;
            button->performClick();
            return true;
        }
        case Key::tab:
        case Key::backtab:
            selectNextKeyView(key == Key::backtab);
            return true;
    }
    return false;
}

bool Window::routeEvent(const Event& event) {
    return eventFilter_ && eventFilter_(event);
}

void Window::userChangedFrame(Rect frame) {
    frame_ = frame;
    // If the user shrinks the shown height to 300 and the minimum leaves 400 for content, the
    // content stays at 400 and scrolls. Without `resizable` the content size is untouched and only
    // the scroll range is refitted.
    if (style_.resizable) {
        Size shown = contentLayoutRect().size;
        contentSize_ = {std::max(shown.width, minSize_.width), std::max(shown.height, minSize_.height - titleBar_)};
    }
    refitScroll();
    layoutIfNeeded();
}

void Window::toolkitChangedContentSize(Size size) {
    contentSize_ = size;
    refitScroll();
    layoutIfNeeded();
}

void Window::userChangedKey(bool key) {
    key_ = key;
    Application& app = Application::shared();
    bool anyKey = false;
    // Checks every window, so the application stays active when this one loses the key while
    // another visible window holds it.
    for (auto& window : app.windows()) anyKey = anyKey || window->isKeyWindow();
    app.setActive(anyKey);
}

}  // namespace velora::ui
