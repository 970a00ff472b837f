// The product's windows as the controller drives them, on the headless widget back-end: what the
// user does in a window reaches the callbacks the controller sets after the window was made.
#include <gtest/gtest.h>

#include "VeloraClient/connection/tests/FakeServiceConnection.h"
#include "VeloraClient/shell/HelperServiceControl.h"
#include "VeloraClient/shell/LoginPanelWindow.h"
#include "VeloraClient/shell/RenewalPanelWindow.h"
#include "VeloraClient/shell/SettingsPanelWindow.h"
#include "VeloraClient/shell/ToolkitModules.h"
#include "VeloraClient/windows/tests/WindowsTestSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/testing/UiDriver.h"
#include "runtime/TaskHandle.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

namespace driver = ui::testing;

// Stands in for the address sheet: it shows nothing and keeps the address it was opened with, none
// until then. The tests leave its onSubmit alone, so a submit through it runs what the panel's
// side installed.
class FakeSourceSheet final : public SourceSheet {
public:
    void open(ui::Window&, const std::string& address) override { openedWith = address; }
    std::optional<std::string> openedWith;
};

// The installation state the settings window shows; the link itself is never used here.
class StaticHelper final : public HelperServiceControl {
public:
    bool installed() const override { return installedValue; }
    void refresh() override {}
    void validateClientContext() override {}
    Task<void> install() override { co_return; }
    Task<void> start(Bytes) override { co_return; }
    Task<void> stop() override { co_return; }
    Task<Status> status() override { co_return Status{false, ""}; }
    void disconnect() override {}
    bool working() const override { return workingValue; }
    std::string message() const override { return {}; }
    // The callback is dropped and the subscription is empty, so changing the two flags below
    // announces nothing; a test has to call update() on the window to have them read again.
    Subscription observeWillChange(std::function<void()>) override { return {}; }
    Task<void> install(bool) override { co_return; }
    Task<void> uninstall() override { co_return; }

    bool installedValue = false;
    bool workingValue = false;
};

// Member order matters: the defaults live in the temporary root and the store gets a pointer to
// them, so both have to exist before it. Tests declare the fixture first, which makes their
// windows go before the application and the defaults do.
struct WindowsFixture {
    driver::HeadlessApplication app;
    testing::TempRoot root;
    UserDefaults defaults{root.path() / "defaults.plist"};
    std::shared_ptr<LaunchAtLoginStore> store =
        LaunchAtLoginStore::make({.backend = std::make_shared<testing::FakeLaunchAtLoginBackend>(),
                                  .defaults = &defaults,
                                  .observeActivation = false});

    WindowsFixture() { app.backend().setScreens({{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}}}); }
};

