/*
 * Tests the settings window without a screen: its status lines, domain list, log upload, scrolling
 * and layout. SettingsFixture makes the panel with callbacks that read the fixture's own fields or
 * count calls, and shows it at once. A test usually changes a field, calls update or clicks a
 * button, and reads the labels back. Work started by a click runs on the headless executor, so its
 * result is there only after the executor has run, and time moves only when a test advances it.
 * Expected texts go through the same text table as the panel, except in the English run, which
 * spells them out.
 */
#include "VeloraClient/windows/SettingsPanel.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "VeloraClient/configuration-documents/CustomProxyDomains.h"
#include "VeloraClient/texts-and-diagnostics/ClientVersion.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "VeloraClient/windows/tests/PanelFixture.h"
#include "VeloraClient/windows/tests/WindowsTestSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/testing/UiDriver.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using Destination = DiagnosticLogUpload::Destination;
using UploadError = DiagnosticLogUpload::UploadError;
using ControllerState = VPNController::State;
namespace driver = ui::testing;

VeloraAccount account(std::optional<std::string> name, std::optional<std::int64_t> level,
                      std::optional<std::string> money = std::nullopt) {
    // The account type is not set here, so the account lines expected below end with the text for
    // an unknown type.
    VeloraAccount value;
    value.name = std::move(name);
    value.level = level;
    value.money = std::move(money);
    return value;
}

RoutingRules rules() {
    // The three lists differ in length, 2 proxy domains, 1 direct and 3 IP ranges, so counts put
    // in the wrong place of the summary would be noticed.
    return RoutingRules(1, "r7", "2026-01-01", 24, {"a", "b"}, {"c"}, {"10.0.0.0/8", "192.168.0.0/16", "1.1.1.1/32"});
}

// The callbacks given to the panel capture this fixture and look at its fields when they are
// called, so a test changes rulesState or announcementSource and then calls update to have it
// shown. The panel is declared last and is therefore destroyed before the fields its callbacks
// use.
struct SettingsFixture : testing::PanelFixture {
    SettingsPanel::RulesState rulesState;
    int rulesRefreshes = 0;
    std::optional<std::string> announcementSource;
    int announcementsShown = 0;
    testing::ScriptedLogSender log;
    std::vector<std::string> actions;
    std::shared_ptr<SettingsPanel> panel;

    SettingsFixture() {
        // Stored before the panel is made, so that the domain editor has a saved list to start
        // from.
        defaults.set(CustomProxyDomains::key, plist::PlistArray{"saved.example", "two.example"});
        // The three service actions only note their names, so a test can check which ran and in
        // what order. The date format is a constant, which keeps the expected texts free of the
        // machine's locale and time zone.
        panel = SettingsPanel::make([this] { actions.push_back("install"); }, [this] { actions.push_back("check"); },
                                    [this] { actions.push_back("uninstall"); },
                                    {
                                        .launchAtLoginStore = store,
                                        .deviceCode = deviceCodeReader(),
                                        .defaults = &defaults,
                                        .rules = [this] { return rulesState; },
                                        .refreshRules = [this]() -> Task<void> {
                                            ++rulesRefreshes;
                                            co_return;
                                        },
                                        .announcementSource = [this] { return announcementSource; },
                                        .sourceAddress = [] { return std::string("https://oss.example/c.json"); },
                                        .showLatestAnnouncement = [this] { ++announcementsShown; },
                                        .formatDate = [](WallTime) { return std::string("Jan 1, 2026, 12:00:00 AM"); },
                                        .sendLog = log.sender(),
                                    });
        // The window is visible from the start. A test that needs it placed anew has to close it
        // first, because show leaves a visible window where it is.
        panel->show();
    }

    // Takes an upload as far as it can go: click, confirm, then run the executor until nothing is
    // ready. With a scripted answer the upload is over on return; without one it is still waiting
    // for the sender. The alert is answered only if the click brought one up, so clicks that lead
    // to no question can use this too.
    void confirmUpload() {
        driver::click(panel->uploadLogsButton());
        if (ui::Alert* alert = panel->window().attachedAlert()) driver::answer(*alert, ui::alertFirstButton);
        app.executor().runUntilIdle();
    }
};

