#pragma once

#include <memory>

#include "VeloraClient/shell/RenewalWindow.h"
#include "VeloraClient/windows/RenewalBrowserPanel.h"

namespace velora {

// The renewal window the controller drives: the product's embedded browser with a fresh
// non-persistent web store. The panel's close reaches the controller through `onClose`, read when
// the window closes.
class RenewalPanelWindow final : public RenewalWindow {
public:
    static std::shared_ptr<RenewalPanelWindow> make(
        std::shared_ptr<RenewalBrowserPanel> panel = RenewalBrowserPanel::make());

    void open(std::string_view url, std::string_view websiteURL) override {
        panel_->open(std::string(url), std::string(websiteURL));
    }
    void openForSubaccount(std::string_view websiteURL) override { panel_->openForSubaccount(std::string(websiteURL)); }
    void bringToFront() override { panel_->bringToFront(); }
    void closeAndClear() override { panel_->closeAndClear(); }

    const std::shared_ptr<RenewalBrowserPanel>& panel() const { return panel_; }

    // Use `make`, which connects the panel's close.
    explicit RenewalPanelWindow(std::shared_ptr<RenewalBrowserPanel> panel) : panel_(std::move(panel)) {}

private:
    std::shared_ptr<RenewalBrowserPanel> panel_;
};

}  // namespace velora
