/*
 * Checks the store's rules against a fake backend, temporary defaults and recorded events. Two
 * stored Booleans steer them: one says launch at login has been configured, the other holds a
 * choice made in the login window until a login applies it. A test prepares backend and defaults,
 * makes the store, awaits a change or login, then compares state, message, keys, requests and
 * events. Tests that look into a running change hold it in the backend, spawn it instead of
 * awaiting it, and release it at the end.
 */
#include "VeloraClient/windows/LaunchAtLoginStore.h"

#include <gtest/gtest.h>

#include "VeloraClient/windows/LaunchAtLoginError.h"
#include "VeloraClient/windows/tests/WindowsTestSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/testing/UiDriver.h"
#include "testsupport/AwaitTask.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using State = LaunchAtLoginState;
constexpr std::string_view configured = LaunchAtLoginStore::preferenceConfiguredKey;
constexpr std::string_view pending = LaunchAtLoginStore::pendingLoginSelectionKey;

std::string text(LaunchAtLoginError::Case value) {
    return LaunchAtLoginError(value).text();
}

struct StoreFixture {
    ui::testing::HeadlessApplication app;
    testing::TempRoot root;
    UserDefaults defaults{root.path() / "defaults.plist"};
    std::shared_ptr<testing::FakeLaunchAtLoginBackend> backend = std::make_shared<testing::FakeLaunchAtLoginBackend>();
    testing::RecordedEvents recorded;
    std::shared_ptr<LaunchAtLoginStore> store;

    // Separate from construction because making the store already reads the backend and the keys,
    // so a test can prepare both first.
    void make(bool observeActivation = false) {
        store = LaunchAtLoginStore::make({.backend = backend,
                                          .defaults = &defaults,
                                          .observeActivation = observeActivation,
                                          .record = recorded.recorder()});
    }
    void run(Task<void> task) { testing::awaitTask(app.executor(), std::move(task)); }
    // nullopt means no Boolean is stored, which the checks keep apart from a stored false: an
    // absent choice falls back, a false one is obeyed.
    std::optional<bool> key(std::string_view name) const { return defaults.boolean(name); }
};

// With neither key stored the choice defaults to on, so the first login asks for true and then
// records configured. That key is what stops later logins from switching it on again after the
// user turned it off.
TEST(LaunchAtLoginStore, FirstLoginSwitchesOnOnceByDefault) {
    StoreFixture f;
    f.make();
    EXPECT_TRUE(f.store->loginSelection().get());
    f.run(f.store->applyAfterSuccessfulLogin());
    EXPECT_EQ(f.backend->requests, std::vector<bool>{true});
    EXPECT_EQ(f.store->state().get(), State::enabled);
    EXPECT_EQ(f.key(configured), true);
    EXPECT_EQ(f.recorded.names(), std::vector<std::string>{"loginItem.changed"});
    EXPECT_EQ(f.recorded.events[0].second, (DiagnosticLog::Fields{{"requested", "true"}, {"state", "enabled"}}));

    // The user switched it off later: later logins change nothing.
    f.backend->status = State::disabled;
    f.run(f.store->applyAfterSuccessfulLogin());
    EXPECT_EQ(f.backend->requests.size(), 1u);
}

TEST(LaunchAtLoginStore, DefaultRulesByStateAfterTheLogin) {
    struct Case {
        State before;
        std::optional<State> after;
        std::optional<bool> configuredAfter;
        std::size_t changes;
    };
    // configured is written once the state after the login is enabled or requiresApproval; a state
    // already there needs no request. A request that leaves it disabled, or an unavailable state,
    // leaves the key absent, so the default can still apply at a later login.
    for (const Case& c : std::initializer_list<Case>{
             {State::disabled, State::requiresApproval, true, 1},
             {State::disabled, State::disabled, std::nullopt, 1},
             {State::enabled, std::nullopt, true, 0},
             {State::requiresApproval, std::nullopt, true, 0},
             {State::unavailable, std::nullopt, std::nullopt, 0},
         }) {
        StoreFixture f;
        f.backend->status = c.before;
        f.backend->stateAfterChange = c.after;
        f.make();
        f.run(f.store->applyAfterSuccessfulLogin());
        EXPECT_EQ(f.key(configured), c.configuredAfter) << name(c.before);
        EXPECT_EQ(f.backend->requests.size(), c.changes) << name(c.before);
        EXPECT_EQ(f.key(pending), std::nullopt);
    }
}