TEST(SettingsPanel, UpdateWritesEveryLineFromWhatItIsGiven) {
    using Service = SettingsPanel::ServiceState;
    struct Case {
        std::optional<VeloraAccount> account;
        Service service;
        std::string accountLine;
        std::string balance;
        std::string status;
        // save, install, check, uninstall
        std::array<bool, 4> enabled;
    };
    // Each row with an account ends its line with this text, as the helper above leaves the type
    // unset.
    const std::string owner = " · " + displayName(VeloraAccount::AccountType::unknown);
    // Level 2 is shown as the number, 0 and -1 both mean no plan, and a missing level gives a
    // dash. A missing name reads as signed in, but an empty one stays empty. A balance of only
    // white space counts as missing and also gives a dash. Of the installed rows, the connected
    // one can still save domains, the starting one can only check the service, and the busy one
    // can do nothing, whatever its controller state.
    for (const Case& c : std::initializer_list<Case>{
             {std::nullopt, {}, L10n::text("账户：未登录"), "", L10n::text("服务未安装"), {true, true, false, false}},
             {account(std::nullopt, 2, "12.5"),
              {true, false, ControllerState::idle},
              L10n::text("账户：", arg(L10n::text("已登录")), " · VIP：", arg("2")) + owner,
              L10n::text("账户余额：", arg("12.5")),
              L10n::text("服务已安装 · ", arg(VPNController::displayName(ControllerState::idle))),
              {true, true, true, true}},
             {account("", 0, " \n "),
              {true, false, ControllerState::connected, "", false, true},
              L10n::text("账户：", arg(""), " · 无套餐") + owner,
              L10n::text("账户余额：", arg("—")),
              L10n::text("服务已安装 · ", arg(VPNController::displayName(ControllerState::connected))),
              {true, false, true, false}},
             {account("n", -1),
              {true, false, ControllerState::starting, "", true, true},
              L10n::text("账户：", arg("n"), " · 无套餐") + owner,
              L10n::text("账户余额：", arg("—")),
              L10n::text("服务已安装 · ", arg(VPNController::displayName(ControllerState::starting))),
              {false, false, true, false}},
             {account("n", std::nullopt),
              {true, true, ControllerState::connected, "", false, false},
              L10n::text("账户：", arg("n"), " · VIP：", arg("—")) + owner,
              L10n::text("账户余额：", arg("—")),
              L10n::text("正在处理系统服务…"),
              {false, false, false, false}},
         }) {
        SettingsFixture f;
        // Set before the update to prove that the update leaves this line alone: the controller's
        // message goes to the connection detail instead.
        f.panel->setMessage("kept");
        Service service = c.service;
        // Replaces the empty message in the rows, so that the detail line is checked in each of
        // them.
        service.message = "controller says";
        f.panel->update(c.account, service);
        EXPECT_EQ(f.panel->accountLine().text(), c.accountLine);
        // The balance line is hidden without an account, and its text is compared only when it is
        // shown.
        EXPECT_EQ(f.panel->balance().hidden(), !c.account);
        if (c.account) {
            EXPECT_EQ(f.panel->balance().text(), c.balance);
        }
        EXPECT_EQ(f.panel->status().text(), c.status);
        EXPECT_EQ(f.panel->connectionDetail().text(), "controller says");
        std::array<bool, 4> enabled{f.panel->saveDomainsButton().enabled(), f.panel->installButton().enabled(),
                                    f.panel->checkButton().enabled(), f.panel->uninstallButton().enabled()};
        EXPECT_EQ(enabled, c.enabled) << c.accountLine;
        EXPECT_EQ(f.panel->message().text(), "kept");
        // The upload line stays hidden until the first upload.
        EXPECT_TRUE(f.panel->uploadMessage().hidden());
    }
}

