/*
 * Connects the settings panel to the window object the controller holds. The three actions move
 * into the panel when it is made, while its two callbacks look up the window's own fields at each
 * call. In the other direction, an update passes the panel a snapshot of the helper's and the
 * session's state.
 */
#include "VeloraClient/shell/SettingsPanelWindow.h"

#include "VeloraClient/shell/HelperServiceControl.h"

namespace velora {

std::shared_ptr<SettingsPanelWindow> SettingsPanelWindow::make(Actions actions,
                                                               SettingsPanel::Environment environment) {
    auto window = std::make_shared<SettingsPanelWindow>(SettingsPanel::make(
        std::move(actions.install), std::move(actions.check), std::move(actions.uninstall), std::move(environment)));
    // Weak, because the window owns the panel and the panel holds these callbacks: a strong
    // pointer would close a cycle and keep both alive.
    std::weak_ptr<SettingsPanelWindow> weak = window;
    window->panel_->logUploadDestination = [weak]() -> std::optional<DiagnosticLogUpload::Destination> {
        auto self = weak.lock();
        if (!self || !self->logUploadDestination) return std::nullopt;
        return self->logUploadDestination();
    };
    window->panel_->onDomainsSaved = [weak] {
        auto self = weak.lock();
        if (self && self->onDomainsSaved) self->onDomainsSaved();
    };
    return window;
}

void SettingsPanelWindow::update(const std::optional<VeloraAccount>& account, const HelperServiceControl& helper,
                                 const VPNController& vpn) {
    panel_->update(account, SettingsPanel::ServiceState{
                                .installed = helper.installed(),
                                .working = helper.working(),
                                .state = vpn.state.get(),
                                .message = vpn.message.get(),
                                .busy = vpn.isBusy(),
                                .hasSession = vpn.hasSession(),
                            });
}

}  // namespace velora
