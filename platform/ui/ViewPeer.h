#pragma once

namespace velora::ui {

// A back-end's native counterpart of a model view. The model is the truth: the peer applies the
// model's state on `sync` and reports the user's input back through the view's input entry points.
class ViewPeer {
public:
    virtual ~ViewPeer() = default;
    // Some property other than the frame changed.
    virtual void sync() = 0;
    // The frame changed (outside a layout pass the back-end runs itself).
    virtual void syncFrame() = 0;
    // The view became its window's first responder.
    virtual void focus() {}
    // The program scrolled the view's document (a scroll view's), as a window's peer hears of its
    // content's.
    virtual void syncScroll() {}
};

}  // namespace velora::ui
