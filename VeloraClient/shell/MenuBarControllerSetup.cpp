/*
 * Assembles the controller, ties it to its stores and windows, and keeps the visible parts in step
 * with them. make constructs and wires it; start is a separate later call that restores the status
 * item, schedules the subscription refresh and spawns the startup task. Store events end in
 * refreshPresentation, which redraws the icon, tool tip, login window, settings and menu from
 * current state, so any code that changes a flag calls it afterwards. prepareForTermination
 * withdraws pending work and resume requests.
 */
#include "VeloraClient/shell/MenuBarController.h"

#include "VeloraClient/texts-and-diagnostics/ClientVersion.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/desktop/DesktopEvents.h"
#include "platform/ui/Application.h"

namespace velora {

std::shared_ptr<MenuBarController> MenuBarController::make(ShellParts parts) {
    auto controller = std::make_shared<MenuBarController>(Passkey{}, std::move(parts));
    // The callbacks below hold the controller weakly, which needs it owned first.
    controller->setUp();
    return controller;
}

void MenuBarController::setUp() {
    // Items are enabled by hand in add and updateMenuItems, so the menu must not decide this
    // itself.
    menu_->setAutoenablesItems(false);
    menu_->setDelegate(weak());
    servers_.attach(weak(), weak());
    menuBarStatus_ = std::make_unique<MenuBarStatusItem>(menu_, parts_.record);
    observeStatusItemAppearance();

    subscriptions_.push_back(desktop::DesktopEvents::shared().subscribe([weak = weak()](std::string_view reason) {
        if (auto self = weak.lock()) self->menuBarEnvironmentChanged(reason);
    }));

    login_->onConfigureSource = [weak = weak()](std::string address) -> Task<bool> {
        auto self = weak.lock();
        if (!self) co_return false;
        co_return co_await self->configureDomainSource(std::move(address));
    };
    login_->onLogin = [weak = weak()](std::string email, std::string password) {
        if (auto self = weak.lock()) self->submitLogin(std::move(email), std::move(password));
    };

    // Subscribing before the menu is built does no harm, since updateMenuItems returns while the
    // menu is empty. buildMenu has to precede the refresh, which hides the login or logout entry
    // to match the account.
    observeStores();
    makeMainMenu();
    buildMenu();
    refreshPresentation();
}

// Each will-change event refreshes once in a job of its own, which runs after the store has applied
// the change; events are not merged.
void MenuBarController::observeStores() {
    // The job looks the controller up again when it runs, so one posted just before the controller
    // goes away does nothing.
    auto refreshLater = [weak = weak(), &executor = executor_] {
        executor.post([weak] {
            if (auto self = weak.lock()) self->refreshPresentation();
        });
    };
    // Drops the event's value, because the refresh reads everything anew; this lets one callback
    // serve subscriptions of different types.
    auto onAny = [refreshLater](const auto&) { refreshLater(); };
    subscriptions_.push_back(velora_->observeAccount(onAny));
    subscriptions_.push_back(velora_->observeNodes(onAny));
    subscriptions_.push_back(velora_->observeSelectedNodeID(onAny));
    subscriptions_.push_back(velora_->observeBusy(onAny));
    subscriptions_.push_back(velora_->observeMessage(onAny));
    subscriptions_.push_back(vpn_->state.subscribe(onAny));
    subscriptions_.push_back(vpn_->activeNodeName.subscribe(onAny));
    subscriptions_.push_back(vpn_->connectedAt.subscribe(onAny));
    subscriptions_.push_back(vpn_->message.subscribe(onAny));
    subscriptions_.push_back(vpn_->connectivityCheckFailed.subscribe(onAny));
    subscriptions_.push_back(helper_->observeWillChange(refreshLater));
    subscriptions_.push_back(domains_->current().subscribe(onAny));
    subscriptions_.push_back(domains_->sourceURL().subscribe(onAny));
    for (const auto& observe : parts_.otherStores) subscriptions_.push_back(observe(refreshLater));
}

void MenuBarController::makeMainMenu() {
    auto application = statusitem::Menu::make();
    auto appMenu = statusitem::Menu::make();
    auto settings = statusitem::MenuItem::make(L10n::text("设置…"), "showSettings", ",");
    settings->setTarget(weak());
    auto quit = statusitem::MenuItem::make(L10n::text("退出客户端"), "quit", "q");
    quit->setTarget(weak());
    appMenu->add(settings);
    appMenu->add(quit);
    auto appItem = statusitem::MenuItem::make(L10n::text("泰摩拉云服务"));
    appItem->setSubmenu(appMenu);
    application->add(appItem);

    auto editMenu = statusitem::Menu::make();
    // These items get no target, unlike the two above, which are addressed to this controller.
    for (const auto& [title, key, action] :
         {std::tuple{"撤销", "z", "undo:"}, std::tuple{"剪切", "x", "cut:"}, std::tuple{"复制", "c", "copy:"},
          std::tuple{"粘贴", "v", "paste:"}, std::tuple{"全选", "a", "selectAll:"}}) {
        editMenu->add(statusitem::MenuItem::make(L10n::text(title), std::string(action), key));
    }
    auto editItem = statusitem::MenuItem::make(L10n::text("编辑"));
    editItem->setSubmenu(editMenu);
    application->add(editItem);
    mainMenu_ = application;
    ui::Application::shared().setMainMenu(mainMenu_);
}

// Returns whether the source was updated and passes failures on as exceptions. A locked controller
// is refused with the busy error.
Task<bool> MenuBarController::configureDomainSource(std::string address) {
    if (locked()) throw DomainConfigurationStore::SourceError(DomainConfigurationStore::SourceError::Case::busy);
    // The result is unused; an exception from here leaves before the flag is set and before the
    // VPN is paused.
    DomainConfigurationStore::validatedSourceURL(address);
    configuringDomains_ = true;
    refreshPresentation();
    std::exception_ptr error;
    bool updated = false;
    std::function<Task<bool>()> update = [this, address]() -> Task<bool> {
        co_return co_await domains_->updateSource(address);
    };
    try {
        // Passing true asks for the paused session back even when the node update outcome is
        // "updated".
        updated = co_await withVPNPaused<bool>(true, update);
    } catch (...) {
        // Holding the exception lets both outcomes clear configuringDomains_ and refresh before it
        // is thrown again.
        error = std::current_exception();
    }
    configuringDomains_ = false;
    refreshPresentation();
    if (error) std::rethrow_exception(error);
    co_return updated;
}

void MenuBarController::refreshPresentation() {
    refreshStatusItemIcon();
    // Once the last login has succeeded the VPN state is shown, even if restoring_ is still set.
    // With restoring_ true and no successful login yet, the restoring text is shown.
    const std::string toolTip = restoring_ && !velora_->lastLoginSucceeded()
                                    ? L10n::text("泰摩拉云服务：正在恢复登录")
                                    : L10n::text("泰摩拉云服务：", arg(VPNController::displayName(vpn_->state.get())));
    // The button can be null, and an unchanged tip is not written again.
    if (auto* button = statusItem().button(); button != nullptr && button->toolTip() != toolTip) {
        button->setToolTip(toolTip);
    }
    // Any one of the four activities keeps the login window busy, so the end of one does not
    // release it while another is running.
    login_->setBusy(velora_->busy() || restoring_ || signingIn_ || updatingNodes_);
    // Settings exist only after showSettings has first made them.
    if (settings_) settings_->update(velora_->account(), *helper_, *vpn_);
    updateMenuItems();
}

void MenuBarController::start() {
    menuBarStatus_->restore("startup", false);
    scheduleMenuBarRecovery("startup-delayed");
    scheduleSubscriptionRefresh(subscriptionRefreshInterval);
    parts_.record("app.start", {{"version", ClientVersion::version()}, {"os", parts_.operatingSystemVersion}});
    spawnTask([](std::shared_ptr<MenuBarController> self) -> Task<void> { co_await self->runStartup(); });
}

void MenuBarController::handleReopen() {
    restoreMenuBar("reopen");
    scheduleMenuBarRecovery("reopen-delayed");
    showLoginIfNeeded();
}

void MenuBarController::prepareForTermination() {
    startupProxy_.cancel();
    if (subscriptionRefreshTimer_) subscriptionRefreshTimer_->cancel();
    subscriptionRefreshTimer_.reset();
    // Also detaches the renewal browser's close handler, so its closing during shutdown does not
    // bring the VPN back.
    clearRenewalResume();
}

void MenuBarController::showConnectionFailureNotice() {
    connectionFailureNotice_->show(L10n::text("当前线路连接失败，尝试切换其他线路"), false);
}

}  // namespace velora
