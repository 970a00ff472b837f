#include "VeloraClient/shell/MenuBarController.h"
#include "VeloraClient/shell/MenuBarIcon.h"
#include "runtime/CurrentTask.h"

namespace velora {

void MenuBarController::observeStatusItemAppearance() {
    auto* button = statusItem().button();
    if (button == nullptr) {
        appearanceObservation_.reset();
        return;
    }
    appearanceObservation_ = button->observeEffectiveAppearance([weak = weak(), &executor = executor_] {
        executor.post([weak] {
            if (auto self = weak.lock()) self->refreshStatusItemIcon();
        });
    });
}

void MenuBarController::refreshStatusItemIcon() {
    auto* button = statusItem().button();
    if (button == nullptr) return;
    const bool connected = vpn_->state.get() == VPNController::State::connected;
    auto image = MenuBarIcon::make(connected, mode(), button->effectiveAppearance());
    const double width = image->width + 8;
    if (statusItem().length != width) statusItem().length = width;
    if (button->imageScaling != statusitem::ImageScaling::proportionallyDown) {
        button->imageScaling = statusitem::ImageScaling::proportionallyDown;
    }
    if (button->image() != image) button->setImage(std::move(image));
}

void MenuBarController::menuBarEnvironmentChanged(std::string_view reason) {
    scheduleMenuBarRecovery(std::string(reason));
}

// A burst of notifications ends in one restore, a second after the last, with its reason.
void MenuBarController::scheduleMenuBarRecovery(std::string reason) {
    if (menuBarRecoveryTask_) menuBarRecoveryTask_->cancel();
    menuBarRecoveryTask_ = spawn(executor_, [weak = weak(), reason = std::move(reason)]() -> Task<void> {
        co_await sleepFor(menuBarRecoveryDelay);
        if (auto self = weak.lock()) self->restoreMenuBar(reason);
    });
}

void MenuBarController::restoreMenuBar(std::string_view reason) {
    // The observation belongs to the button a restore may replace: end it first, then observe
    // whichever button the item has now.
    appearanceObservation_.reset();
    menuBarStatus_->restore(reason, true);
    observeStatusItemAppearance();
    refreshPresentation();
}

}  // namespace velora
