/*
 * Stores offsets from the top-left corner but takes and returns points with y going up, so
 * visibleRect() and scrollTo() convert between the two. The changes made here all end in clamp(),
 * which relies on the sizes already being set.
 */
#include "platform/ui/ScrollPosition.h"

#include <algorithm>

namespace velora::ui {

Rect ScrollPosition::visibleRect() const {
    // Document height 100, 30 shown, offset 20: the lower edge is at y 50.
    return {{offset_.width, document_.height - offset_.height - shown_.height}, shown_};
}

void ScrollPosition::clamp() {
    // The inner max keeps the upper bound from falling below 0, which std::clamp does not allow.
    offset_.width = std::clamp(offset_.width, 0.0, std::max(0.0, document_.width - shown_.width));
    offset_.height = std::clamp(offset_.height, 0.0, std::max(0.0, document_.height - shown_.height));
}

void ScrollPosition::resize(Size document, Size shown) {
    document_ = document;
    shown_ = shown;
    clamp();
}

bool ScrollPosition::setOffset(Size offset) {
    Size before = offset_;
    offset_ = offset;
    clamp();
    return offset_ != before;
}

bool ScrollPosition::scrollTo(Point origin) {
    return setOffset({origin.x, document_.height - shown_.height - origin.y});
}

bool ScrollPosition::scrollToVisible(const Rect& target) {
    Rect shown = visibleRect();
    Point origin = shown.origin;
    // The far edges first, so that the near ones (left, top) win where the target is the larger.
    if (target.maxX() > origin.x + shown.size.width) origin.x = target.maxX() - shown.size.width;
    if (target.minX() < origin.x) origin.x = target.minX();
    if (target.minY() < origin.y) origin.y = target.minY();
    if (target.maxY() > origin.y + shown.size.height) origin.y = target.maxY() - shown.size.height;
    return scrollTo(origin);
}

}  // namespace velora::ui
