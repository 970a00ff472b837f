/*
 * Holds the controller's construction, its derived titles, the `locked` test and the dispatch of
 * menu actions. Menu entries arrive in `perform` as action names and go to the matching method;
 * slow work then runs through `spawnTask`. The derived values are read afresh from the stores and
 * the controller's flags, so they need no updating.
 */
#include "VeloraClient/shell/MenuBarController.h"

#include "VeloraClient/texts-and-diagnostics/ClientVersion.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora {

// Members are initialised in the order the class declares them: `parts_` comes last there, so the
// others read `parts` before it is moved from, and `latencies_` exists before `servers_` takes it.
MenuBarController::MenuBarController(Passkey, ShellParts parts)
    : executor_(*parts.executor),
      velora_(parts.velora),
      domains_(parts.domains),
      vpn_(parts.vpn),
      helper_(parts.helper),
      savedLogin_(parts.credentials, parts.keychainWorker),
      defaults_(*parts.defaults),
      menu_(statusitem::Menu::make()),
      latencies_(*parts.executor, parts.measureLatency),
      servers_(*parts.executor, latencies_),
      login_(parts.login),
      connectionFailureNotice_(parts.notice),
      parts_(std::move(parts)) {}

MenuBarController::~MenuBarController() = default;

ConnectionMode MenuBarController::mode() const {
    return ConnectionMode::load(defaults_);
}

std::string MenuBarController::menuStatusTitle() const {
    const std::string detail = restoring_ && !velora_->lastLoginSucceeded()
                                   ? L10n::text("正在登录")
                                   : VPNController::displayName(vpn_->state.get());
    std::string title = L10n::text("泰摩拉云服务：", arg(detail)) + " · v" + ClientVersion::display();
    if (renewalSessionActive_) title += " " + L10n::text("[关闭续费窗口后方可开启代理]");
    return title;
}

std::string MenuBarController::renewalTitle() const {
    const auto& account = velora_->account();
    return account ? account->renewalMenuTitle() : L10n::text("官网续费");
}

// True while any one flow or store is occupied. `perform` does not ask it, so each action has to.
bool MenuBarController::locked() const {
    return choosingProxy_ || restoring_ || signingIn_ || updatingNodes_ || velora_->busy() || vpn_->isBusy() ||
           helper_->working() || configuringDomains_ || renewalTransition_ || renewalSessionActive_;
}

// The body receives a strong reference, which keeps the controller alive until the flow ends.
// `shared_from_this` needs a controller already owned by a shared pointer.
void MenuBarController::spawnTask(std::function<Task<void>(std::shared_ptr<MenuBarController>)> body) {
    spawn(executor_, [self = shared_from_this(), body = std::move(body)]() -> Task<void> { co_await body(self); });
}

// Names must match exactly, including the trailing colon of actions that take the sender; an
// unknown name does nothing.
void MenuBarController::perform(std::string_view action, statusitem::MenuItem& sender) {
    if (action == "showLogin") return showLogin();
    if (action == "selectProxyChoice:") return selectProxyChoice(sender);
    if (action == "selectNode:") return selectNode(sender);
    if (action == "refreshNodes") return refreshNodes();
    if (action == "copyProxy") return copyProxy();
    if (action == "openWebsite") return openWebsite();
    if (action == "logout") return logout();
    if (action == "showSettings") return showSettings();
    if (action == "installService") return installService();
    if (action == "checkService") return checkService();
    if (action == "uninstallService") return uninstallService();
    if (action == "quit") return quit();
    if (action == "retestLatency") return retestLatency();
}

// A new measurement cancels the last one; none runs while a session holds the network.
void MenuBarController::measureLatencies() {
    // Forgetting also cancels a measurement under way and empties the table.
    if (vpn_->hasSession()) return latencies_.forget();
    latencies_.measure(velora_->sharedNodes());
}

void MenuBarController::retestLatency() {
    measureLatencies();
}

}  // namespace velora
