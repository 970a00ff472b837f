#pragma once

#include <memory>

#include "VeloraClient/shell/LoginWindow.h"
#include "VeloraClient/windows/LoginPanel.h"

namespace velora {

// The sign-in window the controller drives: the product's login panel. The panel's form and source
// sheet reach the controller through `onLogin` and `onConfigureSource`, read at each use.
class LoginPanelWindow final : public LoginWindow {
public:
    static std::shared_ptr<LoginPanelWindow> make(std::shared_ptr<LoginPanel> panel = LoginPanel::make());

    void show(std::string_view email, std::string_view message) override;
    void setBusy(bool busy) override { panel_->setBusy(busy); }
    void setMessage(std::string_view message) override { panel_->setMessage(std::string(message)); }
    void close() override { panel_->close(); }
    void clear() override { panel_->clear(); }

    const std::shared_ptr<LoginPanel>& panel() const { return panel_; }

    // Use `make`, which connects the panel's callbacks.
    explicit LoginPanelWindow(std::shared_ptr<LoginPanel> panel) : panel_(std::move(panel)) {}

private:
    std::shared_ptr<LoginPanel> panel_;
};

}  // namespace velora
