#include "VeloraClient/shell/ProductShell.h"

#include <sys/utsname.h>

#include <fstream>

#include "VeloraClient/configuration-documents/RoutingRuleStore.h"
#include "VeloraClient/connection/NodeLatencyProbe.h"
#include "VeloraClient/connection/PrivilegedService.h"
#include "VeloraClient/connection/ProductServices.h"
#include "VeloraClient/shell/PrivilegedServiceControl.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/workspace/Workspace.h"

namespace velora::ProductShell {
namespace {

// Until the windows of the login, settings and renewal subsystems are attached, the shell runs
// with windows that show nothing.
class DetachedLoginWindow final : public LoginWindow {
public:
    void show(std::string_view, std::string_view) override {}
    void setBusy(bool) override {}
    void setMessage(std::string_view) override {}
    void close() override {}
    void clear() override {}
};

class DetachedNoticeCard final : public NoticeCard {
public:
    void show(std::string_view, bool) override {}
};

class DetachedSettingsWindow final : public SettingsWindow {
public:
    void update(const std::optional<VeloraAccount>&, const HelperServiceControl&, const VPNController&) override {}
    void setMessage(std::string_view) override {}
    void show() override {}
};

class DetachedRenewalWindow final : public RenewalWindow {
public:
    void open(std::string_view, std::string_view) override {}
    void openForSubaccount(std::string_view) override {}
    void bringToFront() override {}
    void closeAndClear() override {}
};

std::shared_ptr<HelperServiceControl> helper(MainExecutor& executor) {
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
    parts.executor = &executor;
    parts.velora = ProductServices::makeVeloraService();
    parts.domains = DomainConfigurationStore::shared();
    parts.vpn = vpn(executor);
    parts.helper = helper(executor);
    parts.credentials = std::make_shared<CredentialStore>();
    parts.defaults = &UserDefaults::standard();
    parts.login = std::make_shared<DetachedLoginWindow>();
    parts.notice = std::make_shared<DetachedNoticeCard>();
    parts.makeSettings = [](std::weak_ptr<MenuBarController>) { return std::make_shared<DetachedSettingsWindow>(); };
    parts.makeRenewal = [] { return std::make_shared<DetachedRenewalWindow>(); };
    parts.startRoutingRuleUpdates = [&executor] { RoutingRuleStore::shared(executor)->startUpdates(); };
    parts.otherStores.push_back([&executor](std::function<void()> observer) {
        auto store = RoutingRuleStore::shared(executor);
        auto subscriptions = std::make_shared<std::vector<Subscription>>();
        subscriptions->push_back(store->current().subscribe([observer](const auto&) { observer(); }));
        subscriptions->push_back(store->source().subscribe([observer](const auto&) { observer(); }));
        subscriptions->push_back(store->refreshFailed().subscribe([observer](const auto&) { observer(); }));
        subscriptions->push_back(store->isUpdating().subscribe([observer](const auto&) { observer(); }));
        return Subscription([subscriptions] { subscriptions->clear(); });
    });
    parts.measureLatency = [](std::string host, std::int64_t port) {
        return NodeLatencyProbe::measure(std::move(host), port);
    };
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
    parts.arguments = std::move(arguments);
    return parts;
}

std::string operatingSystemVersion() {
    std::string name = "Linux";
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream input(file);
        std::string line;
        bool found = false;
        while (std::getline(input, line)) {
            if (!line.starts_with("PRETTY_NAME=")) continue;
            std::string value = line.substr(12);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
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
