#pragma once

#include <functional>
#include <memory>

#include "platform/ui/Window.h"

namespace velora {

// The login window: a double-click on its title text calls `onTitleDoubleClick` and goes no further
// (the title bar's own double-click action does not run for it).
class LoginTitleWindow : public ui::Window {
public:
    static std::shared_ptr<LoginTitleWindow> make(ui::Size contentSize, ui::WindowStyle style);

    std::function<void()> onTitleDoubleClick;

    // A left double-click on the title band: in the title-bar strip, right of the standard buttons
    // with an 8-point margin, and within 8 points of the centred title text as it reads now.
    bool isTitleDoubleClick(const ui::Event& event) const;

private:
    LoginTitleWindow(ui::Size contentSize, ui::WindowStyle style) : ui::Window(contentSize, style) {}
    bool sendEvent(const ui::Event& event);
};

}  // namespace velora
