/*
 * Lays out the visible subviews in a row or a column. measure() works out each one's length and
 * breadth from its StackSizing and its fitting size. arrangedSize() adds these up to report the
 * size the stack wants, while layoutSubtreeIfNeeded() measures again for the actual frame, hands
 * out spare length and sets the subviews' frames. The setters only store a value and call
 * changed().
 */
#include "platform/ui/StackView.h"

#include <algorithm>

namespace velora::ui {

namespace {

// One view's measurements for a single pass; the pointer is borrowed from the stack's subviews.
struct Item {
    View* view;
    double along = 0;   // length along the orientation
    double across = 0;  // breadth across it
};

bool isVertical(Orientation orientation) {
    return orientation == Orientation::vertical;
}

// Sizes of the shown arranged views for a stack breadth (`across`, absent: natural) and, when
// given, the stack's length to fill (`along`).
std::vector<Item> measure(const View& stack, Orientation orientation, double spacing, std::optional<double> across,
                          std::optional<double> along) {
    std::vector<Item> items;
    for (const auto& subview : stack.subviews()) {
        // A hidden view gets no item, so it takes up neither length nor spacing.
        if (subview->hidden()) continue;
        const StackSizing& sizing = subview->stackSizing();
        Item item{subview.get()};
        if (isVertical(orientation)) {
            double width = sizing.width.value_or(0);
            if (!sizing.width) {
                // A fixed width wins over this. Otherwise a filling view takes the whole breadth,
                // and any other keeps its natural width, cut to the breadth.
                width = (sizing.fills && across) ? *across : subview->fittingSize().width;
                if (across && !sizing.fills) width = std::min(width, *across);
            }
            // The minimum is applied after the cut, so a view with minWidth 120 in a breadth of
            // 100 is 120 wide and sticks out.
            item.across = std::max(width, sizing.minWidth);
            // Measured at the width just settled, because wrapped text gets taller as it gets
            // narrower.
            item.along = std::max(sizing.height.value_or(subview->fittingSize(item.across).height), sizing.minHeight);
        } else {
            Size natural = subview->fittingSize();
            item.along = std::max(sizing.width.value_or(natural.width), sizing.minWidth);
            double height = sizing.height.value_or((sizing.fills && across) ? *across : natural.height);
            item.across = std::max(height, sizing.minHeight);
        }
        items.push_back(item);
    }
    if (along && !items.empty()) {
        // The check for an empty list matters: size() - 1 is unsigned and would wrap around.
        double used = spacing * static_cast<double>(items.size() - 1);
        int growing = 0;
        for (const Item& item : items) {
            used += item.along;
            if (item.view->stackSizing().grows) ++growing;
        }
        double free = *along - used;
        // Length 200 with views of 50 and 30 and spacing 10 leaves 110 free; if both grow, each
        // gets 55, making 105 and 85. When there is too little room nothing shrinks, and the views
        // run past the end.
        if (growing > 0 && free > 0) {
            for (Item& item : items) {
                if (item.view->stackSizing().grows) item.along += free / growing;
            }
        }
    }
    return items;
}

}  // namespace

std::shared_ptr<StackView> StackView::make(Orientation orientation, std::vector<std::shared_ptr<View>> views) {
    auto stack = std::shared_ptr<StackView>(new StackView(orientation));
    for (auto& view : views) stack->addSubview(std::move(view));
    return stack;
}

void StackView::setAlignment(StackAlignment alignment) {
    alignment_ = alignment;
    changed();
}
void StackView::setSpacing(double spacing) {
    spacing_ = spacing;
    changed();
}
void StackView::setEdgeInsets(EdgeInsets insets) {
    edgeInsets_ = insets;
    changed();
}

// The given width counts only for a vertical stack; a horizontal one reports its natural size
// regardless. No length is passed to measure(), so growing views count at their unstretched size.
Size StackView::arrangedSize(std::optional<double> width) const {
    bool vertical = isVertical(orientation_);
    std::optional<double> across;
    if (width && vertical) across = *width - edgeInsets_.left - edgeInsets_.right;
    auto items = measure(*this, orientation_, spacing_, across, std::nullopt);
    double along = items.empty() ? 0 : spacing_ * static_cast<double>(items.size() - 1);
    double breadth = 0;
    for (const Item& item : items) {
        along += item.along;
        breadth = std::max(breadth, item.across);
    }
    // Heights 20 and 30 with spacing 8 and insets of 10 above and below give 78.
    if (vertical) {
        return {width.value_or(breadth + edgeInsets_.left + edgeInsets_.right),
                along + edgeInsets_.top + edgeInsets_.bottom};
    }
    return {along + edgeInsets_.left + edgeInsets_.right, breadth + edgeInsets_.top + edgeInsets_.bottom};
}

// Works from the stack's current frame, which has to be set beforehand.
void StackView::layoutSubtreeIfNeeded() {
    Size size = frame().size;
    bool vertical = isVertical(orientation_);
    double innerWidth = size.width - edgeInsets_.left - edgeInsets_.right;
    double innerHeight = size.height - edgeInsets_.top - edgeInsets_.bottom;
    auto items = measure(*this, orientation_, spacing_, vertical ? innerWidth : innerHeight,
                         vertical ? innerHeight : innerWidth);
    // A column starts at the top and moves down, since y goes up; a row starts at the left.
    double cursor = vertical ? size.height - edgeInsets_.top : edgeInsets_.left;
    for (const Item& item : items) {
        if (vertical) {
            double x = edgeInsets_.left;
            if (alignment_ == StackAlignment::centerX) x += (innerWidth - item.across) / 2;
            // The origin is the lower-left corner, so the view's length is taken off first. With
            // the cursor at 90 and a view 20 high, y is 70, and spacing 8 puts the next top at 62.
            item.view->setFrame({{x, cursor - item.along}, {item.across, item.along}});
            cursor -= item.along + spacing_;
        } else {
            // A row centres its views vertically whatever the alignment is.
            double y = edgeInsets_.bottom + (innerHeight - item.across) / 2;
            item.view->setFrame({{cursor, y}, {item.along, item.across}});
            cursor += item.along + spacing_;
        }
        // Comes after setFrame(), because a nested stack reads its own frame to lay out its views.
        item.view->layoutSubtreeIfNeeded();
    }
}

}  // namespace velora::ui
