#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "VeloraClient/connection/VPNController.h"
#include "VeloraClient/shell/MenuBarController.h"
#include "platform/ui/Application.h"

namespace velora {

// The application delegate: starts either the self-verification or the menu-bar controller when
// launching finishes, and owns the quit protocol, which stops a running session before the
// process ends.
class ClientAppDelegate final : public ui::ApplicationDelegate {
public:
    struct Hooks {
        // The session controller of the run.
        std::function<std::shared_ptr<VPNController>()> vpn;
        std::function<std::shared_ptr<MenuBarController>()> makeController;
        // Starts the self-verification run, which ends the process itself.
        std::function<void()> startVerification;
        // Claims the application's name on the session bus; false when another instance has it
        // (that instance is told to reopen).
        std::function<bool()> claimSingleInstance;
        // SIGTERM, SIGINT and SIGHUP run the quit protocol from then on.
        std::function<void()> handleTerminationSignals;
    };

    static constexpr std::string_view singleInstanceName = "com.tesmora.mac";

    ClientAppDelegate(std::vector<std::string> arguments, Hooks hooks);

    // Whole-argument comparison with the self-verification switches.
    static bool isVerificationRun(const std::vector<std::string>& arguments);

    void applicationDidFinishLaunching() override;
    bool applicationShouldTerminateAfterLastWindowClosed() override { return false; }
    bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
    ui::TerminateReply applicationShouldTerminate() override;
    void applicationWillTerminate() override;

    const std::shared_ptr<MenuBarController>& controller() const { return controller_; }

private:
    bool hasArgument(std::string_view argument) const;

    std::vector<std::string> arguments_;
    Hooks hooks_;
    std::shared_ptr<MenuBarController> controller_;
};

}  // namespace velora
