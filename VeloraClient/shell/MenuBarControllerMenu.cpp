/*
 * Builds the status menu once and afterwards patches it in place. buildMenu creates the items
 * through add, and updateMenuItems collects the controller's current state into a MenuState,
 * compares it with the one last presented and, when they differ, looks the items up again by
 * action or tag. So the action strings and tags set while building are the keys the patching
 * relies on. A repeating timer calls updateMenuItems while the menu is open, and the server
 * submenu is handed its part of the state only when that part changed.
 */
#include "VeloraClient/shell/MenuBarController.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora {

// Appends to menu_ at once, so the order of calls is the order of the entries. The target is a
// weak reference to the controller, and the returned item lets the caller set a tag or submenu
// afterwards.
std::shared_ptr<statusitem::MenuItem> MenuBarController::add(std::string title, std::optional<std::string> action,
                                                             bool enabled, std::string key) {
    auto item = statusitem::MenuItem::make(std::move(title), std::move(action), std::move(key));
    item->setTarget(weak());
    item->setEnabled(enabled);
    menu_->add(item);
    return item;
}

void MenuBarController::buildMenu() {
    const bool isLocked = locked();
    // The status line must stay the first entry: it has no action to be found by, so
    // updateMenuItems reaches it as itemAt(0).
    add(menuStatusTitle(), std::nullopt, false);
    add(L10n::text("登录…"), "showLogin");
    // All proxy choices share one action, and the tag tells them apart. It holds the choice's raw
    // value, which selectProxyChoice and updateMenuItems turn back into a choice with
    // proxyMenuChoice.
    for (ProxyMenuChoice choice : allProxyMenuChoices) {
        auto item = add(title(choice), "selectProxyChoice:", !isLocked, choice == ProxyMenuChoice::stopped ? "t" : "");
        item->setTag(rawValue(choice));
    }
    menu_->add(statusitem::MenuItem::separator());
    add(L10n::text("服务器列表"), std::nullopt)->setSubmenu(servers_.menu());
    add(velora_->busy() ? L10n::text("正在更新线路…") : L10n::text("更新服务器线路"), "refreshNodes",
        !isLocked && velora_->account().has_value());
    menu_->add(statusitem::MenuItem::separator());
    add(L10n::text("复制终端代理命令"), "copyProxy", vpn_->terminalProxyCommand().has_value(), "e");
    menu_->add(statusitem::MenuItem::separator());
    add(L10n::text("设置…"), "showSettings", true, ",");
    // While the controller is locked this entry stays usable only during an open renewal session,
    // where openWebsite merely brings the existing browser to the front.
    add(renewalTitle(), "openWebsite", isLocked ? renewalSessionActive_ : true);
    add(L10n::text("退出账号"), "logout", !isLocked);
    menu_->add(statusitem::MenuItem::separator());
    add(L10n::text("退出客户端"), "quit", true, "q");
}

// The remembered email wins over the account's name, and a dash fills what is unknown. With no
// email, no name and no level, the title shows "—" both in the brackets and after "VIP:".
std::string MenuBarController::signOutTitle(const VeloraAccount& account) const {
    const std::string dash = "—";
    const std::string identity = !knownEmail_.empty() ? knownEmail_ : account.name.value_or(dash);
    const std::string level = account.level ? std::to_string(*account.level) : dash;
    return L10n::text("退出账号 [", arg(identity), "] · ", arg(displayName(account.accountType())),
                      " · VIP:", arg(level));
}