// The rows of an English run, in a child started with that language: 0 when all match.
int englishSettingsRun() {
    ::setenv("LANGUAGE", "en_US", 1);
    // The language is set before the fixture makes the panel, because the window's fixed titles
    // are looked up while it is being made.
    SettingsFixture f;
    // The state has both the bundled source and a failed update, so the summary is joined from
    // three templates and the English spacing between them is checked too.
    f.rulesState = {rules(), RoutingRuleStore::Source::bundled, true, WallTime{}, false};
    f.panel->update(account(std::nullopt, 2, "12.5"), {true, false, ControllerState::connected});
    std::vector<std::pair<std::string, std::string>> rows{
        {f.panel->window().title(), "Tesmora Cloud Settings · " + ClientVersion::display()},
        {f.panel->accountLine().text(), "Account: Signed In · VIP: 2 · Unknown account type"},
        {f.panel->balance().text(), "Account balance: 12.5"},
        {f.panel->deviceIdentifier().text(), "Device Code: ab12"},
        {f.panel->status().text(), "Service installed · Connected"},
        {f.panel->rulesStatus().text(),
         "Routing rules: r7 · Proxy 2 / Direct 1 / IP 3. Updates apply on the next connection. Using "
         "bundled default rules. Update failed; using cached rules."},
        {f.panel->rulesUpdatedAt().text(), "Last successful update: Jan 1, 2026, 12:00:00 AM"},
        {f.panel->installButton().title(), "Install / Repair Service"},
        {f.panel->checkButton().title(), "Check Service"},
        {f.panel->uninstallButton().title(), "Uninstall Service"},
        {f.panel->announcementButton().title(), "View Latest Notice"},
        {f.panel->uploadLogsButton().title(), "Upload Logs"},
        {f.panel->updateRulesButton().title(), "Update Routing Rules"},
        {f.panel->saveDomainsButton().title(), "Save Domains"},
    };
    // The rows hold copies of the texts, so those gathered earlier keep their values while the
    // panel is updated for the next ones.
    f.panel->update(account("n", 0), {});
    rows.emplace_back(f.panel->accountLine().text(), "Account: n · No plan · Unknown account type");
    rows.emplace_back(f.panel->status().text(), "Service Not Installed");
    f.panel->update(std::nullopt, {true, true});
    rows.emplace_back(f.panel->accountLine().text(), "Account: Not Signed In");
    rows.emplace_back(f.panel->status().text(), "Working on the system service…");
    return (testing::allShownAsExpected(rows) ? 0 : 1);
}

// An English run: every template, pieces and appended texts included, through the text table.
TEST(SettingsPanel, AnEnglishRunShowsTheTableTexts) {
    // In this style the child runs the test program afresh instead of continuing a copy of this
    // process, so no language chosen by an earlier test carries over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The language is changed only in the child, and the comparison comes back as its exit code, 0
    // for a full match.
    EXPECT_EXIT(std::exit(englishSettingsRun()), ::testing::ExitedWithCode(0), "");
}

TEST(SettingsPanel, RuleSummaryAnnouncementButtonAndRuleUpdate) {
    SettingsFixture f;
    f.panel->update(std::nullopt, {});
    // Without rules the summary explains what the automatic mode does instead, and the date line
    // says that no update has succeeded yet.
    EXPECT_EQ(f.panel->rulesStatus().text(),
              L10n::text("分流规则尚未获取，自动模式仅代理域名白名单中的域名，其余直连。"));
    EXPECT_EQ(f.panel->rulesUpdatedAt().text(), L10n::text("最后更新成功时间：", arg(L10n::text("尚未成功更新"))));
    EXPECT_FALSE(f.panel->announcementButton().enabled());

    f.rulesState = {rules(), RoutingRuleStore::Source::bundled, true, WallTime{}, false};
    // The button needs an announcement that came from the current source address. This one is from
    // other.example while the panel's source is oss.example, so the button stays disabled until
    // the two agree.
    f.announcementSource = "https://other.example/c.json";
    f.panel->update(std::nullopt, {});
    EXPECT_EQ(f.panel->rulesStatus().text(), L10n::text("分流规则：", arg("r7"), " · 代理 ", arg(2), " / 直连 ", arg(1),
                                                        " / IP ", arg(3), "。更新在下次连接生效。") +
                                                 L10n::text(" 正在使用内置默认规则。") +
                                                 L10n::text(" 更新失败，继续使用本地规则。"));
    EXPECT_EQ(f.panel->rulesUpdatedAt().text(), L10n::text("最后更新成功时间：", arg("Jan 1, 2026, 12:00:00 AM")));
    EXPECT_FALSE(f.panel->announcementButton().enabled()) << "an announcement of another source";
    f.announcementSource = "https://oss.example/c.json";
    // The panel asks for the announcement's source during an update, so changing the field alone
    // would not enable the button.
    f.panel->update(std::nullopt, {});
    EXPECT_TRUE(f.panel->announcementButton().enabled());
    driver::click(f.panel->announcementButton());
    EXPECT_EQ(f.announcementsShown, 1);

    driver::click(f.panel->updateRulesButton());
    // The refresh is a task on the executor; the click may only have queued it, so the count is
    // read after the executor has run.
    f.app.executor().runUntilIdle();
    EXPECT_EQ(f.rulesRefreshes, 1);
    // While an update is under way the button changes its title and is disabled, which keeps a
    // second refresh from being started with it.
    f.rulesState.isUpdating = true;
    f.panel->update(std::nullopt, {});
    EXPECT_EQ(f.panel->updateRulesButton().title(), L10n::text("正在更新规则…"));
    EXPECT_FALSE(f.panel->updateRulesButton().enabled());
}

