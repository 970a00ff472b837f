// The client program for the memory figure of a connected session: the product's entry, shell
// parts and status item, with stand-ins for what a bench machine cannot give it (the installed
// helper and the checks of a running core, the Secret Service) and for the windows, which must not
// show. The saved login it finds holds an account and <nodes> servers, so the start-up restores
// them without the network; a choice in the tray host's menu then connects.
//   shell_client_host <keychain folder> <nodes>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "VeloraClient/shell/ClientAppDelegate.h"
#include "VeloraClient/shell/ProductShell.h"
#include "VeloraClient/shell/tests/ShellRig.h"
#include "platform/desktop/BusDesktop.h"
#include "platform/statusitem/SniStatusBar.h"
#include "platform/ui/Application.h"
#include "runtime/GLibExecutor.h"

using namespace velora;

namespace {

std::shared_ptr<CredentialStore> savedLogin(const std::filesystem::path& folder, int nodes) {
    auto store = std::make_shared<CredentialStore>(std::string(CredentialStore::defaultService),
                                                   std::make_shared<velora::testing::FileKeychain>(folder));
    SavedCredentials saved{"alice@example.com", "secret", toBytes(R"({"status":1,"level":2,"name":"alice"})"),
                           std::vector<std::string>{}};
    const std::string lines = velora::testing::ShellRig::nodeLines(nodes);
    for (std::size_t start = 0; start < lines.size();) {
        const auto end = lines.find('\n', start);
        saved.cachedNodeURIs->push_back(lines.substr(start, end - start));
        start = end + 1;
    }
    store->save(saved);
    return store;
}

// A session whose core needs no checking: the scripted helper reports it running.
std::shared_ptr<VPNController> session(MainExecutor& executor, std::shared_ptr<HelperServiceControl> helper) {
    VPNController::Dependencies dependencies;
    dependencies.buildDocument = [](const VeloraNode& node, bool, std::int64_t, const std::string&, bool, bool) {
        return toBytes(node.name);
    };
    dependencies.coreURL = [] { return std::filesystem::path("/core"); };
    dependencies.uniform = [](std::int64_t low, std::int64_t) { return low; };
    dependencies.makeToken = [] { return std::string("token"); };
    dependencies.waitUntilRoutesActive = []() -> Task<bool> { co_return true; };
    dependencies.waitUntilProxyActive = [](std::int64_t) -> Task<bool> { co_return true; };
    dependencies.isProxyActive = [](std::int64_t) { return true; };
    dependencies.areRoutesActive = []() -> Task<bool> { co_return true; };
    dependencies.record = [](std::string_view, DiagnosticLog::Fields) {};
    return std::make_shared<VPNController>(executor, std::move(helper), std::move(dependencies));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ::setenv("GDK_GL", "disable", 0);
    std::vector<std::string> arguments{argv[0]};
    static GLibExecutor executor;
    auto& application = ui::Application::shared();
    application.setExecutor(executor);
    statusitem::StatusBar::replaceSystem(statusitem::makeSniStatusBar());
    desktop::useDesktopBuses(executor);

    auto credentials = savedLogin(argv[1], std::atoi(argv[2]));
    auto helper = std::make_shared<velora::testing::FakeHelperControl>();
    auto vpn = session(executor, helper);
    static ClientAppDelegate delegate(
        arguments,
        ClientAppDelegate::Hooks{
            .vpn = [vpn] { return vpn; },
            .makeController =
                [=] {
                    ShellParts parts = ProductShell::parts(executor, arguments);
                    parts.helper = helper;
                    parts.vpn = vpn;
                    parts.credentials = credentials;
                    parts.login = std::make_shared<velora::testing::RecordingLoginWindow>();
                    parts.notice = std::make_shared<velora::testing::RecordingNotice>();
                    parts.makeSettings = [](std::weak_ptr<MenuBarController>) {
                        return std::make_shared<velora::testing::RecordingSettings>();
                    };
                    parts.makeRenewal = [] { return std::make_shared<velora::testing::RecordingRenewal>(); };
                    return MenuBarController::make(std::move(parts));
                },
            .startVerification = [] {},
            .claimSingleInstance =
                [] { return ui::Application::shared().claimSingleInstance(ClientAppDelegate::singleInstanceName); },
            .handleTerminationSignals = [] { ui::Application::shared().handleTerminationSignals(); },
        });
    application.setDelegate(&delegate);
    executor.post([] { ui::Application::shared().delegate()->applicationDidFinishLaunching(); });
    executor.run();
    return 0;
}
