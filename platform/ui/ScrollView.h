#pragma once

#include <memory>

#include "platform/ui/ScrollPosition.h"
#include "platform/ui/View.h"

namespace velora::ui {

// Scrolls one document view, which spans the scroll view's width, by the same scroll position as a
// window's content.
class ScrollView : public View {
public:
    static std::shared_ptr<ScrollView> make(std::shared_ptr<View> document);

    View& documentView() const { return *subviews().front(); }
    bool hasVerticalScroller() const { return verticalScroller_; }
    void setHasVerticalScroller(bool shown);
    bool bordered() const { return bordered_; }
    void setBordered(bool bordered);

    // The part of the document view shown (sizes as of the last layout).
    const ScrollPosition& position() const { return position_; }
    Rect documentVisibleRect() const { return position_.visibleRect(); }
    // The lower-left corner of the part shown goes to `origin`, in the document view's coordinates.
    void scrollTo(Point origin);
    // As little as brings `rect` (document view coordinates) into sight.
    void scrollToVisible(const Rect& rect);
    // For back-ends: the user scrolled; the part shown starts `offset` from the top-left corner.
    void userScrolled(Size offset) { position_.setOffset(offset); }

    void layoutSubtreeIfNeeded() override;

private:
    ScrollView() = default;

    ScrollPosition position_;

    bool verticalScroller_ = true;
    bool bordered_ = false;
};

}  // namespace velora::ui
