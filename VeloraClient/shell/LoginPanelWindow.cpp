/*
 * Joins the login panel to the window interface: `make` routes the panel's callbacks to the
 * window's handlers, and `show` turns the views into owned strings.
 */
#include "VeloraClient/shell/LoginPanelWindow.h"

namespace velora {

std::shared_ptr<LoginPanelWindow> LoginPanelWindow::make(std::shared_ptr<LoginPanel> panel) {
    auto window = std::make_shared<LoginPanelWindow>(std::move(panel));
    // The panel's callbacks hold the window weakly: the window owns the panel.
    std::weak_ptr<LoginPanelWindow> weak = window;
    window->panel_->onLogin = [weak](std::string email, std::string password) {
        auto self = weak.lock();
        if (self && self->onLogin) self->onLogin(std::move(email), std::move(password));
    };
    window->panel_->setOnConfigureSource([weak](std::string address) -> Task<bool> {
        auto self = weak.lock();
        // Without a window or a handler the change counts as failed; otherwise `self` keeps the
        // window alive across the await.
        if (!self || !self->onConfigureSource) co_return false;
        co_return co_await self->onConfigureSource(std::move(address));
    });
    return window;
}

void LoginPanelWindow::show(std::string_view email, std::string_view message) {
    panel_->show(std::string(email), std::string(message));
}

}  // namespace velora
