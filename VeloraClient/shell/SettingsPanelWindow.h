#pragma once

#include <functional>
#include <memory>

#include "VeloraClient/shell/SettingsWindow.h"
#include "VeloraClient/windows/SettingsPanel.h"

namespace velora {

// The settings window the controller drives: the product's settings panel, whose three service
// buttons run the given actions. The panel asks `logUploadDestination` and calls `onDomainsSaved`
// through this window, so the controller may set them after construction.
class SettingsPanelWindow final : public SettingsWindow {
public:
    struct Actions {
        std::function<void()> install;
        std::function<void()> check;
        std::function<void()> uninstall;
    };

    static std::shared_ptr<SettingsPanelWindow> make(Actions actions, SettingsPanel::Environment environment = {});

    void update(const std::optional<VeloraAccount>& account, const HelperServiceControl& helper,
                const VPNController& vpn) override;
    void setMessage(std::string_view message) override { panel_->setMessage(std::string(message)); }
    void show() override { panel_->show(); }

    const std::shared_ptr<SettingsPanel>& panel() const { return panel_; }

    // Use `make`, which connects the panel's callbacks.
    explicit SettingsPanelWindow(std::shared_ptr<SettingsPanel> panel) : panel_(std::move(panel)) {}

private:
    std::shared_ptr<SettingsPanel> panel_;
};

}  // namespace velora