TEST(LoginPanelWindowTest, FormAndSourceSheetReachTheCallbacksSetAfterConstructionAndNothingOnceTheWindowIsGone) {
    WindowsFixture f;
    std::shared_ptr<FakeSourceSheet> sheet = std::make_shared<FakeSourceSheet>();
    // The panel is made apart from the window and held here, so that it survives window.reset()
    // below. makeSourceSheet hands out one shared sheet, which lets the test see what the panel
    // opened.
    auto panel = LoginPanel::make({
        .launchAtLoginStore = f.store,
        .deviceCode = [] { return std::string("ab12"); },
        .websiteURL = [] { return std::string("https://www.example"); },
        .loginOrigins = [] { return std::vector<std::string>{"https://login.example"}; },
        .sourceAddress = [] { return std::string("https://oss.example/config.json"); },
        .makeSourceSheet = [sheet] { return sheet; },
        .sendLog = [](DiagnosticLogUpload::Destination, std::string) -> Task<std::string> { co_return "r"; },
    });
    auto window = LoginPanelWindow::make(panel);
    std::vector<std::pair<std::string, std::string>> logins;
    std::vector<std::string> sources;
    window->onLogin = [&](std::string email, std::string password) { logins.emplace_back(email, password); };
    window->onConfigureSource = [&](std::string address) -> Task<bool> {
        sources.push_back(address);
        co_return true;
    };

    window->show("alice@example.com", "");
    ASSERT_TRUE(panel->window().isVisible());
    EXPECT_EQ(panel->emailField().text(), "alice@example.com");
    ASSERT_TRUE(driver::type(panel->passwordField(), "secret"));
    ASSERT_TRUE(driver::click(panel->loginButton()));
    EXPECT_EQ(logins, (std::vector<std::pair<std::string, std::string>>{{"alice@example.com", "secret"}}));

    ASSERT_TRUE(driver::click(panel->sourceButton()));
    ASSERT_EQ(sheet->openedWith, "https://oss.example/config.json");
    // Starts empty so that a submit that did not finish differs from one that answered false;
    // runUntilIdle() lets the spawned task finish before the value is read.
    std::optional<bool> outcome;
    spawn(f.app.executor(),
          [&]() -> Task<void> { outcome = co_await sheet->onSubmit("https://oss.example/new.json"); });
    f.app.executor().runUntilIdle();
    EXPECT_EQ(outcome, true);
    EXPECT_EQ(sources, std::vector<std::string>{"https://oss.example/new.json"});

    // The panel may outlive the window it served: its callbacks then reach nobody.
    window.reset();
    // The click has to succeed: that shows the button still works, so the unchanged count of one
    // login below comes from the lost window and not from a disabled button.
    ASSERT_TRUE(driver::click(panel->loginButton()));
    // Clears the true left by the first submit, so the false expected below can only be the second
    // one's answer. A submit without a window must finish with a refusal, not hang.
    outcome.reset();
    spawn(f.app.executor(), [&]() -> Task<void> { outcome = co_await sheet->onSubmit("https://oss.example/x.json"); });
    f.app.executor().runUntilIdle();
    EXPECT_EQ(logins.size(), 1u);
    EXPECT_EQ(outcome, false);
}

TEST(SettingsPanelWindowTest, ServiceButtonsFollowTheHelperAndTheSessionAndRunTheControllersActions) {
    WindowsFixture f;
    std::vector<std::string> actions;
    // The three actions are positional: install, check, uninstall. They push into a list declared
    // before the window, so it outlives the window that holds them.
    auto window = SettingsPanelWindow::make(
        {[&] { actions.push_back("install"); }, [&] { actions.push_back("check"); },
         [&] { actions.push_back("uninstall"); }},
        {
            .launchAtLoginStore = f.store,
            .deviceCode = [] { return std::string("ab12"); },
            .defaults = &f.defaults,
            .rules = [] { return SettingsPanel::RulesState{}; },
            .refreshRules = []() -> Task<void> { co_return; },
            .announcementSource = [] { return std::optional<std::string>(); },
            .sourceAddress = [] { return std::string("https://oss.example/c.json"); },
            .showLatestAnnouncement = [] {},
            .formatDate = [](WallTime) { return std::string("now"); },
            .sendLog = [](DiagnosticLogUpload::Destination, std::string) -> Task<std::string> { co_return "r"; },
        });
    auto connection = std::make_shared<testing::FakeServiceConnection>();
    VPNController vpn(f.app.executor(), connection, VPNController::Dependencies{});
    StaticHelper helper;
    auto& panel = *window->panel();
    window->show();

    struct Row {
        bool installed, working;
        bool install, check, uninstall;
    };
    // Without a helper there is only something to install; with one, installing again stays
    // possible next to checking and uninstalling; work in progress disables all three, even though
    // the helper is installed.
    for (const Row& row : {Row{false, false, true, false, false}, Row{true, false, true, true, true},
                           Row{true, true, false, false, false}}) {
        SCOPED_TRACE(::testing::PrintToString(std::pair{row.installed, row.working}));
        helper.installedValue = row.installed;
        helper.workingValue = row.working;
        window->update(std::nullopt, helper, vpn);
        EXPECT_EQ(panel.installButton().enabled(), row.install);
        EXPECT_EQ(panel.checkButton().enabled(), row.check);
        EXPECT_EQ(panel.uninstallButton().enabled(), row.uninstall);
    }

    // The last row left the helper working with its buttons disabled, so it is set back to
    // installed and idle before the clicks.
    helper.installedValue = true;
    helper.workingValue = false;
    window->update(std::nullopt, helper, vpn);
    ASSERT_TRUE(driver::click(panel.checkButton()));
    ASSERT_TRUE(driver::click(panel.uninstallButton()));
    ASSERT_TRUE(driver::click(panel.installButton()));
    // The clicks run in another order than the actions were given in, so two callbacks swapped by
    // position would show here.
    EXPECT_EQ(actions, (std::vector<std::string>{"check", "uninstall", "install"}));

    // The controller sets these after construction; the panel asks through the window each time.
    int saved = 0;
    window->onDomainsSaved = [&] { ++saved; };
    window->logUploadDestination = [] {
        return DiagnosticLogUpload::Destination::make("https://login.example", "t", {});
    };
    panel.onDomainsSaved();
    EXPECT_EQ(saved, 1);
    ASSERT_TRUE(panel.logUploadDestination());
    EXPECT_EQ(panel.logUploadDestination()->url(), "https://login.example/api/v2/logs");
    // An empty std::function throws when called, so the panel's callback has to notice that the
    // window's is unset and answer with no destination.
    window->logUploadDestination = nullptr;
    EXPECT_FALSE(panel.logUploadDestination());
}

