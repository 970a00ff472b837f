/*
 * Puts a launch-at-login control into a headless window over a fake backend and compares its
 * widgets and the recorded requests with the store's state. A test may set the backend's status,
 * builds store and control through the fixture, and feeds later states in with the store's
 * refresh. Before the widgets are checked the executor has to be drained, as the control updates
 * in a posted task.
 */
#include "VeloraClient/windows/LaunchAtLoginControl.h"

#include <gtest/gtest.h>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "VeloraClient/windows/LaunchAtLoginError.h"
#include "VeloraClient/windows/tests/WindowsTestSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/UiDriver.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using State = LaunchAtLoginState;
using ui::ControlState;

struct ControlFixture {
    ui::testing::HeadlessApplication app;
    testing::TempRoot root;
    UserDefaults defaults{root.path() / "defaults.plist"};
    std::shared_ptr<testing::FakeLaunchAtLoginBackend> backend = std::make_shared<testing::FakeLaunchAtLoginBackend>();
    std::shared_ptr<LaunchAtLoginStore> store;
    std::shared_ptr<ui::Window> window = ui::Window::make({300, 200}, {});

    // Called after the test has set the backend's status, because the store already reads it while
    // being made. Rereading on activation is off, so fronting the window cannot disturb the state.
    std::shared_ptr<LaunchAtLoginControl> make(bool compact) {
        store = LaunchAtLoginStore::make({.backend = backend, .defaults = &defaults, .observeActivation = false});
        auto control = LaunchAtLoginControl::make(compact, store);
        window->contentView().addSubview(control->view());
        // Laid out over the whole window, where clicks reach it.
        window->setLayout([view = control->view()](ui::Size size) {
            view->setFrame({{}, size});
            view->layoutSubtreeIfNeeded();
        });
        window->makeKeyAndOrderFront();
        return control;
    }
    // A store change reaches the control in the task it posts.
    void settle() { app.executor().runUntilIdle(); }
};

TEST(LaunchAtLoginControl, FullFormFollowsTheStore) {
    struct Case {
        State state;
        bool changing;
        ControlState checkbox;
        bool enabled;
        std::string detail;
        bool buttonShown;
    };
    const std::string busy = L10n::text("正在设置开机自启…");
    const std::string readFailed = LaunchAtLoginError(LaunchAtLoginError::readFailed).text();
    for (const Case& c : std::initializer_list<Case>{
             {State::disabled, false, ControlState::off, true, "", false},
             {State::enabled, false, ControlState::on, true, "", false},
             {State::requiresApproval, false, ControlState::mixed, true, LaunchAtLoginStore::approvalMessage(), true},
             {State::unavailable, false, ControlState::off, false, readFailed, false},
             {State::requiresApproval, true, ControlState::mixed, false, busy, true},
         }) {
        ControlFixture f;
        f.backend->status = c.state;
        f.backend->stateAfterChange = c.state;
        auto control = f.make(false);
        // The last row has to be caught halfway: holdChanges keeps setEnabled from finishing, so
        // the checks see a mixed but disabled checkbox, and the busy text in place of the approval
        // message.
        if (c.changing) {
            f.backend->holdChanges = true;
            spawn(f.app.executor(), [store = f.store]() -> Task<void> { co_await store->setEnabled(false); });
        }
        f.settle();
        EXPECT_EQ(control->checkbox().state(), c.checkbox) << name(c.state);
        EXPECT_EQ(control->checkbox().enabled(), c.enabled) << name(c.state);
        EXPECT_EQ(control->detail().text(), c.detail);
        EXPECT_EQ(control->detail().hidden(), c.detail.empty());
        EXPECT_EQ(control->settingsButton().hidden(), !c.buttonShown);
        // Tied to the running change alone: in the disabled state the button is hidden yet still
        // enabled.
        EXPECT_EQ(control->settingsButton().enabled(), !c.changing);
        EXPECT_EQ(control->checkbox().toolTip(),
                  c.detail.empty() ? L10n::text("登录桌面后自动启动客户端。") : c.detail);
        // Lets the held change of the last row finish before its fixture is destroyed.
        f.backend->release();
        f.settle();
    }
}

// The request is the opposite of the store's state, with requiresApproval counted as on: a click
// there asks for false, whatever the mixed checkbox turns into. An unavailable state sends
// nothing, even with the checkbox forced enabled.
TEST(LaunchAtLoginControl, FullFormClickFollowsTheStoresStateNotTheCheckbox) {
    struct Case {
        State state;
        std::vector<bool> requests;
    };
    for (const Case& c : std::initializer_list<Case>{{State::disabled, {true}},
                                                     {State::enabled, {false}},
                                                     {State::requiresApproval, {false}},
                                                     {State::unavailable, {}}}) {
        ControlFixture f;
        f.backend->status = c.state;
        f.backend->stateAfterChange = c.state;
        auto control = f.make(false);
        control->checkbox().setEnabled(true);  // a click that reaches it anyway
        ui::testing::click(control->checkbox());
        f.settle();
        EXPECT_EQ(f.backend->requests, c.requests) << name(c.state);
    }
    ControlFixture f;
    f.backend->status = State::requiresApproval;
    auto control = f.make(false);
    ui::testing::click(control->settingsButton());
    EXPECT_EQ(f.backend->settingsOpened, 1);
}

// The compact checkbox shows the login choice, not the system state. With nothing stored the
// choice is on, so the box is on and usable although the state is unavailable, and a click writes
// the pending key without asking the backend.
TEST(LaunchAtLoginControl, CompactFormEditsTheChoiceAndReportsEachNewText) {
    ControlFixture f;
    f.backend->status = State::unavailable;
    auto control = f.make(true);
    // Recorded during creation, before the owner listened: not handed over later.
    std::vector<std::string> reported;
    control->onMessage = [&](const std::string& text) { reported.push_back(text); };
    EXPECT_EQ(control->checkbox().state(), ControlState::on);
    EXPECT_TRUE(control->checkbox().enabled());
    EXPECT_FALSE(control->checkbox().allowsMixedState());

    f.store->refresh();
    f.settle();
    EXPECT_TRUE(reported.empty()) << "the same text again";

    f.backend->status = State::disabled;
    f.store->refresh();
    f.settle();
    EXPECT_EQ(reported, std::vector<std::string>{""});

    ui::testing::click(control->checkbox());
    f.settle();
    EXPECT_EQ(control->checkbox().state(), ControlState::off);
    EXPECT_EQ(f.defaults.boolean(LaunchAtLoginStore::pendingLoginSelectionKey), false);
    EXPECT_TRUE(f.backend->requests.empty());

    f.backend->status = State::unavailable;
    f.store->refresh();
    f.settle();
    EXPECT_EQ(reported.back(), LaunchAtLoginError(LaunchAtLoginError::readFailed).text());
    // One empty text and one failure: the click in between changed the choice but not the message,
    // so it reported nothing.
    EXPECT_EQ(reported.size(), 2u);
}

TEST(LaunchAtLoginControl, UpdateRunsAfterTheStoreChangedNotInsideTheAnnouncement) {
    ControlFixture f;
    auto control = f.make(false);
    f.backend->status = State::enabled;
    f.store->refresh();
    // refresh has already stored the new state, but the control still shows the old one.
    // Subscribers are called before a value is stored, so an update made inside that call would
    // read the outdated state.
    EXPECT_EQ(control->checkbox().state(), ControlState::off);
    f.settle();
    EXPECT_EQ(control->checkbox().state(), ControlState::on);
}

}  // namespace
}  // namespace velora
