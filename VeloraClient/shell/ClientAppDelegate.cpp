/*
 * Decides at launch between a self-verification run and the normal menu-bar application, and
 * delays quitting until a running session has stopped. The controller exists only after a normal
 * launch, so the later callbacks check for it, whereas the session controller is fetched through
 * its hook on each use.
 */
#include "VeloraClient/shell/ClientAppDelegate.h"

#include <algorithm>
#include <array>

#include "runtime/TaskHandle.h"

namespace velora {
namespace {

// A switch left out of this list would start the normal application instead of a verification.
constexpr std::array<std::string_view, 9> verificationSwitches{
    "--verify-default-rules", "--verify-modes",      "--verify-routing-rules",
    "--install-service",      "--verify-service",    "--verify-live-vpn",
    "--verify-stability",     "--verify-save-login", "--verify-restore-login",
};

}  // namespace

ClientAppDelegate::ClientAppDelegate(std::vector<std::string> arguments, Hooks hooks)
    : arguments_(std::move(arguments)), hooks_(std::move(hooks)) {}

bool ClientAppDelegate::isVerificationRun(const std::vector<std::string>& arguments) {
    return std::ranges::any_of(arguments, [](const std::string& argument) {
        return std::ranges::find(verificationSwitches, argument) != verificationSwitches.end();
    });
}

bool ClientAppDelegate::hasArgument(std::string_view argument) const {
    return std::ranges::find(arguments_, argument) != arguments_.end();
}

void ClientAppDelegate::applicationDidFinishLaunching() {
    // Comes before the single-instance claim, so a verification can run while another instance is
    // open.
    if (isVerificationRun(arguments_)) {
        hooks_.startVerification();
        return;
    }
    // The hook is optional; without it the launch goes on as if the claim had succeeded.
    if (hooks_.claimSingleInstance && !hooks_.claimSingleInstance()) {
        ui::Application::shared().exitNow(0);
        return;
    }
    if (hooks_.handleTerminationSignals) hooks_.handleTerminationSignals();
    controller_ = hooks_.makeController();
    controller_->start();
    if (hasArgument("--preview-notification")) controller_->showConnectionFailureNotice();
}

bool ClientAppDelegate::applicationShouldHandleReopen(bool) {
    if (controller_) controller_->handleReopen();
    return false;
}

ui::TerminateReply ClientAppDelegate::applicationShouldTerminate() {
    if (controller_) controller_->prepareForTermination();
    auto vpn = hooks_.vpn();
    if (!vpn->hasSession()) return ui::TerminateReply::now;
    // The one place that answers a terminate-later reply: after the stop has finished.
    spawn(ui::Application::shared().executor(), [vpn]() -> Task<void> {
        // The reply must come last, because it lets the process end. The captured pointer keeps
        // the session controller alive until then.
        co_await vpn->stop();
        vpn->requestStop();
        ui::Application::shared().replyToApplicationShouldTerminate(true);
    });
    return ui::TerminateReply::later;
}

void ClientAppDelegate::applicationWillTerminate() {
    hooks_.vpn()->requestStop();
}

}  // namespace velora
