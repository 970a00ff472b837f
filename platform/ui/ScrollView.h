#pragma once

#include <memory>

#include "platform/ui/View.h"

namespace velora::ui {

// Scrolls one document view, which spans the scroll view's width.
class ScrollView : public View {
public:
    static std::shared_ptr<ScrollView> make(std::shared_ptr<View> document);

    View& documentView() const { return *subviews().front(); }
    bool hasVerticalScroller() const { return verticalScroller_; }
    void setHasVerticalScroller(bool shown);
    bool bordered() const { return bordered_; }
    void setBordered(bool bordered);

    void layoutSubtreeIfNeeded() override;

private:
    ScrollView() = default;

    bool verticalScroller_ = true;
    bool bordered_ = false;
};

}  // namespace velora::ui