TEST(LaunchAtLoginStore, PendingChoiceFromTheLoginWindow) {
    {
        // Unchecked before the first login while disabled: already met, nothing switched.
        StoreFixture f;
        f.make();
        f.store->setLoginSelection(false);
        EXPECT_EQ(f.key(pending), false);
        EXPECT_FALSE(f.store->loginSelection().get());
        // The wanted false equals the current disabled state, so the choice counts as applied:
        // configured is set and pending removed without a request.
        f.run(f.store->applyAfterSuccessfulLogin());
        EXPECT_TRUE(f.backend->requests.empty());
        EXPECT_EQ(f.key(configured), true);
        EXPECT_EQ(f.key(pending), std::nullopt);
        EXPECT_FALSE(f.store->loginSelection().get());
    }
    {
        // Checked from a read-only volume: the switch fails and the choice waits for the next login.
        StoreFixture f;
        f.make();
        f.store->setLoginSelection(true);
        f.backend->changeError = std::make_exception_ptr(LaunchAtLoginError(LaunchAtLoginError::installFirst));
        f.run(f.store->applyAfterSuccessfulLogin());
        // A failed attempt leaves two events, the error first and then the closing one with the
        // resulting state.
        EXPECT_EQ(f.recorded.names(), (std::vector<std::string>{"loginItem.changeFailed", "loginItem.changed"}));
        EXPECT_EQ(f.recorded.events[0].second,
                  (DiagnosticLog::Fields{{"requested", "true"}, {"error", "VeloraClient.LaunchAtLoginError:0"}}));
        EXPECT_EQ(f.store->message().get(), text(LaunchAtLoginError::installFirst));
        EXPECT_EQ(f.key(pending), true);
        EXPECT_EQ(f.key(configured), std::nullopt);
        // The flag has to fall after an exception too, or the store would refuse further changes.
        EXPECT_FALSE(f.store->isChanging().get());
    }
    {
        // A pending value that is not a Boolean counts as absent.
        StoreFixture f;
        // Read as true, this 1 would select launch at login and cause a request; ignored, it
        // leaves the configured, disabled system state to decide.
        f.defaults.set(pending, 1);
        f.defaults.set(configured, true);
        f.make();
        EXPECT_FALSE(f.store->loginSelection().get());
        f.run(f.store->applyAfterSuccessfulLogin());
        EXPECT_TRUE(f.backend->requests.empty());
    }
    {
        // The pending value wins over the system state.
        StoreFixture f;
        f.backend->status = State::enabled;
        f.defaults.set(configured, true);
        f.defaults.set(pending, false);
        f.make();
        EXPECT_FALSE(f.store->loginSelection().get());
    }
}

TEST(LaunchAtLoginStore, MessagesAfterChangesAndReads) {
    struct Case {
        State read;
        std::exception_ptr readError;
        std::optional<State> after;
        std::exception_ptr changeError;
        bool request;
        std::string message;
        std::string loggedState;
    };
    auto ours = [](LaunchAtLoginError::Case value) { return std::make_exception_ptr(LaunchAtLoginError(value)); };
    auto foreign = std::make_exception_ptr(std::runtime_error("registration refused"));
    // Ending without an exception is no success by itself: asking for false and still reading
    // enabled, as in the first row, gives updateFailed. A foreign exception gives the same text,
    // unless the state read back is requiresApproval, which brings the approval message. A
    // LaunchAtLoginError such as missingLauncher keeps its own text.
    for (const Case& c : std::initializer_list<Case>{
             {State::enabled, nullptr, State::enabled, nullptr, false, text(LaunchAtLoginError::updateFailed),
              "enabled"},
             {State::disabled, nullptr, std::nullopt, foreign, true, text(LaunchAtLoginError::updateFailed),
              "disabled"},
             {State::requiresApproval, nullptr, std::nullopt, foreign, true, LaunchAtLoginStore::approvalMessage(),
              "requiresApproval"},
             {State::disabled, nullptr, std::nullopt, ours(LaunchAtLoginError::missingLauncher), true,
              text(LaunchAtLoginError::missingLauncher), "disabled"},
             {State::unavailable, nullptr, State::unavailable, nullptr, true, text(LaunchAtLoginError::updateFailed),
              "unavailable"},
         }) {
        StoreFixture f;
        f.backend->status = c.read;
        f.backend->readError = c.readError;
        f.backend->stateAfterChange = c.after;
        f.backend->changeError = c.changeError;
        f.make();
        f.run(f.store->setEnabled(c.request));
        EXPECT_EQ(f.store->message().get(), c.message) << c.loggedState;
        // The closing event carries the state read back, so a failed request for true still logs
        // disabled.
        EXPECT_EQ(f.recorded.events.back().second.at("state"), c.loggedState);
        auto names = f.recorded.names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "loginItem.changed"), 1);
        // The settings switch writes the keys before it tries, so they hold after a failure.
        EXPECT_EQ(f.key(configured), true);
        EXPECT_EQ(f.key(pending), std::nullopt);
    }
}

