#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeloraClient/account/CredentialStore.h"
#include "VeloraClient/account/SavedLoginQueue.h"
#include "VeloraClient/account/VeloraService.h"
#include "VeloraClient/account/WebsiteAnnouncement.h"
#include "VeloraClient/configuration-documents/DomainConfigurationStore.h"
#include "VeloraClient/connection/VPNController.h"
#include "VeloraClient/shell/HelperServiceControl.h"
#include "VeloraClient/shell/LoginWindow.h"
#include "VeloraClient/shell/NoticeCard.h"
#include "VeloraClient/shell/RenewalWindow.h"
#include "VeloraClient/shell/SettingsWindow.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/MainExecutor.h"
#include "runtime/Subscription.h"
#include "runtime/Task.h"

namespace velora {

class MenuBarController;

// Everything the menu-bar controller works with. The product passes the shared instances; tests
// pass fakes with the same interfaces.
struct ShellParts {
    MainExecutor* executor = nullptr;
    // A service of this run alone, not a shared one.
    std::shared_ptr<VeloraService> velora;
    std::shared_ptr<DomainConfigurationStore> domains;
    std::shared_ptr<VPNController> vpn;
    std::shared_ptr<HelperServiceControl> helper;
    std::shared_ptr<CredentialStore> credentials;
    // Runs the saved login's keychain calls away from the main thread; none: the shared worker pool.
    SavedLoginQueue::Worker keychainWorker;
    UserDefaults* defaults = nullptr;

    std::shared_ptr<LoginWindow> login;
    std::shared_ptr<NoticeCard> notice;
    // Builds the settings window on its first show; its buttons send the service actions to the
    // controller.
    std::function<std::shared_ptr<SettingsWindow>(std::weak_ptr<MenuBarController>)> makeSettings;

    // Builds a renewal window with a fresh non-persistent web store.
    std::function<std::shared_ptr<RenewalWindow>()> makeRenewal;

    // The client-update check with the configured address; returns at once.
    std::function<void(std::optional<std::string> preferredURL)> checkForUpdate;
    // Starts the routing-rules loop.
    std::function<void()> startRoutingRuleUpdates;
    // Hands the account's website announcement to the presenter.
    std::function<void(const WebsiteAnnouncement& announcement, std::string baseURL, std::string source)>
        receiveAnnouncement;
    // Applies the launch-at-login choice after an accepted sign-in.
    std::function<Task<void>()> applyLaunchAtLogin;
    // Observes the will-change events of the stores the controller does not own (routing rules,
    // website announcements).
    std::vector<std::function<Subscription(std::function<void()>)>> otherStores;
    // A TCP connect time to a node in milliseconds, none on failure or after 3 s.
    std::function<Task<std::optional<std::int64_t>>(std::string host, std::int64_t port)> measureLatency;
    // Copies a text to the general pasteboard, replacing what was there.
    std::function<void(std::string_view text)> copyText;
    // Opens an address in the user's browser.
    std::function<bool(std::string_view url)> openURL;

    std::function<void(std::string_view event, DiagnosticLog::Fields fields)> record;
    std::string operatingSystemVersion;
    std::vector<std::string> arguments;
};

}  // namespace velora