TEST(SettingsPanel, MediumDateInTheGivenLocaleAndZone) {
    // Midnight of 2 January 2026 in UTC plus three hours, hence 3:00:00 AM in the expected text.
    WallTime time = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3);
    // The character before AM is a narrow no-break space, U+202F, and not an ordinary one;
    // comparing with a plain space would fail.
    EXPECT_EQ(mediumDateTime(time, "en_US", "UTC"), "Jan 2, 2026, 3:00:00\u202fAM");
    // The German form is only required to differ, so the test does not depend on its exact
    // wording.
    EXPECT_NE(mediumDateTime(time, "de_DE", "UTC"), mediumDateTime(time, "en_US", "UTC"));
}

TEST(SettingsPanel, SavingTheDomainListNormalisesOrRefuses) {
    SettingsFixture f;
    int saved = 0;
    f.panel->onDomainsSaved = [&] { ++saved; };
    EXPECT_EQ(f.panel->domainEditor().text(), "saved.example\ntwo.example");

    // Lower-casing makes the two names equal, the duplicate is dropped and the blank lines vanish,
    // so one entry is stored. The editor is then rewritten with the stored form.
    f.panel->domainEditor().userReplacedText("Example.COM\nexample.com\n\n");
    driver::click(f.panel->saveDomainsButton());
    EXPECT_EQ(f.defaults.stringArray(CustomProxyDomains::key), std::vector<std::string>{"example.com"});
    EXPECT_EQ(f.panel->domainEditor().text(), "example.com");
    EXPECT_EQ(f.panel->domainMessage().text(), L10n::text("域名已保存，仅在连接开启时生效。"));
    EXPECT_EQ(f.panel->domainMessage().textColor().role, ui::ColorRole::secondaryLabel);
    EXPECT_EQ(saved, 1);

    f.panel->domainEditor().userReplacedText("ok.example\nhttps://bad/path");
    driver::click(f.panel->saveDomainsButton());
    EXPECT_EQ(f.defaults.stringArray(CustomProxyDomains::key), std::vector<std::string>{"example.com"});
    EXPECT_EQ(f.panel->domainEditor().text(), "ok.example\nhttps://bad/path");
    EXPECT_EQ(f.panel->domainMessage().textColor().role, ui::ColorRole::systemRed);
    EXPECT_EQ(f.panel->domainMessage().text(), L10n::errorMessage(CustomProxyDomains::Invalid(2)));
    EXPECT_EQ(saved, 1);

    // A list of blank lines is valid and stands for no domains: it replaces the stored list with
    // an empty one.
    f.panel->domainEditor().userReplacedText("\n  \n");
    driver::click(f.panel->saveDomainsButton());
    EXPECT_EQ(f.defaults.stringArray(CustomProxyDomains::key), std::vector<std::string>{});
    EXPECT_EQ(f.panel->domainEditor().text(), "");
}

TEST(SettingsPanel, ShowKeepsAVisibleWindowInPlaceAndReadsTheDeviceCode) {
    SettingsFixture f;
    EXPECT_EQ(f.panel->deviceIdentifier().text(), L10n::text("设备码：", arg("ab12")));
    EXPECT_EQ(f.panel->deviceIdentifier().toolTip(), std::nullopt);
    ui::Rect moved = f.panel->window().frame();
    // Moved by hand, so that a second show that placed the window again would be noticed.
    moved.origin.x -= 40;
    f.panel->window().setFrame(moved);
    // From here on the reader throws. The code is read again by show, so the line falls back to a
    // dash and the tool tip carries the error's text.
    f.deviceCode.reset();
    f.panel->show();
    EXPECT_EQ(f.panel->window().frame(), moved);
    EXPECT_EQ(f.panel->deviceIdentifier().text(), L10n::text("设备码：", arg("—")));
    EXPECT_EQ(f.panel->deviceIdentifier().toolTip(), L10n::errorMessage(std::runtime_error("no keychain")));

    driver::click(f.panel->installButton());
    driver::click(f.panel->checkButton());
    EXPECT_EQ(f.actions, (std::vector<std::string>{"install", "check"}));
}

