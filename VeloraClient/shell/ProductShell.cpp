/*
 * Assembles the collaborators of MenuBarController into one ShellParts value. Shared stores and
 * services are wrapped in small callbacks, so the controller can use them without knowing where
 * they come from. The settings and renewal windows are given as factories and built when these are
 * called. The code also composes the operating system description from the os-release file and the
 * kernel release.
 */
#include "VeloraClient/shell/ProductShell.h"

#include <sys/utsname.h>

#include <fstream>

#include "VeloraClient/configuration-documents/RoutingRuleStore.h"
#include "VeloraClient/connection/NodeLatencyProbe.h"
#include "VeloraClient/connection/PrivilegedService.h"
#include "VeloraClient/connection/ProductServices.h"
#include "VeloraClient/notices/ClientBulletinController.h"
#include "VeloraClient/notices/WebsiteAnnouncementController.h"
#include "VeloraClient/notices/WebsiteAnnouncementStore.h"
#include "VeloraClient/shell/FailureNoticeCard.h"
#include "VeloraClient/shell/LoginPanelWindow.h"
#include "VeloraClient/shell/MenuBarController.h"
#include "VeloraClient/shell/PrivilegedServiceControl.h"
#include "VeloraClient/shell/RenewalPanelWindow.h"
#include "VeloraClient/shell/SettingsPanelWindow.h"
#include "VeloraClient/windows/LaunchAtLoginStore.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/workspace/Workspace.h"

