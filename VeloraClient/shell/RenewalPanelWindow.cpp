#include "VeloraClient/shell/RenewalPanelWindow.h"

namespace velora {

std::shared_ptr<RenewalPanelWindow> RenewalPanelWindow::make(std::shared_ptr<RenewalBrowserPanel> panel) {
    auto window = std::make_shared<RenewalPanelWindow>(std::move(panel));
    std::weak_ptr<RenewalPanelWindow> weak = window;
    window->panel_->onClose = [weak] {
        auto self = weak.lock();
        // Copied first: the controller's close handling may replace or drop the callback.
        if (auto onClose = self ? self->onClose : nullptr) onClose();
    };
    return window;
}

}  // namespace velora