TEST(SettingsPanel, OnASmallScreenTheWindowFitsAndEveryControlIsReachedByScrolling) {
    // Origins are at the bottom left. A panel of 32 at the bottom therefore moves the visible
    // frame up to y 32 and leaves 768 - 32 = 736; one at the top leaves y at 0 and a height of 720
    // - 32 = 688.
    struct Case {
        const char* name;
        ui::Screen screen;
        bool saveOutOfSightAtFirst;
    } cases[] = {
        {"1366 x 768, a panel of 32 at the bottom", {{{0, 0}, {1366, 768}}, {{0, 32}, {1366, 736}}}, false},
        {"1280 x 720, a panel of 32 at the top", {{{0, 0}, {1280, 720}}, {{0, 0}, {1280, 688}}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsFixture f;
        f.app.backend().setScreens({c.screen});
        // The fixture has already shown the window on its larger screen. Closing it first makes
        // the next show fit it to the new one.
        f.panel->window().close();
        f.panel->show();
        ui::Window& window = f.panel->window();
        const ui::Rect frame = window.frame();
        const ui::Rect area = c.screen.visibleFrame;
        // The window takes the whole visible height while its content stays 780 high, so 780 - 736
        // = 44 or 780 - 688 = 92 have to be reached by scrolling.
        EXPECT_EQ(frame.size, (ui::Size{620, area.size.height}));
        EXPECT_EQ(frame.origin.y, area.origin.y);
        EXPECT_GE(frame.minX(), area.minX());
        EXPECT_LE(frame.maxX(), area.maxX());
        EXPECT_EQ(window.contentSize(), (ui::Size{620, 780})) << "the layout keeps its size";
        EXPECT_TRUE(window.contentScrolls());

        // The editor and Save Domains are in the part the user scrolls to.
        if (c.saveOutOfSightAtFirst) {
            // The driver's click reports false for a control outside the visible part, as a user
            // could not reach it there. On the higher screen the button is in sight from the
            // start.
            EXPECT_FALSE(driver::click(f.panel->saveDomainsButton())) << "out of sight";
        }
        // The vertical axis grows upwards, so offset 0 shows the end of the content, and the
        // offset of 780 used further down brings back its top.
        window.scrollContentTo({0, 0});
        f.panel->domainEditor().userReplacedText("Example.COM");
        EXPECT_TRUE(driver::click(f.panel->saveDomainsButton()));
        EXPECT_EQ(f.defaults.stringArray(CustomProxyDomains::key), std::vector<std::string>{"example.com"});
        EXPECT_EQ(f.panel->domainMessage().text(), L10n::text("域名已保存，仅在连接开启时生效。"));

        // Tab brings every control into sight in turn, the service buttons at the top included.
        std::vector<const ui::View*> focused;
        // Each press moves the focus once, and the focused control must lie wholly within the
        // visible height straight afterwards. Twelve presses are enough to pass both the first
        // service button and Save Domains.
        for (int press = 0; press < 12; ++press) {
            window.selectNextKeyView();
            const ui::View* view = window.firstResponder();
            ASSERT_NE(view, nullptr);
            const ui::Rect place = view->frameInWindow();
            const ui::Rect shown = window.visibleContentRect();
            EXPECT_TRUE(place.minY() >= shown.minY() && place.maxY() <= shown.maxY()) << press;
            focused.push_back(view);
        }
        EXPECT_NE(std::find(focused.begin(), focused.end(), &f.panel->installButton()), focused.end());
        EXPECT_NE(std::find(focused.begin(), focused.end(), &f.panel->saveDomainsButton()), focused.end());
        window.scrollContentTo({0, 780});
        EXPECT_TRUE(driver::click(f.panel->installButton())) << "back at the top";
        EXPECT_EQ(f.actions, std::vector<std::string>{"install"});
    }
}

TEST(SettingsPanel, TheColumnKeepsItsMarginsAndAFailedUploadLeavesThePartShownInPlace) {
    SettingsFixture f;
    f.app.backend().setScreens({{{{0, 0}, {1280, 720}}, {{0, 0}, {1280, 688}}}});
    ui::Window& window = f.panel->window();
    // The column is the content view's first subview. Its upper margin is the content height less
    // the column's top edge, and its lower margin is the column's bottom edge, as y grows upwards.
    const ui::View& column = *window.contentView().subviews().front();
    auto margins = [&] {
        return std::pair{window.contentSize().height - column.frame().maxY(), column.frame().minY()};
    };
    // Made for a column that fits, the window centres it with room to spare.
    EXPECT_EQ(window.contentSize().height, 780);
    // Equal margins above 28 mean that the column is centred and lower than 780 - 2 * 28 = 724.
    EXPECT_GT(margins().first, 28);
    EXPECT_EQ(margins().first, margins().second);

    // A column longer than that (a long message line, or longer texts in another language) keeps
    // the margin of its sides above and below: the window grows to hold it.
    std::string longText;
    for (int word = 0; word < 300; ++word) longText += "message ";
    // (The toolkit lays the window out again when a text changes.)
    auto relayout = [&] {
        // Both steps are needed: the first applies the new constraints, the second runs whatever
        // the layout has queued on the executor.
        window.layoutIfNeeded();
        f.app.executor().runUntilIdle();
    };
    f.panel->setMessage(longText);
    relayout();
    EXPECT_GT(window.contentSize().height, 780);
    EXPECT_EQ(margins(), (std::pair{28.0, 28.0}));

    // Scrolled to the end, the user uploads the log and the upload fails: the message line under
    // the button makes the content taller, and what the user saw stays where it was.
    window.close();
    f.panel->show();
    ASSERT_TRUE(window.contentScrolls());
    window.scrollContentTo({0, 0});
    // Measured from the top edge of the visible part, because that is what the user sees. A
    // distance from the bottom of the content would shift when the content grows.
    auto fromTop = [&](const ui::View& view) {
        return window.visibleContentRect().maxY() - view.frameInWindow().maxY();
    };
    // All three values are taken before the upload, and after the failure the content must be
    // taller while the offset and the button's place are unchanged.
    const double offset = window.scrollOffset().height;
    const double place = fromTop(f.panel->uploadLogsButton());
    const double height = window.contentSize().height;
    auto destination = Destination::make(std::nullopt, std::nullopt, {"https://login.example"});
    f.panel->logUploadDestination = [&] { return destination; };
    f.log.answers = {std::make_exception_ptr(std::runtime_error("offline"))};
    f.confirmUpload();
    relayout();
    ASSERT_FALSE(f.panel->uploadMessage().hidden());
    EXPECT_GT(window.contentSize().height, height);
    EXPECT_EQ(window.scrollOffset().height, offset);
    EXPECT_EQ(fromTop(f.panel->uploadLogsButton()), place);
    const ui::Rect line = f.panel->uploadMessage().frameInWindow();
    EXPECT_GE(line.minY(), window.visibleContentRect().minY()) << "the new line shows too";
    EXPECT_EQ(margins(), (std::pair{28.0, 28.0}));
}

TEST(SettingsPanel, LayoutFollowsItsConstraintTable) {
    SettingsFixture f;
    f.panel->update(std::nullopt, {});
    f.confirmUpload();  // the upload line is shown from its first use on
    f.panel->window().layoutIfNeeded();
    EXPECT_EQ(ui::violatedConstraints(f.panel->constraints()), std::vector<std::string>{});
    // Even with the upload line shown, the column stays lower than the window's normal content
    // height.
    EXPECT_LT(f.panel->window().contentView().subviews().front()->frame().size.height, 780);
}

TEST(SettingsPanel, UploadRateLimitAfterTheConfirmation) {
    SettingsFixture f;
    auto destination = Destination::make(std::nullopt, std::nullopt, {"https://login.example"});
    f.panel->logUploadDestination = [&] { return destination; };
    // The server's answer asks for a pause of 30 seconds, which the panel has to remember for the
    // next click.
    f.log.answers = {std::make_exception_ptr(UploadError::rateLimitedFor(30))};
    f.confirmUpload();
    EXPECT_EQ(f.panel->uploadMessage().textColor().role, ui::ColorRole::systemRed);
    // 30 - 10.2 leaves 19.8 seconds, shown rounded up as 20. The number sent stays at one, so the
    // second attempt is turned down without reaching the sender and needs no scripted answer.
    f.app.executor().advance(10200ms);
    f.confirmUpload();
    EXPECT_EQ(f.log.sent.size(), 1u);
    EXPECT_EQ(f.panel->uploadMessage().text(),
              L10n::errorMessage(std::make_exception_ptr(UploadError::rateLimitedFor(20))));
    // 10.2 + 19.8 is exactly 30 seconds, and at that moment uploading is allowed again.
    f.app.executor().advance(19800ms);
    f.log.answers = {std::string("R-5")};
    f.confirmUpload();
    EXPECT_EQ(f.log.sent.size(), 2u);
    EXPECT_EQ(f.panel->uploadMessage().text(), L10n::text("日志已上传，报告编号：", arg("R-5")));
    EXPECT_EQ(f.panel->uploadMessage().textColor().role, ui::ColorRole::secondaryLabel);
    // The text can be selected so that the user can copy the report number.
    EXPECT_TRUE(f.panel->uploadMessage().selectable());
    EXPECT_FALSE(f.panel->uploadMessage().hidden());
}

TEST(SettingsPanel, RejectedTokenMemory) {
    // One fixture serves all the steps, since the test is about what the panel remembers from one
    // upload to the next.
    SettingsFixture f;
    std::optional<Destination> destination;
    // The destination is read through the reference at each upload, so assigning the variable is
    // enough to change what the next step gets.
    f.panel->logUploadDestination = [&] { return destination; };
    auto with = [](std::optional<std::string> token) {
        return Destination::make("https://login.example", token, {"https://login.example"});
    };
    auto invalid = std::make_exception_ptr(UploadError(UploadError::invalidToken));
    struct Step {
        std::optional<Destination> returned;
        std::variant<std::string, std::exception_ptr> answer;
        std::optional<std::string> sentToken;
    };
    // The server rejects "t" once, and from then on the same token is left out, even after an
    // upload without it succeeds. The new token "t2" is sent again, so the memory concerns one
    // token and not tokens in general. A rejection of an upload that carried no token changes
    // nothing for the next.
    for (const Step& step : std::initializer_list<Step>{
             {with("t"), invalid, "t"},
             {with("t"), std::string("R"), std::nullopt},
             {with("t"), invalid, std::nullopt},
             {with("t2"), std::string("R"), "t2"},
             {with("t2"), std::string("R"), "t2"},
             {with(std::nullopt), invalid, std::nullopt},
             {with(std::nullopt), std::string("R"), std::nullopt},
         }) {
        destination = step.returned;
        f.log.answers = {step.answer};
        std::size_t before = f.log.sent.size();
        f.confirmUpload();
        // Checked before the last entry is read, so that the entry is sure to belong to this step.
        // A remembered token is left out, but the upload still goes to the same address.
        ASSERT_EQ(f.log.sent.size(), before + 1);
        EXPECT_EQ(f.log.sent.back().first.token(), step.sentToken) << step.returned->token().value_or("none");
        EXPECT_EQ(f.log.sent.back().first.url(), "https://login.example/api/v2/logs");
    }
}

TEST(SettingsPanel, NoDestinationAndTheButtonWhileUploading) {
    SettingsFixture f;
    // No destination callback has been set yet. That and a callback returning none, tried next,
    // have the same outcome: nothing is sent and the button stays usable.
    f.confirmUpload();
    EXPECT_EQ(f.panel->uploadMessage().text(), L10n::text("没有可用的 HTTPS 日志上传入口。"));
    EXPECT_TRUE(f.panel->uploadLogsButton().enabled());
    f.panel->logUploadDestination = [] { return std::optional<Destination>(); };
    f.confirmUpload();
    EXPECT_TRUE(f.log.sent.empty());

    auto destination = Destination::make(std::nullopt, std::nullopt, {"https://login.example"});
    f.panel->logUploadDestination = [&] { return destination; };
    // No answer has been scripted, so the sender keeps the upload open and the state in between
    // can be looked at.
    f.confirmUpload();
    EXPECT_FALSE(f.panel->uploadLogsButton().enabled());
    EXPECT_EQ(f.panel->uploadMessage().text(), L10n::text("正在上传日志…"));
    // Failing the held upload only makes it ready to go on; the panel handles the error once the
    // executor runs. The user sees the general failure text and not the exception's own.
    f.log.held->fail(std::runtime_error("offline"));
    f.app.executor().runUntilIdle();
    EXPECT_TRUE(f.panel->uploadLogsButton().enabled());
    EXPECT_EQ(f.panel->uploadMessage().text(), L10n::text("日志上传失败，请检查网络后重试。"));
    EXPECT_EQ(f.panel->uploadMessage().textColor().role, ui::ColorRole::systemRed);
}

}  // namespace
}  // namespace velora
