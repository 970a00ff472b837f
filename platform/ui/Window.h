#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/Geometry.h"
#include "platform/ui/ScrollPosition.h"
#include "platform/ui/View.h"
#include "platform/ui/WindowPeer.h"

namespace velora::ui {

class Alert;
class Button;

struct WindowStyle {
    bool titled = true;
    bool closable = false;
    bool miniaturizable = false;
    bool resizable = false;
    bool borderless = false;
    bool nonactivatingPanel = false;
};

// A sheet's or an alert's answer: AppKit's modal responses (OK 1, cancel 0, alert buttons 1000 +
// their index).
using Response = long;
inline constexpr Response responseOK = 1;
inline constexpr Response responseCancel = 0;
inline constexpr Response alertFirstButton = 1000;

enum class Key { returnKey, enter, escape, tab, backtab };

struct Event {
    enum class Type { leftMouseDown, leftMouseUp, rightMouseDown, keyDown };
    Type type = Type::leftMouseDown;
    int clickCount = 1;
    Point locationInWindow;
};

class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    virtual void windowWillClose() = 0;
};

enum class StandardButton { close, miniaturize, zoom };

// A top-level window. Building one creates nothing of the toolkit: the back-end realises it when it
// is first shown, and from then on mirrors the model. Closing hides it (it is never destroyed while
// its owner holds it). Main thread only; made with std::make_shared through `make`.
class Window : public std::enable_shared_from_this<Window> {
public:
    static std::shared_ptr<Window> make(Size contentSize, WindowStyle style);
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const WindowStyle& style() const { return style_; }

    // Stored as shown: at most `shownTextLimit` clusters.
    const std::string& title() const { return title_; }
    void setTitle(std::string_view title);
    // The title text as the title bar draws it: its width in points.
    double titleTextWidth() const;

    // The whole frame (title bar included) in global coordinates: the window as the screen shows it.
    Rect frame() const { return frame_; }
    // A frame from the program. A new size is the content's below the title bar; a move keeps it.
    void setFrame(Rect frame);
    // The size of the content view, which the layout fills. Shown where the work area of the
    // window's screen holds it; where it does not, showing the window limits its frame to the work
    // area and the content scrolls (a resizable window first gives up size down to its minimum).
    // A new content size keeps the part shown where it was from the content's top-left corner.
    Size contentSize() const { return contentSize_; }
    void setContentSize(Size size);
    // Minimum size of the whole frame.
    Size minSize() const { return minSize_; }
    void setMinSize(Size size);
    // The rectangle of the content area below the title bar, window-local.
    Rect contentLayoutRect() const;
    // The part of the content view the window shows, in the content view's coordinates.
    Rect visibleContentRect() const { return scroll_.visibleRect(); }
    // Whether the content is larger than the part shown.
    bool contentScrolls() const { return scroll_.scrolls(); }
    // Scrolls the content so that the lower-left corner of the part shown is `origin` (kept inside).
    void scrollContentTo(Point origin);
    // Scrolls the content as little as brings the view into sight (its top-left part first when
    // it is larger than the part shown), as focusing it does.
    void scrollToVisible(const View& view);
    std::optional<Rect> standardButtonFrame(StandardButton button) const;

    View& contentView() const { return *contentView_; }

    // Computes every frame of the content from the content size; run on show and on resize.
    void setLayout(std::function<void(Size)> layout);
    void layoutIfNeeded();

    void setDelegate(std::weak_ptr<WindowDelegate> delegate) { delegate_ = std::move(delegate); }

    // Centres the window on the main screen's visible frame.
    void center();
    void makeKeyAndOrderFront();
    void orderFrontRegardless();
    void orderOut();
    bool isVisible() const { return visible_; }
    bool isKeyWindow() const;
    // The delegate's windowWillClose first, then hidden.
    void close();

    View* initialFirstResponder() const { return initialFirstResponder_.lock().get(); }
    void setInitialFirstResponder(std::weak_ptr<View> view) { initialFirstResponder_ = std::move(view); }
    // False when the view cannot take focus. Passing nullptr makes the window itself first responder.
    bool makeFirstResponder(View* view);
    View* firstResponder() const { return firstResponder_; }

