/*
 * Connects the settings window with the controller and runs the installation, check and removal of
 * the VPN service. The window is made on first use and then kept, with callbacks that read the
 * controller's state at the time they are called. The service actions each spawn a task that
 * awaits helper_ and turns its result or exception into a message for the window. A successful
 * installation also marks the service ready and tries the automatic proxy start.
 */
#include "VeloraClient/shell/MenuBarController.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/ui/Application.h"

namespace velora {

void MenuBarController::showSettings() {
    if (!settings_) {
        settings_ = parts_.makeSettings(weak());
        // The controller owns the window, so a strong reference in its callbacks would keep both
        // alive forever.
        settings_->logUploadDestination = [weak = weak()]() -> std::optional<DiagnosticLogUpload::Destination> {
            auto self = weak.lock();
            if (!self) return std::nullopt;
            std::vector<std::string> origins;
            // Domains, token and base address are read on each call, so a change of account or
            // domain after the window was made is picked up. Without an account the token is
            // empty.
            for (const auto& endpoint : self->domains_->current().get().loginDomains()) origins.push_back(endpoint.url);
            const auto& account = self->velora_->account();
            return DiagnosticLogUpload::Destination::make(self->velora_->loginBaseURL(),
                                                          account ? account->token : std::nullopt, origins);
        };
        settings_->onDomainsSaved = [weak = weak()] {
            auto self = weak.lock();
            // Only a running connection is restarted for new domains; when disconnected, saving
            // them starts nothing.
            if (!self || self->vpn_->state.get() != VPNController::State::connected) return;
            self->spawnTask([](std::shared_ptr<MenuBarController> self) -> Task<void> {
                co_await self->vpn_->stop();
                // Reconnects only if the stop really ended in idle. The node and mode are those
                // selected at that moment, not necessarily the ones used before.
                if (self->vpn_->state.get() == VPNController::State::idle) co_await self->connectSelected();
            });
        };
    }
    helper_->refresh();
    refreshPresentation();
    // Set after the window exists and before it is shown; startupServiceReady_ must be true for
    // the warning to be left out.
    if (!startupServiceReady_) settings_->setMessage(L10n::text("VPN 服务准备未完成，可在设置中重试安装 / 修复服务。"));
    settings_->show();
}

void MenuBarController::installService() {
    spawnTask([](std::shared_ptr<MenuBarController> self) -> Task<void> { co_await self->installServiceTask(); });
}

Task<void> MenuBarController::installServiceTask() {
    std::exception_ptr error;
    try {
        co_await helper_->install(true);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (settings_) settings_->setMessage(L10n::errorMessage(error));
        refreshPresentation();
        // Leaving here keeps startupServiceReady_ as it was and skips the automatic start, so a
        // failed installation does not lead to a connection attempt.
        co_return;
    }
    startupServiceReady_ = true;
    if (settings_) settings_->setMessage(helper_->message());
    // Runs after the ready flag is set, and the final refresh waits for it, so the display
    // reflects its outcome.
    co_await startAutomaticProxyIfReady();
    refreshPresentation();
}

void MenuBarController::checkService() {
    spawnTask([](std::shared_ptr<MenuBarController> self) -> Task<void> { co_await self->checkServiceTask(); });
}

Task<void> MenuBarController::checkServiceTask() {
    std::string message;
    try {
        const auto [running, text] = co_await helper_->status();
        message = running ? L10n::text("服务正常，VPN 正在运行。") : L10n::text("服务正常，VPN 未连接。");
    } catch (...) {
        message = L10n::errorMessage(std::current_exception());
    }
    // The window may never have been opened, in which case the result is dropped.
    if (settings_) settings_->setMessage(message);
}

void MenuBarController::uninstallService() {
    spawnTask([](std::shared_ptr<MenuBarController> self) -> Task<void> { co_await self->uninstallServiceTask(); });
}

Task<void> MenuBarController::uninstallServiceTask() {
    std::string message;
    try {
        co_await helper_->uninstall();
        message = helper_->message();
    } catch (...) {
        message = L10n::errorMessage(std::current_exception());
    }
    if (settings_) settings_->setMessage(message);
    refreshPresentation();
}

void MenuBarController::quit() {
    ui::Application::shared().terminate();
}

}  // namespace velora