// Patches the built menu from a snapshot; an unchanged snapshot touches nothing.
void MenuBarController::updateMenuItems() {
    // An empty menu means buildMenu has not run yet; returning here keeps itemAt(0) below from
    // being asked of an empty menu.
    if (menu_->count() == 0) return;
    const bool isLocked = locked();
    const auto& account = velora_->account();

    // Latencies enter the state as a version number, not as values, and the latency test is
    // offered only when nothing is locked and the VPN has no session.
    ServerMenuState servers{
        .signedIn = account.has_value(),
        .locked = isLocked,
        .canTestLatency = !isLocked && !vpn_->hasSession(),
        .selectedNodeID = velora_->selectedNodeID(),
        .nodes = velora_->sharedNodes(),
        .latenciesVersion = latencies_.version(),
    };
    MenuState state{
        .statusTitle = menuStatusTitle(),
        .restoring = restoring_,
        .locked = isLocked,
        .checked = checkedProxyMenuChoice(mode(), vpn_->state.get() == VPNController::State::connected, vpn_->isBusy()),
        .updatingNodes = velora_->busy(),
        .canCopyProxy = vpn_->terminalProxyCommand().has_value(),
        .renewalTitle = renewalTitle(),
        .renewalActive = renewalSessionActive_,
        .logoutTitle = account ? std::optional(signOutTitle(*account)) : std::nullopt,
        .servers = std::move(servers),
    };
    // On the first call presentedMenuState_ is empty and equals no state, so a freshly built menu
    // is patched in full.
    if (presentedMenuState_ == state) return;
    std::optional<ServerMenuState> previousServers;
    // The old server state is copied out before the next line overwrites it, because the last step
    // compares against it. It stays empty on the first call, which therefore always shows the
    // servers.
    if (presentedMenuState_) previousServers = presentedMenuState_->servers;
    presentedMenuState_ = state;

    menu_->itemAt(0).setTitle(state.statusTitle);
    if (auto* item = menu_->itemWithAction("showLogin")) {
        item->setHidden(state.servers.signedIn);
        item->setTitle(state.restoring ? L10n::text("正在恢复登录…") : L10n::text("登录…"));
        item->setEnabled(!state.locked);
    }
    const bool nodeReady = state.servers.signedIn && velora_->selectedNode().has_value();
    for (const auto& item : menu_->items()) {
        if (item->action() != std::optional<std::string>("selectProxyChoice:")) continue;
        const auto choice = proxyMenuChoice(item->tag());
        if (!choice) continue;
        // Stopping needs no server, so when unlocked it stays enabled without a login. For
        // example, signed in with no node selected, the stopped choice is enabled and the others
        // are disabled.
        item->setEnabled(state.locked ? false : (*choice == ProxyMenuChoice::stopped || nodeReady));
        item->setState(choice == state.checked ? statusitem::ItemState::on : statusitem::ItemState::off);
    }
    if (auto* item = menu_->itemWithAction("refreshNodes")) {
        item->setTitle(state.updatingNodes ? L10n::text("正在更新线路…") : L10n::text("更新服务器线路"));
        item->setEnabled(!state.locked && state.servers.signedIn);
    }
    if (auto* item = menu_->itemWithAction("copyProxy")) item->setEnabled(state.canCopyProxy);
    if (auto* item = menu_->itemWithAction("openWebsite")) {
        item->setTitle(state.renewalTitle);
        item->setEnabled(state.locked ? state.renewalActive : true);
    }
    if (auto* item = menu_->itemWithAction("logout")) {
        item->setHidden(!state.logoutTitle.has_value());
        item->setEnabled(!state.locked);
        if (state.logoutTitle) item->setTitle(*state.logoutTitle);
    }
    if (previousServers != state.servers) servers_.show(state.servers);
}

void MenuBarController::menuNeedsUpdate(statusitem::Menu&) {
    updateMenuItems();
}

void MenuBarController::menuWillOpen(statusitem::Menu& opened) {
    // Only the top menu drives the timer; a callback for another menu leaves it alone.
    if (&opened != menu_.get()) return;
    updateMenuItems();
    // An earlier timer is cancelled before its handle is replaced, so a second opening without a
    // close does not leave two running.
    if (menuRefreshTimer_) menuRefreshTimer_->cancel();
    menuRefreshTimer_ = executor_.every(menuRefreshPeriod, menuRefreshPeriod, [weak = weak()] {
        if (auto self = weak.lock()) self->updateMenuItems();
    });
}

void MenuBarController::menuDidClose(statusitem::Menu& closed) {
    if (&closed != menu_.get()) return;
    if (menuRefreshTimer_) menuRefreshTimer_->cancel();
    menuRefreshTimer_.reset();
}

}  // namespace velora
