#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"
#include "platform/ui/Style.h"
#include "platform/ui/ViewPeer.h"

namespace velora::ui {

class Window;

enum class Cursor { arrow, pointingHand };

// How a stack view sizes an arranged view. Unset sizes come from the view's fitting size.
struct StackSizing {
    std::optional<double> width;
    std::optional<double> height;
    double minWidth = 0;
    double minHeight = 0;
    // Takes the stack's free length along its orientation (low hugging priority).
    bool grows = false;
    // Spans the stack's whole breadth across its orientation.
    bool fills = false;
};

// A rectangle in its superview, with subviews drawn in the order they were added. Views belong to
// the main thread and are made with std::make_shared; a superview owns its subviews.
class View : public std::enable_shared_from_this<View> {
public:
    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    virtual ~View();

    Rect frame() const { return frame_; }
    void setFrame(Rect frame);
    Rect bounds() const { return {{}, frame_.size}; }

    bool hidden() const { return hidden_; }
    void setHidden(bool hidden);
    // Hidden itself or below a hidden superview.
    bool hiddenOrHasHiddenAncestor() const;

    // Stored as shown: at most `shownTextLimit` clusters.
    const std::optional<std::string>& toolTip() const { return toolTip_; }
    void setToolTip(std::optional<std::string> toolTip);

    const std::string& accessibilityLabel() const { return accessibilityLabel_; }
    void setAccessibilityLabel(std::string label);

    Cursor cursor() const { return cursor_; }
    void setCursor(Cursor cursor);

    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius);
    std::optional<Color> backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::optional<Color> color);

    const StackSizing& stackSizing() const { return stackSizing_; }
    void setStackSizing(StackSizing sizing);

    void addSubview(std::shared_ptr<View> view);
    void removeFromSuperview();
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    View* superview() const { return superview_; }
    Window* window() const { return window_; }

    // The size the view wants; `width` given: its height at that width (wrapping text).
    Size fittingSize(std::optional<double> width = std::nullopt) const;
    // Lays out this view's subviews from its own size (stack views arrange theirs).
    virtual void layoutSubtreeIfNeeded();

    // Whether the view takes keyboard focus (fields, text views, buttons).
    virtual bool acceptsFirstResponder() const { return false; }

    // A view whose toolkit widget is made elsewhere (a web page) hands it to the back-end here.
    virtual void* nativeWidget() const { return nullptr; }

    // The view's rectangle in its window's coordinates.
    Rect frameInWindow() const;

    // For back-ends.
    ViewPeer* peer() const { return peer_.get(); }
    void setPeer(std::unique_ptr<ViewPeer> peer) { peer_ = std::move(peer); }
    void dropPeers();

protected:
    // Every property write ends here, so a realised view mirrors the model at once.
    void changed();
    // First responder changes of the owning window reach the view here.
    virtual void didResignFirstResponder() {}
    friend class Window;

private:
    void attachToWindow(Window* window);

    Rect frame_;
    bool hidden_ = false;
    std::optional<std::string> toolTip_;
    std::string accessibilityLabel_;
    Cursor cursor_ = Cursor::arrow;
    double cornerRadius_ = 0;
    std::optional<Color> backgroundColor_;
    StackSizing stackSizing_;
    std::vector<std::shared_ptr<View>> subviews_;
    View* superview_ = nullptr;
    Window* window_ = nullptr;
    std::unique_ptr<ViewPeer> peer_;
};

}  // namespace velora::ui
