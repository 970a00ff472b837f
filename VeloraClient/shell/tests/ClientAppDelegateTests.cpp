/*
 * Tests how the application delegate launches and quits, with its hooks pointed at a ShellRig and
 * at counters in the fixture. launch() builds a delegate, hands it to the process-wide
 * ui::Application and runs its launch step at once; the test then reads which hooks fired, what
 * the rig's fakes recorded and which exit codes arrived. The exit hook stores the status instead
 * of ending the process, so checks can go on after a quit. The quit tests launch first, because
 * they need the delegate and its controller in place.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeloraClient/shell/ClientAppDelegate.h"
#include "VeloraClient/shell/tests/ShellRig.h"

namespace velora {
namespace {

using State = VPNController::State;
using ::testing::ElementsAre;
using testing::FakeServiceConnection;
using testing::ShellRig;

class ClientAppDelegateTest : public ::testing::Test {
protected:
    ClientAppDelegateTest() {
        application.setExecutor(rig.executor);
        application.setExitHook([this](int status) { exits.push_back(status); });
    }
    // The shared application outlives the fixture, and its exit hook captures this. Both links
    // into the fixture are cut here, before the members are destroyed.
    ~ClientAppDelegateTest() override {
        application.setDelegate(nullptr);
        application.setExitHook(nullptr);
    }

    ClientAppDelegate& launch(std::vector<std::string> arguments) {
        // A second launch in one test destroys the previous delegate, so setDelegate must follow
        // before the application sends anything more.
        delegate = std::make_unique<ClientAppDelegate>(
            arguments, ClientAppDelegate::Hooks{
                           .vpn = [this] { return rig.vpn; },
                           .makeController = [this, arguments] { return rig.make(arguments); },
                           .startVerification = [this] { ++verifications; },
                           .claimSingleInstance = [this] { return claimed; },
                           .handleTerminationSignals = [this] { ++signalHandlers; },
                       });
        application.setDelegate(delegate.get());
        delegate->applicationDidFinishLaunching();
        return *delegate;
    }

    // Connects the rig's session directly, as a running session at quit time.
    void connect() {
        spawn(rig.executor, [this]() -> Task<void> {
            const VeloraNode node{0, "n0", "VLESS", "vless://a@n0:443"};
            co_await rig.vpn->connect(node, ConnectionMode::global);
        });
        ASSERT_TRUE(rig.runUntil([&] { return rig.vpn->state.get() == State::connected; }));
    }

    ShellRig rig;
    ui::Application& application = ui::Application::shared();
    std::unique_ptr<ClientAppDelegate> delegate;
    std::vector<int> exits;
    int verifications = 0;
    int signalHandlers = 0;
    bool claimed = true;
};

TEST_F(ClientAppDelegateTest, VerificationSwitchStartsOnlyTheVerification) {
    // Two verification switches and a notice switch together still give one verification, with no
    // controller, no notice and no signal handler.
    auto& started = launch({"VeloraClient", "--preview-notification", "--verify-modes", "--verify-service"});
    EXPECT_EQ(verifications, 1);
    EXPECT_FALSE(started.controller());
    EXPECT_TRUE(rig.bar->items().empty());
    EXPECT_TRUE(rig.notice->shown.empty());
    EXPECT_EQ(signalHandlers, 0);
    EXPECT_FALSE(started.applicationShouldHandleReopen(false));
}

TEST_F(ClientAppDelegateTest, MenuBarRunShowsThePreviewNoticeOnceAndIgnoresTheLoginItemSwitch) {
    auto& started = launch({"VeloraClient", "--launch-at-login", "--preview-notification"});
    ASSERT_TRUE(started.controller());
    EXPECT_EQ(signalHandlers, 1);
    EXPECT_EQ(verifications, 0);
    EXPECT_THAT(rig.notice->shown,
                ElementsAre(std::make_pair(std::string("当前线路连接失败，尝试切换其他线路"), false)));
    EXPECT_FALSE(started.applicationShouldTerminateAfterLastWindowClosed());
}

TEST_F(ClientAppDelegateTest, SecondInstanceHandsOverAndExits) {
    claimed = false;
    auto& started = launch({"VeloraClient"});
    EXPECT_FALSE(started.controller());
    EXPECT_THAT(exits, ElementsAre(0));
    EXPECT_TRUE(rig.bar->items().empty());
}

TEST_F(ClientAppDelegateTest, QuitWhileIdleEndsAtOnceAfterTheTimerIsDropped) {
    auto& started = launch({"VeloraClient"});
    EXPECT_TRUE(started.controller()->subscriptionRefreshArmed());
    application.terminate();
    // The test runs no executor turn between terminate() and this check: with nothing connected,
    // the exit does not wait.
    EXPECT_THAT(exits, ElementsAre(0));
    EXPECT_FALSE(started.controller()->subscriptionRefreshArmed());
    EXPECT_FALSE(started.controller()->startupProxyPending());
    EXPECT_THAT(rig.helper->connection.calls, ::testing::Contains("disconnect"));
}

TEST_F(ClientAppDelegateTest, QuitWhileConnectedWaitsForTheStopAndRepliesOnce) {
    for (bool stopFails : {false, true}) {
        SCOPED_TRACE(stopFails ? "failing stop" : "stop");
        exits.clear();
        launch({"VeloraClient"});
        connect();
        rig.helper->connection.calls.clear();
        // Holding the stop keeps the quit pending, so the test can see that no exit has happened
        // yet and send a second terminate().
        rig.helper->connection.script("stop", FakeServiceConnection::held());
        application.terminate();
        EXPECT_TRUE(exits.empty());
        EXPECT_TRUE(application.terminationPending());
        application.terminate();  // ignored while the first is pending
        rig.executor.runUntilIdle();
        ASSERT_EQ(rig.helper->connection.heldCount("stop"), 1u);
        if (stopFails) {
            // A failed stop must also let the process end with status 0; a quit that waited for a
            // successful stop would never finish here.
            rig.helper->connection.releaseFailure("stop", std::make_exception_ptr(std::runtime_error("gone")));
        } else {
            rig.helper->connection.release("stop");
        }
        ASSERT_TRUE(rig.runUntil([&] { return !exits.empty(); }));
        // Draining the executor brings out any second reply to the quit, which would show as
        // another entry in exits.
        rig.executor.runUntilIdle();
        EXPECT_THAT(exits, ElementsAre(0));
        const auto& calls = rig.helper->connection.calls;
        const auto stop = std::ranges::find(calls, "stop");
        const auto disconnect = std::ranges::find(calls, "disconnect");
        // find returns the end iterator for a call that was not made, so a stop that never reached
        // the helper fails this comparison too.
        EXPECT_LT(stop, disconnect);
        EXPECT_NE(rig.vpn->state.get(), State::connected);
    }
}

}  // namespace
}  // namespace velora
