/*
 * Picks out a double-click on the title text and gives it to a callback in place of the window's
 * ordinary handling. The filter installed by `make` passes events to `sendEvent`, which returns
 * true only for an event that it has handed to the callback.
 */
#include "VeloraClient/windows/LoginTitleWindow.h"

#include <cmath>

#include "platform/ui/Application.h"
#include "platform/ui/MainThread.h"

namespace velora {

namespace {
constexpr double titleMargin = 8;
}

std::shared_ptr<LoginTitleWindow> LoginTitleWindow::make(ui::Size contentSize, ui::WindowStyle style) {
    auto window = std::shared_ptr<LoginTitleWindow>(new LoginTitleWindow(contentSize, style));
    ui::Application::shared().windowCreated(window);
    // The filter lives in the window, so the window outlives every call of it.
    window->setEventFilter([raw = window.get()](const ui::Event& event) { return raw->sendEvent(event); });
    return window;
}

bool LoginTitleWindow::isTitleDoubleClick(const ui::Event& event) const {
    if (event.type != ui::Event::Type::leftMouseDown) return false;
    if (event.clickCount != 2) return false;
    const ui::Point p = event.locationInWindow;
    const ui::Rect frame = this->frame();
    // Window y grows upwards, so the title-bar strip runs from the top of the content layout area
    // to the window's full height.
    if (p.y < contentLayoutRect().maxY()) return false;
    if (p.y >= frame.size.height) return false;
    // Measured at every click: the title changes (the device code is appended when shown).
    double titleWidth = titleTextWidth();
    double leftLimit = 0;
    for (ui::StandardButton button :
         {ui::StandardButton::close, ui::StandardButton::miniaturize, ui::StandardButton::zoom}) {
        if (auto buttonFrame = standardButtonFrame(button)) leftLimit = std::max(leftLimit, buttonFrame->maxX());
    }
    if (p.x <= leftLimit + titleMargin) return false;
    // In a window 480 wide with a title 100 wide, the band is 240 plus or minus 58, so x from 182
    // to 298.
    return std::abs(p.x - frame.size.width / 2) <= titleWidth / 2 + titleMargin;
}

bool LoginTitleWindow::sendEvent(const ui::Event& event) {
    ui::assertMainThread("LoginTitleWindow::sendEvent");
    if (!onTitleDoubleClick || !isTitleDoubleClick(event)) return false;
    onTitleDoubleClick();
    return true;
}

}  // namespace velora
