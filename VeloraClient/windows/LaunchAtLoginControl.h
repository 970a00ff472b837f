#pragma once

#include <functional>
#include <memory>
#include <string>

#include "VeloraClient/windows/LaunchAtLoginStore.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/StackView.h"
#include "runtime/Subscription.h"

namespace velora {

// The launch-at-login checkbox two windows embed, redrawn after every change of its store. The
// compact form (login window) edits the choice kept for the next login and hands its status text
// to `onMessage`; the full form (settings window) switches the login item at once and shows the
// status text and, while the system waits for approval, a button to its settings.
class LaunchAtLoginControl : public std::enable_shared_from_this<LaunchAtLoginControl> {
public:
    static std::shared_ptr<LaunchAtLoginControl> make(bool compact = false,
                                                      std::shared_ptr<LaunchAtLoginStore> store = nullptr);

    // The stack view to place in a window.
    const std::shared_ptr<ui::StackView>& view() const { return stack_; }
    // The checkbox, for the owner's key-view loop.
    ui::Button& keyView() const { return *checkbox_; }
    ui::Button& checkbox() const { return *checkbox_; }
    ui::Label& detail() const { return *detail_; }
    ui::Button& settingsButton() const { return *settings_; }

    // Compact form only: called when the status text changes.
    std::function<void(const std::string&)> onMessage;

    void update();

private:
    LaunchAtLoginControl(bool compact, std::shared_ptr<LaunchAtLoginStore> store);
    void build();
    void toggle();
    void openSettings();

    bool compact_;
    std::shared_ptr<LaunchAtLoginStore> store_;
    std::shared_ptr<ui::Button> checkbox_;
    std::shared_ptr<ui::Label> detail_;
    std::shared_ptr<ui::Button> settings_;
    std::shared_ptr<ui::StackView> stack_;
    Subscription subscription_;
    std::string previousMessage_;
};

}  // namespace velora