TEST(LaunchAtLoginStore, ReadingSetsStateAndMessage) {
    struct Case {
        State read;
        std::exception_ptr error;
        State state;
        std::string message;
    };
    // A read that throws yields unavailable whatever status the fake holds. The message is the
    // error's own text for a LaunchAtLoginError; the foreign exception gives readFailed, as a
    // plain unavailable status does.
    for (const Case& c : std::initializer_list<Case>{
             {State::enabled, nullptr, State::enabled, ""},
             {State::requiresApproval, nullptr, State::requiresApproval, LaunchAtLoginStore::approvalMessage()},
             {State::unavailable, nullptr, State::unavailable, text(LaunchAtLoginError::readFailed)},
             {State::enabled, std::make_exception_ptr(LaunchAtLoginError(LaunchAtLoginError::installFirst)),
              State::unavailable, text(LaunchAtLoginError::installFirst)},
             {State::enabled, std::make_exception_ptr(std::runtime_error("odd")), State::unavailable,
              text(LaunchAtLoginError::readFailed)},
         }) {
        StoreFixture f;
        f.backend->status = c.read;
        f.backend->readError = c.error;
        f.make();
        EXPECT_EQ(f.store->state().get(), c.state);
        EXPECT_EQ(f.store->message().get(), c.message);
        // Not configured yet: the login window offers launch at login.
        EXPECT_TRUE(f.store->loginSelection().get());
        // Once configured, the selection follows the state: enabled and requiresApproval count as
        // on, so a switch still waiting for approval is not shown as off.
        f.defaults.set(configured, true);
        f.store->refresh();
        EXPECT_EQ(f.store->loginSelection().get(), c.state == State::enabled || c.state == State::requiresApproval);
    }
}

// While the backend holds a change, refresh, a new choice, a second change and a login are
// dropped, not queued: the two awaited calls return although the first is still held. Opening the
// settings still works.
TEST(LaunchAtLoginStore, NothingButOpeningSettingsWhileAChangeRuns) {
    StoreFixture f;
    f.make();
    f.backend->holdChanges = true;
    f.defaults.set(pending, true);
    spawn(f.app.executor(), [store = f.store]() -> Task<void> { co_await store->setEnabled(true); });
    f.app.executor().runUntilIdle();
    ASSERT_TRUE(f.store->isChanging().get());
    // setEnabled drops the pending choice as it starts, before the backend has answered.
    EXPECT_EQ(f.key(pending), std::nullopt);
    int reads = f.backend->reads;

    // A status that would show if one of the calls below read it: the state stays disabled and the
    // read count does not move.
    f.backend->status = State::unavailable;
    f.store->refresh();
    f.store->setLoginSelection(false);
    f.run(f.store->setEnabled(false));
    f.run(f.store->applyAfterSuccessfulLogin());
    f.store->openSystemSettings();
    EXPECT_EQ(f.backend->reads, reads);
    EXPECT_EQ(f.backend->requests, std::vector<bool>{true});
    EXPECT_EQ(f.key(pending), std::nullopt);
    EXPECT_EQ(f.store->state().get(), State::disabled);
    EXPECT_EQ(f.store->message().get(), "");
    EXPECT_EQ(f.backend->settingsOpened, 1);

    f.backend->release();
    f.app.executor().runUntilIdle();
    EXPECT_FALSE(f.store->isChanging().get());
}

TEST(LaunchAtLoginStore, ActivationRereadsInAPostedTaskButNotDuringAChange) {
    StoreFixture f;
    f.make(true);
    int reads = f.backend->reads;
    ui::Application::shared().setActive(true);
    EXPECT_EQ(f.backend->reads, reads) << "not inside the notification";
    f.app.executor().runUntilIdle();
    EXPECT_EQ(f.backend->reads, reads + 1);

    f.backend->holdChanges = true;
    spawn(f.app.executor(), [store = f.store]() -> Task<void> { co_await store->setEnabled(true); });
    f.app.executor().runUntilIdle();
    // Goes inactive first so that the next call is a new activation; with the change still held,
    // its reread is skipped and the count stays put.
    ui::Application::shared().setActive(false);
    ui::Application::shared().setActive(true);
    f.app.executor().runUntilIdle();
    EXPECT_EQ(f.backend->reads, reads + 1);
    f.backend->release();
    f.app.executor().runUntilIdle();
    ui::Application::shared().setActive(false);
}

// A callback that reads the store gets the old value. setEnabled(true) first announces isChanging
// going from false to true, while false is still read, and last its return to false, while true is
// still read. Subscribers needing the new value have to read it later, for instance in a posted
// task.
TEST(LaunchAtLoginStore, ObserversHearOfEveryChangeBeforeTheValueIsStored) {
    StoreFixture f;
    f.make();
    std::vector<bool> changingSeen;
    Subscription subscription =
        f.store->subscribeWillChange([&] { changingSeen.push_back(f.store->isChanging().get()); });
    f.run(f.store->setEnabled(true));
    ASSERT_FALSE(changingSeen.empty());
    EXPECT_FALSE(changingSeen.front()) << "announced before isChanging became true";
    EXPECT_TRUE(changingSeen.back()) << "announced before isChanging became false again";
}

}  // namespace
}  // namespace velora
