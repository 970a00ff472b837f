// The whole client in one process, as root: the product bundle under a temporary system root with
// the real helper daemon installed there and the stand-in core, the controller and the application
// delegate of the product, the real account service against the loopback login server. The user's
// hands are the login window's form and the status menu's items.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "VeloraClient/connection/PrivilegedService.h"
#include "VeloraClient/connection/tests/StandInSession.h"
#include "VeloraClient/connection/tests/TestApplication.h"
#include "VeloraClient/shell/ClientAppDelegate.h"
#include "VeloraClient/shell/PrivilegedServiceControl.h"
#include "VeloraClient/shell/tests/ShellRig.h"
#include "VeloraHelper/tests/HelperInstallation.h"
#include "testsupport/ChildProcess.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = VPNController::State;
using ::testing::ElementsAre;
using testing::HelperInstallation;
using testing::ShellRig;

// Everything the test process made before it became the desktop user must stay readable for it.
void handOver(const fs::path& folder) {
    ASSERT_EQ(::chown(folder.c_str(), testing::allowedUID, 0), 0);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), testing::allowedUID, 0), 0);
    }
}

class ShellEndToEnd : public ::testing::Test {
public:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "runs the helper daemon";
        installation = std::make_unique<HelperInstallation>();
        installation->addServices();
        // The product bundle, with this test program in the client's place, installs its helper
        // with its own script and signing tool; the helper then serves this program's code.
        application = std::make_unique<testing::TestApplication>(installation->root(), "VeloraClient.app");
        fs::copy_file("/proc/self/exe", application->mainExecutable(), fs::copy_options::overwrite_existing);
        const auto installed =
            testing::runProcess({"/bin/sh", application->script().string(), "--root", installation->root().string(),
                                 "install", application->path().string(), std::to_string(testing::allowedUID)},
                                {.timeout = 60s});
        ASSERT_TRUE(installed.succeeded()) << installed.err;
        installation->scriptCore(nlohmann::json::object());
        installation->startDaemon();
        ASSERT_TRUE(installation->waitUntilServing()) << installation->daemonOutput();

        handOver(rig.root.path());
        handOver(fs::path(rig.server.authorityFile()).parent_path());
        ASSERT_EQ(::setresuid(-1, testing::allowedUID, 0), 0);

        PrivilegedService::Settings settings{installation->root(), testing::allowedUID};
        settings.usesServiceSocket = [] { return true; };
        settings.replyLimit = testing::clientCallLimit;
        auto service = std::make_shared<PrivilegedService>(rig.executor, settings);
        rig.helperControl = std::make_shared<PrivilegedServiceControl>(service);

        rig.vpn = std::make_shared<VPNController>(rig.executor, service,
                                                  testing::standInSessionDependencies(installation->root()));

        app.setExecutor(rig.executor);
        app.setExitHook([this](int status) { exits.push_back(status); });
    }

    void TearDown() override {
        app.setDelegate(nullptr);
        app.setExitHook(nullptr);
        ::setresuid(-1, 0, -1);
    }

    template <class F>
    auto asRoot(F look) {
        ::setresuid(-1, 0, -1);
        auto result = look();
        ::setresuid(-1, testing::allowedUID, -1);
        return result;
    }
    bool restored() {
        return asRoot(
            [&] { return installation->proxiesOf("gnome") == plist::PlistValue(HelperInstallation::userProxies()); });
    }
    // Real time for the helper and the servers, virtual time in step with it for the controller's
    // own waits.
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!rig.executor.runUntil(done, 20ms)) rig.executor.advance(20ms);
        }
        return true;
    }
    std::int64_t port() const {
        const auto command = rig.vpn->terminalProxyCommand().value();
        return std::stoll(command.substr(command.find("127.0.0.1:") + 10));
    }

    ShellRig rig;
    std::unique_ptr<HelperInstallation> installation;
    std::unique_ptr<testing::TestApplication> application;
    ui::Application& app = ui::Application::shared();
    std::vector<int> exits;
};

TEST_F(ShellEndToEnd, SignInListsTheServersConnectsInProxyModeAndQuitRestoresTheSystemProxy) {
    ClientAppDelegate delegate({"VeloraClient"}, ClientAppDelegate::Hooks{
                                                     .vpn = [this] { return rig.vpn; },
                                                     .makeController = [this] { return rig.make(); },
                                                     .startVerification = [] {},
                                                     .claimSingleInstance = [] { return true; },
                                                     .handleTerminationSignals = [] {},
                                                 });
    app.setDelegate(&delegate);
    delegate.applicationDidFinishLaunching();
    const auto& controller = delegate.controller();
    ASSERT_TRUE(controller);

    // Start-up without a saved login: the installed helper is found ready and the login window asks.
    ASSERT_TRUE(waitFor([&] { return !rig.login->calls.empty() && !controller->restoring(); }));
    EXPECT_TRUE(controller->startupServiceReady());
    EXPECT_EQ(rig.login->calls.back(), "show |");

    rig.acceptLogins(3);
    rig.login->onLogin("alice@example.com", "secret");
    ASSERT_TRUE(waitFor([&] { return rig.vpn->state.get() == State::connected; })) << rig.vpn->message.get();
    EXPECT_THAT(rig.serverTitles(), ElementsAre("— ms    n0", "— ms    n1", "— ms    n2", "---", "测试服务器延迟"));
    EXPECT_EQ(controller->mode(), ConnectionMode(ConnectionMode::automatic));
    const std::int64_t proxyPort = port();
    EXPECT_TRUE(asRoot([&] { return installation->pointsAt("gnome", proxyPort); }));
    EXPECT_TRUE(asRoot([&] { return installation->pointsAt("kde", proxyPort); }));
    EXPECT_EQ(rig.login->calls.back(), "close");

    // Quit from the status menu: the session is stopped before the process may end.
    rig.choose("quit");
    ASSERT_TRUE(waitFor([&] { return !exits.empty(); }));
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(rig.vpn->state.get(), State::idle);
    EXPECT_TRUE(waitFor([&] { return restored(); }, testing::daemonCleanUpLimit));
    std::optional<VPNServiceConnection::Status> status;
    spawn(rig.executor, [&]() -> Task<void> { status = co_await rig.helperControl->status(); });
    ASSERT_TRUE(waitFor([&] { return status.has_value(); }));
    EXPECT_FALSE(status->first);
}

}  // namespace
}  // namespace velora