TEST(RenewalPanelWindowTest, ClosingTheWindowCallsTheCurrentCloseCallbackOnce) {
    WindowsFixture f;
    auto window = RenewalPanelWindow::make();
    int closes = 0;
    // The controller's close handling drops its callback while it runs.
    window->onClose = [&] {
        ++closes;
        // This destroys the stored function while it is running, so a window calling the member in
        // place would be executing a dead closure; it has to call a copy or one moved out. The
        // count is raised first because the captures may be gone afterwards.
        window->onClose = nullptr;
    };
    window->openForSubaccount("https://www.example");
    ASSERT_TRUE(window->panel()->window().isVisible());
    ASSERT_TRUE(driver::closeBox(window->panel()->window()));
    EXPECT_EQ(closes, 1);

    // The same window is opened again with no callback set: the close box must still work, and the
    // count stays at one.
    window->openForSubaccount("https://www.example");
    ASSERT_TRUE(driver::closeBox(window->panel()->window()));
    EXPECT_EQ(closes, 1);
}

TEST(ToolkitModulesTest, ABundleLoadsItsOwnModulesAndABuildFolderTheBuildTrees) {
    const ToolkitModules tree{"/build/libvelora-ui-gtk.so", "/build/libvelora-web-webkit.so"};
    struct Row {
        const char* folder;
        const char* gtk;
        const char* webKit;
    };
    for (const Row& row : {
             // The .app extension marks a bundle, whose modules are looked for under
             // Contents/Frameworks. The last row ends in app without the dot and so counts as an
             // ordinary folder, like the build folder before it.
             Row{"/opt/Tesmora.app", "/opt/Tesmora.app/Contents/Frameworks/libvelora-ui-gtk.so",
                 "/opt/Tesmora.app/Contents/Frameworks/libvelora-web-webkit.so"},
             Row{"/work/build/VeloraClient/shell", "/build/libvelora-ui-gtk.so", "/build/libvelora-web-webkit.so"},
             Row{"/opt/app", "/build/libvelora-ui-gtk.so", "/build/libvelora-web-webkit.so"},
         }) {
        SCOPED_TRACE(row.folder);
        const auto modules = ToolkitModules::forBundle(row.folder, tree);
        EXPECT_EQ(modules.gtk, row.gtk);
        EXPECT_EQ(modules.webKit, row.webKit);
    }
}

}  // namespace
}  // namespace velora