namespace velora::ProductShell {
namespace {

// The settings window's buttons run the controller's service actions while it exists.
SettingsPanelWindow::Actions serviceActions(const std::weak_ptr<MenuBarController>& controller) {
    // Turns a member function into a button action. The weak pointer is locked at each click, so
    // the window does not keep the controller alive and a click after its end does nothing.
    auto action = [controller](void (MenuBarController::*method)()) {
        return [controller, method] {
            if (auto self = controller.lock()) (*self.*method)();
        };
    };
    // Matched by position with the members of Actions: install, check, uninstall. All three have
    // the same type, so a wrong order would still compile.
    return {action(&MenuBarController::installService), action(&MenuBarController::checkService),
            action(&MenuBarController::uninstallService)};
}

SettingsPanel::Environment settingsEnvironment() {
    SettingsPanel::Environment environment{};
    // Reads the store at each call, so the answer follows the announcement saved at that time.
    environment.announcementSource = []() -> std::optional<std::string> {
        const auto& saved = WebsiteAnnouncementStore::shared().current().get();
        if (!saved) return std::nullopt;
        return saved->source();
    };
    environment.showLatestAnnouncement = [] { WebsiteAnnouncementController::shared().showLatest(); };
    return environment;
}

std::shared_ptr<HelperServiceControl> helper(MainExecutor& executor) {
    // Built by the first call and never destroyed. Later calls return the same object and leave
    // their executor argument unused.
    static auto* const shared = new std::shared_ptr<HelperServiceControl>(
        std::make_shared<PrivilegedServiceControl>(PrivilegedService::shared(executor)));
    return *shared;
}

}  // namespace

std::shared_ptr<VPNController> vpn(MainExecutor& executor) {
    return VPNController::shared(executor);
}

ShellParts parts(MainExecutor& executor, std::vector<std::string> arguments) {
    ShellParts parts;
    // Kept as a pointer here and captured by reference in callbacks below, so the executor must
    // outlive these parts and their copies.
    parts.executor = &executor;
    parts.velora = ProductServices::makeVeloraService();
    parts.domains = DomainConfigurationStore::shared();
    parts.vpn = vpn(executor);
    parts.helper = helper(executor);
    parts.credentials = std::make_shared<CredentialStore>();
    parts.defaults = &UserDefaults::standard();
    parts.login = LoginPanelWindow::make();
    parts.notice = std::make_shared<FailureNoticeCard>();
    // The controller arrives as an argument because the parts are put together without one.
    parts.makeSettings = [](std::weak_ptr<MenuBarController> controller) {
        return SettingsPanelWindow::make(serviceActions(controller), settingsEnvironment());
    };
    parts.makeRenewal = [] { return RenewalPanelWindow::make(); };
    // The bulletin controller is made once, together with the parts, and repeated checks go
    // through the same one.
    parts.checkForUpdate = [bulletins = ClientBulletinController::make()](std::optional<std::string> preferredURL) {
        bulletins->check(std::move(preferredURL));
    };
    parts.receiveAnnouncement = [](const WebsiteAnnouncement& announcement, std::string baseURL, std::string source) {
        WebsiteAnnouncementController::shared().receive(announcement, std::move(baseURL), std::move(source));
    };
    parts.applyLaunchAtLogin = [] { return LaunchAtLoginStore::shared()->applyAfterSuccessfulLogin(); };
    parts.startRoutingRuleUpdates = [&executor] { RoutingRuleStore::shared(executor)->startUpdates(); };
    // Folds four values of the store into one subscription. The observer learns only that
    // something changed and has to read the new state itself; clearing the vector drops all four
    // together.
    parts.otherStores.push_back([&executor](std::function<void()> observer) {
        auto store = RoutingRuleStore::shared(executor);
        auto subscriptions = std::make_shared<std::vector<Subscription>>();
        subscriptions->push_back(store->current().subscribe([observer](const auto&) { observer(); }));
        subscriptions->push_back(store->source().subscribe([observer](const auto&) { observer(); }));
        subscriptions->push_back(store->refreshFailed().subscribe([observer](const auto&) { observer(); }));
        subscriptions->push_back(store->isUpdating().subscribe([observer](const auto&) { observer(); }));
        return Subscription([subscriptions] { subscriptions->clear(); });
    });
    // Touching the store loads its cache now, before the first sign-in can deliver an announcement.
    parts.otherStores.push_back([](std::function<void()> observer) {
        return WebsiteAnnouncementStore::shared().current().subscribe([observer](const auto&) { observer(); });
    });
    parts.measureLatency = [](std::string host, std::int64_t port) {
        return NodeLatencyProbe::measure(std::move(host), port);
    };
    // The old contents are cleared first, so no other representation of them remains beside the
    // new text.
    parts.copyText = [](std::string_view text) {
        auto& pasteboard = pasteboard::Pasteboard::general();
        pasteboard.clearContents();
        pasteboard.setString(std::string(text));
    };
    parts.openURL = [](std::string_view url) { return workspace::Workspace::shared().openURL(url); };
    parts.record = [](std::string_view event, DiagnosticLog::Fields fields) {
        DiagnosticLog::shared().record(event, std::move(fields));
    };
    parts.operatingSystemVersion = operatingSystemVersion();
    // runStartup later searches these for --open-renewal.
    parts.arguments = std::move(arguments);
    return parts;
}

// Gives text such as "Example 12; Linux 6.1.0". The name falls back to "Linux" when neither file
// supplies one, and the kernel part is left out when uname fails.
std::string operatingSystemVersion() {
    std::string name = "Linux";
    // The second file is read only when the first has no PRETTY_NAME line. A file that cannot be
    // opened yields no lines and counts the same way.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream input(file);
        std::string line;
        bool found = false;
        while (std::getline(input, line)) {
            if (!line.starts_with("PRETTY_NAME=")) continue;
            // 12 is the length of "PRETTY_NAME=", so PRETTY_NAME="Example 12" leaves "Example 12"
            // with its quotes, which the next step removes.
            std::string value = line.substr(12);
            // The size test keeps a single quote character from counting as both the opening and
            // the closing one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            // An empty value keeps the default name but still ends the search, so the second file
            // is not tried. Longer names are cut to 128 bytes.
            if (!value.empty()) name = value.substr(0, 128);
            found = true;
            break;
        }
        if (found) break;
    }
    struct utsname system {};
    if (::uname(&system) == 0) return name + "; Linux " + system.release;
    return name;
}

}  // namespace velora::ProductShell
