/*
 * Runs the shared Application against a headless backend and checks its launch order, its routing
 * of shortcuts to the main menu, and the main-thread assertion. Each test makes a
 * HeadlessApplication before touching Application::shared(). A recording delegate or menu target
 * collects the calls as strings, which the test then compares. The main menu belongs to the shared
 * object, so the shortcut test removes it again before it ends.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/statusitem/Menu.h"
#include "platform/ui/Application.h"
#include "platform/ui/MainThread.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/UiDriver.h"

namespace velora::ui {
namespace {

struct RecordingAppDelegate final : ApplicationDelegate {
    std::vector<std::string> calls;
    void applicationDidFinishLaunching() override { calls.push_back("launched"); }
    bool applicationShouldTerminateAfterLastWindowClosed() override { return false; }
    bool applicationShouldHandleReopen(bool) override { return true; }
    TerminateReply applicationShouldTerminate() override { return TerminateReply::now; }
    void applicationWillTerminate() override { calls.push_back("willTerminate"); }
};

TEST(ApplicationRun, PostsDidFinishLaunchingAndRunsWhatIsDue) {
    testing::HeadlessApplication headless;
    RecordingAppDelegate delegate;
    Application::shared().setDelegate(&delegate);
    bool earlier = false;
    // Runs inside run() below. Since earlier starts out false, the check fails both when this work
    // never runs and when it runs after the launch callback has logged its entry.
    headless.executor().post([&] { earlier = delegate.calls.empty(); });

    Application::shared().run();

    EXPECT_TRUE(earlier) << "launching comes after the work already posted";
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"launched"});
}

struct Recorder final : statusitem::MenuTarget {
    std::vector<std::string> actions;
    void perform(std::string_view action, statusitem::MenuItem&) override { actions.emplace_back(action); }
};

TEST(ApplicationShortcuts, MainMenuKeyEquivalentsReachTheirTargets) {
    testing::HeadlessApplication headless;
    auto target = std::make_shared<Recorder>();
    auto menu = statusitem::Menu::make();
    auto settings = statusitem::MenuItem::make("Settings", "showSettings", ",");
    settings->setTarget(target);
    auto edit = statusitem::Menu::make("Edit");
    auto editItem = statusitem::MenuItem::make("Edit");
    editItem->setSubmenu(edit);
    edit->add(statusitem::MenuItem::make("Copy", "copy:", "c"));  // no target: the text widget's own
    auto off = statusitem::MenuItem::make("Off", "disabledAction", "d");
    off->setTarget(target);
    off->setEnabled(false);
    auto hidden = statusitem::MenuItem::make("Hidden", "hiddenAction", "h");
    hidden->setTarget(target);
    hidden->setHidden(true);
    auto quit = statusitem::MenuItem::make("Quit", "quit", "q");
    quit->setTarget(target);
    edit->add(quit);
    for (auto item : {settings, editItem, off, hidden}) menu->add(item);
    auto window = Window::make({200, 100}, {});

    struct Case {
        // The key pressed, whether the press must be reported as handled, and the exact actions
        // the target must receive.
        std::string key;
        bool taken;
        std::vector<std::string> actions;
    } cases[] = {
        {",", true, {"showSettings"}},
        {"q", true, {"quit"}},  // found in a submenu
        {"c", false, {}},       // no target
        {"d", false, {}},       // disabled
        {"h", false, {}},       // hidden
        {"z", false, {}},
        {"", false, {}},
    };
    Application::shared().setMainMenu(menu);
    window->makeKeyAndOrderFront();
    for (const auto& c : cases) {
        // Each row must see only its own press: without this, "q" would be compared against
        // showSettings followed by quit.
        target->actions.clear();
        EXPECT_EQ(testing::pressShortcut(*window, c.key), c.taken) << c.key;
        EXPECT_EQ(target->actions, c.actions) << c.key;
    }

    target->actions.clear();
    // The menu is still installed here, so the refusal can only come from the window being hidden.
    window->orderOut();
    EXPECT_FALSE(testing::pressShortcut(*window, ",")) << "a hidden window takes no keys";
    Application::shared().setMainMenu(nullptr);
    // Asks the application directly, with no window involved, so the hidden window cannot account
    // for this refusal.
    EXPECT_FALSE(Application::shared().performKeyEquivalent(","));
    EXPECT_TRUE(target->actions.empty());
}

TEST(ApplicationMainThreadDeathTest, AbortsNamingTheCallerOffTheMainThread) {
    testing::HeadlessApplication headless;
    assertMainThread();  // the test's thread runs the executor
    // The statement runs in a child process, so the abort does not end the test run. The join
    // makes that child wait for the thread; destroying an unjoined thread would terminate it
    // without the expected message.
    EXPECT_DEATH(std::thread([] { assertMainThread(); }).join(),
                 "ApplicationTests.cpp:[0-9]+\\) called off the main thread");
    EXPECT_DEATH(std::thread([] { assertMainThread("SettingsPanel::show"); }).join(),
                 "SettingsPanel::show \\(.*ApplicationTests.cpp:[0-9]+\\) called off the main thread");
}

}  // namespace
}  // namespace velora::ui
