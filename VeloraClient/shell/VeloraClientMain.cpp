/*
 * Takes a launch through stages, the first two of which can end it: handing over to a packaged
 * application and answering the identity check. Otherwise it ties the shared application, the
 * toolkit modules, the status bar and the desktop buses to one executor and runs its loop. The
 * delegate receives its work as hooks, so the session controller and the menu-bar controller are
 * requested only when it calls them.
 */
#include "VeloraClient/shell/VeloraClientMain.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "VeloraClient/self-verification/ServiceVerification.h"
#include "VeloraClient/shell/ClientAppDelegate.h"
#include "VeloraClient/shell/DevelopmentRedirect.h"
#include "VeloraClient/shell/ProductShell.h"
#include "VeloraClient/shell/ToolkitModules.h"
#include "platform/bundle/Bundle.h"
#include "platform/desktop/BusDesktop.h"
#include "platform/statusitem/SniStatusBar.h"
#include "platform/ui/Application.h"
#include "platform/workspace/Workspace.h"
#include "runtime/GLibExecutor.h"

#ifndef VELORA_SOURCE_ROOT
#define VELORA_SOURCE_ROOT ""
#endif

namespace velora::VeloraClientMain {

int main(int argc, char** argv) {
    ::setenv("GDK_GL", "disable", 0);
    std::vector<std::string> arguments(argv, argv + argc);

    if (auto bundle =
            DevelopmentRedirect::target(arguments, bundle::mainBundle()->folder(), VELORA_SOURCE_ROOT, ::getuid())) {
        // When the application cannot be opened, this process carries on as the client itself.
        if (workspace::Workspace::shared().openApplication(*bundle, {})) return 0;
    }
    // Answered before any application object exists: it only reads the identity store.
    if (std::ranges::find(arguments, "--verify-installation-identity") != arguments.end()) {
        return ServiceVerification::verifyInstallationIdentity();
    }

    // Lives until the process ends: every run ends through the application's exit.
    static GLibExecutor executor;
    auto& application = ui::Application::shared();
    application.setExecutor(executor);
    ToolkitModules::forBundle(bundle::mainBundle()->folder(), {VELORA_UI_GTK_MODULE, VELORA_WEB_WEBKIT_MODULE}).use();
    statusitem::StatusBar::replaceSystem(statusitem::makeSniStatusBar(
        {.popUpMenu = [](const std::string& service, const std::string& menuPath, int x, int y) {
            // Without a back-end to show it, the menu request is dropped.
            if (auto* backend = ui::Application::shared().backendForShowing()) {
                backend->popUpDbusMenu(service, menuPath, x, y);
            }
        }}));
    desktop::useDesktopBuses(executor);
    // Static because the application is given only its address and hands it out again later. The
    // hooks use the executor without capturing it, which its own static lifetime allows.
    static ClientAppDelegate delegate(
        arguments,
        ClientAppDelegate::Hooks{
            .vpn = [] { return ProductShell::vpn(executor); },
            .makeController = [arguments] { return MenuBarController::make(ProductShell::parts(executor, arguments)); },
            .startVerification =
                [arguments] {
                    // A switch the runner does not take must not read as a passed check.
                    if (!ServiceVerification::startIfRequested(arguments)) ui::Application::shared().exitNow(1);
                },
            .claimSingleInstance =
                [] { return ui::Application::shared().claimSingleInstance(ClientAppDelegate::singleInstanceName); },
            .handleTerminationSignals = [] { ui::Application::shared().handleTerminationSignals(); },
        });
    application.setDelegate(&delegate);
    application.setActivationPolicy(ui::ActivationPolicy::accessory);
    // Posted rather than called, so that launching begins inside the running loop, with the
    // delegate and the activation policy already set.
    executor.post([] { ui::Application::shared().delegate()->applicationDidFinishLaunching(); });
    executor.run();
    return 0;
}

}  // namespace velora::VeloraClientMain
