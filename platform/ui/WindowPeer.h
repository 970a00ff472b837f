#pragma once

#include "platform/ui/Geometry.h"

namespace velora::ui {

class View;
class Window;

// A back-end's native window for a model window, made when the window is first shown.
class WindowPeer {
public:
    virtual ~WindowPeer() = default;
    // Title, style, minimum size and other window properties changed.
    virtual void sync() = 0;
    // Shows the window; `activate`: also makes it the key window of an active application.
    virtual void orderFront(bool activate) = 0;
    virtual void orderOut() = 0;
    // The model's frame changed from the program (not from the user's resizing).
    virtual void syncFrame() = 0;
    // The program scrolled the content, as a scroll view's peer hears of its document's.
    virtual void syncScroll() {}
    // A view was added below the content view (make its peers) or is about to go.
    virtual void viewAdded(View& view) = 0;
    virtual void viewRemoved(View& view) = 0;
    // The window is shown as a sheet of `parent` (both realised).
    virtual void attachAsSheet(Window& parent) = 0;
    virtual void detachSheet() = 0;
    // Width of the title as the title bar draws it.
    virtual double titleTextWidth() const = 0;
};

}  // namespace velora::ui
