#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeloraClient/account/VeloraError.h"
#include "VeloraClient/account/VeloraNode.h"
#include "VeloraClient/connection/ConnectionMode.h"
#include "VeloraClient/connection/StartupProxyActivation.h"
#include "VeloraClient/connection/StartupServicePreparation.h"
#include "VeloraClient/shell/LatencyProbes.h"
#include "VeloraClient/shell/MenuBarStatusItem.h"
#include "VeloraClient/shell/ProxyMenuChoice.h"
#include "VeloraClient/shell/ServerMenu.h"
#include "VeloraClient/shell/ShellParts.h"
#include "platform/crypto/Uuid.h"
#include "platform/statusitem/Menu.h"
#include "runtime/Bytes.h"
#include "runtime/ReplyBox.h"
#include "runtime/Subscription.h"
#include "runtime/Task.h"
#include "runtime/TaskHandle.h"
#include "runtime/TimerHandle.h"

namespace velora {

// The application's one controller: owns the status item and its menus, drives the windows, the
// timers and every user flow, and runs the start-up sequence. Main executor only. Action methods
// check `locked`, set their own flag, refresh and hand the slow part to a task whose last step
// clears the flag and refreshes again; the flags guard suspension points, not threads.
class MenuBarController final : public std::enable_shared_from_this<MenuBarController>,
                                public statusitem::MenuTarget,
                                public statusitem::MenuDelegate {
    struct Passkey {};

public:
    static constexpr std::chrono::seconds subscriptionRefreshInterval{43200};
    static constexpr std::chrono::seconds subscriptionRefreshRetryDelay{60};
    static constexpr std::chrono::seconds subscriptionRefreshBusyDelay{30};
    static constexpr std::chrono::milliseconds menuRefreshPeriod{500};
    static constexpr std::chrono::seconds menuBarRecoveryDelay{1};

    using ServerMenuState = ServerMenu::State;

    struct MenuState {
        std::string statusTitle;
        bool restoring = false;
        bool locked = false;
        std::optional<ProxyMenuChoice> checked;
        bool updatingNodes = false;
        bool canCopyProxy = false;
        std::string renewalTitle;
        bool renewalActive = false;
        std::optional<std::string> logoutTitle;
        ServerMenuState servers;
        bool operator==(const MenuState&) const = default;
    };

    // Builds the controller with its menus and status item, wires windows and observations.
    static std::shared_ptr<MenuBarController> make(ShellParts parts);
    MenuBarController(Passkey, ShellParts parts);
    ~MenuBarController() override;
    MenuBarController(const MenuBarController&) = delete;
    MenuBarController& operator=(const MenuBarController&) = delete;

    // Lifecycle, called by the application delegate.
    void start();
    void handleReopen();
    void prepareForTermination();
    void showConnectionFailureNotice();

    // Derived values, computed on every read.
    statusitem::StatusItem& statusItem() const { return menuBarStatus_->item(); }
    ConnectionMode mode() const;
    std::string menuStatusTitle() const;
    std::string renewalTitle() const;
    bool locked() const;

    // Menu target and delegate.
    void perform(std::string_view action, statusitem::MenuItem& sender) override;
    void menuNeedsUpdate(statusitem::Menu& menu) override;
    void menuWillOpen(statusitem::Menu& menu) override;
    void menuDidClose(statusitem::Menu& menu) override;

    // Action methods.
    void menuBarEnvironmentChanged(std::string_view reason);
    void showLogin();
    void selectProxyChoice(statusitem::MenuItem& sender);
    void selectNode(statusitem::MenuItem& sender);
    void refreshNodes();
    void copyProxy();
    void openWebsite();
    void logout();
    void showSettings();
    void installService();
    void checkService();
    void uninstallService();
    void quit();
    void retestLatency();

    // Flows other parts call.
    void refreshPresentation();
    void submitLogin(std::string email, std::string password);
    void showLoginIfNeeded();
    Task<void> connectSelected();
    void rememberSelection();
    Task<void> performSignOut(std::string message = {}, std::string retainingEmail = {});
    void measureLatencies();
    Task<std::optional<VeloraError>> updateServerLines(bool scheduled);
    void scheduleSubscriptionRefresh(std::chrono::seconds delay);
    // The domain-source change of the login window's source sheet.
    Task<bool> configureDomainSource(std::string address);

    // What tests and the settings window read.
    const std::shared_ptr<statusitem::Menu>& menu() const { return menu_; }
    const std::shared_ptr<statusitem::Menu>& serverMenu() const { return servers_.menu(); }
    // The application's main menu: the settings and quit entries and the edit entries.
    const std::shared_ptr<statusitem::Menu>& mainMenu() const { return mainMenu_; }
    const std::optional<MenuState>& presentedMenuState() const { return presentedMenuState_; }
    const std::map<std::int64_t, std::int64_t>& latencies() const { return latencies_.latencies(); }
    const std::string& knownEmail() const { return knownEmail_; }
    bool restoring() const { return restoring_; }
    bool startupServiceReady() const { return startupServiceReady_; }
    bool startupProxyPending() const { return startupProxy_.pending; }
    bool subscriptionRefreshArmed() const { return subscriptionRefreshTimer_.has_value(); }
    bool menuRefreshRunning() const { return menuRefreshTimer_.has_value(); }
    const crypto::Uuid& resumeGeneration() const { return resumeGeneration_; }
    const std::shared_ptr<SettingsWindow>& settings() const { return settings_; }

private:
    struct ResumeSnapshot {
        VeloraNode node;
        ConnectionMode mode;
        crypto::Uuid generation;
    };

    void setUp();
    void observeStores();
    void makeMainMenu();
    std::weak_ptr<MenuBarController> weak() { return weak_from_this(); }
    void spawnTask(std::function<Task<void>(std::shared_ptr<MenuBarController>)> body);

    // Status item and icon.
    void observeStatusItemAppearance();
    void refreshStatusItemIcon();
    void scheduleMenuBarRecovery(std::string reason);
    void restoreMenuBar(std::string_view reason);

    // Status menu.
    void buildMenu();
    std::shared_ptr<statusitem::MenuItem> add(std::string title, std::optional<std::string> action, bool enabled = true,
                                              std::string key = {});
    void updateMenuItems();
    std::string signOutTitle(const VeloraAccount& account) const;

    // Pause and resume.
    template <class T>
    Task<T> withVPNPaused(bool restoreAfterSuccessfulUpdate, std::function<Task<T>()> operation);
    std::optional<ResumeSnapshot> captureVPN() const;
    Task<void> stopVPNForNetworkOperation();
    Task<void> restoreVPN(ResumeSnapshot snapshot);

    // Start-up, sign-in and sign-out.
    Task<void> runStartup();
    Task<bool> reloginPaused(std::string email, std::string password);
    void acceptAuthenticatedLogin(const std::string& email, const std::string& password, const Bytes& response);
    VeloraService::AuthenticatedCallback acceptingCallback(std::string email, std::string password);
    Task<void> showNodeUpdateNotice();
    Task<void> authenticatedLoginSaved();
    Task<void> startAutomaticProxyIfReady();
    void presentAutomaticLoginFailure(std::string_view message);
    Task<void> submitLoginTask(std::string email, std::string password);
    Task<void> signOutAfterLoginRejection(std::string message, std::string email = {});
    Task<void> signOutAfterSavedCredentialsRejected();
    void clearRenewalResume();
    void renewalDidClose();
    Task<void> openRenewal();

    // Proxy modes and nodes.
    Task<void> chooseProxy(ProxyMenuChoice choice, crypto::Uuid generation);
    Task<void> switchNode(VeloraNode node, std::optional<std::int64_t> previous);
    Task<void> refreshOnTimer();
    Task<std::optional<VeloraError>> updateServerLinesWhileFlagged(bool scheduled, bool revoked);
    Task<void> installServiceTask();
    Task<void> checkServiceTask();
    Task<void> uninstallServiceTask();

    MainExecutor& executor_;
    std::shared_ptr<VeloraService> velora_;
    std::shared_ptr<DomainConfigurationStore> domains_;
    std::shared_ptr<VPNController> vpn_;
    std::shared_ptr<HelperServiceControl> helper_;
    bool startupServiceReady_ = true;
    StartupProxyActivation startupProxy_;
    std::unique_ptr<StartupServicePreparation> startupService_;
    // The saved login's keychain calls; each flow awaits its own before it clears its flag.
    SavedLoginQueue savedLogin_;
    // Settles once the save of the last accepted login has been written and its outcome shown.
    std::optional<ReplyBox<void>> authenticatedSave_;
    UserDefaults& defaults_;
    std::shared_ptr<statusitem::Menu> menu_;
    std::shared_ptr<statusitem::Menu> mainMenu_;
    std::unique_ptr<MenuBarStatusItem> menuBarStatus_;
    LatencyProbes latencies_;
    // The server submenu, whose titles show the latencies.
    ServerMenu servers_;
    std::optional<MenuState> presentedMenuState_;
    std::optional<TimerHandle> menuRefreshTimer_;
    std::optional<TimerHandle> subscriptionRefreshTimer_;
    std::shared_ptr<LoginWindow> login_;
    std::shared_ptr<SettingsWindow> settings_;
    std::shared_ptr<RenewalWindow> renewalBrowser_;
    std::shared_ptr<NoticeCard> connectionFailureNotice_;
    std::vector<Subscription> subscriptions_;
    Subscription appearanceObservation_;
    std::optional<TaskHandle> menuBarRecoveryTask_;
    bool restoring_ = false;
    bool signingIn_ = false;
    bool updatingNodes_ = false;
    bool configuringDomains_ = false;
    bool choosingProxy_ = false;
    crypto::Uuid resumeGeneration_ = crypto::Uuid::random();
    std::optional<ResumeSnapshot> renewalResumeSnapshot_;
    bool renewalSessionActive_ = false;
    bool renewalTransition_ = false;
    std::string knownEmail_;

    ShellParts parts_;
};

}  // namespace velora
