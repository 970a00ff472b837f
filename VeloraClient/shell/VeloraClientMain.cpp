#include "VeloraClient/shell/VeloraClientMain.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "VeloraClient/shell/ClientAppDelegate.h"
#include "VeloraClient/shell/DevelopmentRedirect.h"
#include "VeloraClient/shell/ProductShell.h"
#include "platform/bundle/Bundle.h"
#include "platform/statusitem/SniStatusBar.h"
#include "platform/ui/Application.h"
#include "platform/workspace/Workspace.h"
#include "runtime/GLibExecutor.h"

#ifndef VELORA_SOURCE_ROOT
#define VELORA_SOURCE_ROOT ""
#endif

namespace velora::VeloraClientMain {
namespace {

// The command-line checks belong to the self-verification, which this build does not carry yet:
// a check that cannot run must not read as passed.
[[noreturn]] void refuseVerification() {
    std::fputs("Self-verification is not available in this build.\n", stderr);
    std::fflush(stderr);
    _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("GDK_GL", "disable", 0);
    std::vector<std::string> arguments(argv, argv + argc);

    if (auto bundle =
            DevelopmentRedirect::target(arguments, bundle::mainBundle()->folder(), VELORA_SOURCE_ROOT, ::getuid())) {
        if (workspace::Workspace::shared().openApplication(*bundle, {})) return 0;
    }
    if (std::ranges::find(arguments, "--verify-installation-identity") != arguments.end()) refuseVerification();

    // Lives until the process ends: every run ends through the application's exit.
    static GLibExecutor executor;
    auto& application = ui::Application::shared();
    application.setExecutor(executor);
    statusitem::StatusBar::replaceSystem(statusitem::makeSniStatusBar());
    static ClientAppDelegate delegate(
        arguments,
        ClientAppDelegate::Hooks{
            .vpn = [] { return ProductShell::vpn(executor); },
            .makeController = [arguments] { return MenuBarController::make(ProductShell::parts(executor, arguments)); },
            .startVerification = refuseVerification,
            .claimSingleInstance = {},
            .handleTerminationSignals = {},
        });
    application.setDelegate(&delegate);
    application.setActivationPolicy(ui::ActivationPolicy::accessory);
    executor.post([] { ui::Application::shared().delegate()->applicationDidFinishLaunching(); });
    executor.run();
    return 0;
}

}  // namespace velora::VeloraClientMain
