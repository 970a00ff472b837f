/*
 * Holds a spinner's size and two flags, whether it is animating and whether it stays visible once
 * stopped, from which isShown() derives what the user sees.
 */
#pragma once

#include <memory>

#include "platform/ui/Button.h"
#include "platform/ui/View.h"

namespace velora::ui {

// A spinning indicator.
class ProgressIndicator : public View {
public:
    static std::shared_ptr<ProgressIndicator> spinner(ControlSize size = ControlSize::regular);

    ControlSize controlSize() const { return controlSize_; }
    bool displayedWhenStopped() const { return displayedWhenStopped_; }
    void setDisplayedWhenStopped(bool displayed);
    void start();
    void stop();
    bool isAnimating() const { return animating_; }
    // What the screen shows: animating, or stopped but displayed.
    bool isShown() const { return !hiddenOrHasHiddenAncestor() && (animating_ || displayedWhenStopped_); }

private:
    explicit ProgressIndicator(ControlSize size) : controlSize_(size) {}

    ControlSize controlSize_;
    // With this default, a spinner that was never started still shows unless it or an ancestor is
    // hidden.
    bool displayedWhenStopped_ = true;
    bool animating_ = false;
};

}  // namespace velora::ui