    // The order Tab moves the focus in (Shift+Tab backwards, wrapping round). Empty: every view
    // that takes focus, in view order. Views that cannot take focus now (hidden, disabled) are
    // passed over.
    void setKeyViewLoop(std::vector<std::weak_ptr<View>> loop) { keyViewLoop_ = std::move(loop); }
    void selectNextKeyView(bool backwards = false);

    // Panel extras: the shape of a borderless window (a rounded card), and what AppKit records.
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius);
    bool opaque() const { return opaque_; }
    void setOpaque(bool opaque) { opaque_ = opaque; }
    bool hasShadow() const { return hasShadow_; }
    void setHasShadow(bool shadow) { hasShadow_ = shadow; }

    // Sheets: `sheet` is shown on this window; `completion` runs once, when the sheet is ended.
    // One sheet at a time, a window or an alert: another one is refused while it shows.
    void beginSheet(std::shared_ptr<Window> sheet, std::function<void(Response)> completion);
    void endSheet(Window& sheet, Response response);
    Window* attachedSheet() const { return attachedSheet_.get(); }
    // The alert shown as this window's sheet, kept alive until it is answered.
    Alert* attachedAlert() const { return attachedAlert_.get(); }
    bool hasAttachedSheet() const { return attachedSheet_ || attachedAlert_; }
    Window* sheetParent() const { return sheetParent_; }

    // Sees every mouse event first (AppKit's sendEvent override); true stops it.
    void setEventFilter(std::function<bool(const Event&)> filter) { eventFilter_ = std::move(filter); }

    // Key equivalents as AppKit routes them; false: the key goes on to the focused control (a
    // field's action on Return, a line break in an editable text view).
    bool routeKey(Key key);
    // A mouse event from the user; false when the filter did not consume it.
    bool routeEvent(const Event& event);

    // Every button with the key equivalent that is enabled and shown, in view order.
    Button* buttonWithKeyEquivalent(std::string_view key) const;

    // For back-ends.
    WindowPeer* peer() const { return peer_.get(); }
    // The user moved or resized the window, or the toolkit placed it.
    void userChangedFrame(Rect frame);
    // The toolkit gave the content view another size.
    void toolkitChangedContentSize(Size size);
    // The user scrolled the content: the part shown starts `offset` from its top-left corner.
    void userScrolled(Size offset);
    // How far the part shown lies from the content's top-left corner.
    Size scrollOffset() const { return scroll_.offset(); }
    // The user asked to close (the title bar's close button).
    void userRequestedClose() { close(); }
    // The window gained or lost the keyboard.
    void userChangedKey(bool key);

protected:
    Window(Size contentSize, WindowStyle style);

private:
    void show(bool activate);
    void realize();
    // Moves a sheet to where it shows on `parent`.
    void placeOver(const Window& parent);
    // Limits the frame to the work area of the screen the window is on, keeping it inside.
    void fitToScreen();
    void fitToScreen(const Rect& workArea);
    // The scroll position takes the content's and the part shown's sizes.
    void refitScroll();

    WindowStyle style_;
    double titleBar_;
    std::string title_;
    Rect frame_;
    Size contentSize_;
    ScrollPosition scroll_;
    Size minSize_;
    std::shared_ptr<View> contentView_;
    std::function<void(Size)> layout_;
    std::weak_ptr<WindowDelegate> delegate_;
    bool visible_ = false;
    bool key_ = false;
    std::weak_ptr<View> initialFirstResponder_;
    View* firstResponder_ = nullptr;
    std::shared_ptr<Window> attachedSheet_;
    std::function<void(Response)> sheetCompletion_;
    Window* sheetParent_ = nullptr;
    std::shared_ptr<Alert> attachedAlert_;
    std::function<bool(const Event&)> eventFilter_;
    std::vector<std::weak_ptr<View>> keyViewLoop_;
    double cornerRadius_ = 0;
    bool opaque_ = true;
    bool hasShadow_ = true;
    std::unique_ptr<WindowPeer> peer_;

    friend class View;
    friend class Alert;
    void forgetView(View& view);
};

}  // namespace velora::ui
