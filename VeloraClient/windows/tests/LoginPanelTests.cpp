/*
 * Exercises the login window from outside: typed text, clicks, keys and title events go in, and
 * enabled states, titles, alerts and recorded calls are checked. The fixture builds a panel whose
 * surroundings are replaced by recorders, so opened web addresses, copied text, sent logs and
 * source sheets can be inspected. Asynchronous work moves only when a test runs the executor, so
 * the usual order is to act, run until idle, then check. Replies that a test keeps back hold the
 * panel in its working state while that state is examined.
 */
#include "VeloraClient/windows/LoginPanel.h"

#include <gtest/gtest.h>

#include "VeloraClient/texts-and-diagnostics/ClientVersion.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "VeloraClient/windows/tests/PanelFixture.h"
#include "VeloraClient/windows/tests/WindowsTestSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/ui/testing/UiDriver.h"
#include "platform/workspace/Workspace.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using Destination = DiagnosticLogUpload::Destination;
using UploadError = DiagnosticLogUpload::UploadError;
namespace driver = ui::testing;

// A source sheet that records how it was opened and lets the test submit and close it.
class FakeSourceSheet final : public SourceSheet {
public:
    // Only records the call and attaches nothing to the window. The tests then call onSubmit and
    // onClose themselves, as a real sheet would on the user's behalf.
    void open(ui::Window& window, const std::string& address) override {
        openedOn = &window;
        openedWith = address;
    }
    // Not owned; it is only compared with the panel's window.
    ui::Window* openedOn = nullptr;
    std::string openedWith;
};

// Members are initialised in the order they are declared, so the recorders exist before they are
// installed. They are destroyed in reverse, so the fixture lets go of the panel before the
// origins, sheets and log sender that its callbacks reach through this.
struct LoginFixture : testing::PanelFixture {
    // The panel's loginOrigins callback returns the current value, so a test can change the
    // origins between two steps.
    std::vector<std::string> origins{"https://login.example"};
    // Shared with the panel, so a test can still call a sheet's callbacks. The size tells how
    // often a sheet was made.
    std::vector<std::shared_ptr<FakeSourceSheet>> sheets;
    // Hands out the replies put in answers. A test that scripts none finds the pending upload in
    // held and ends it there itself.
    testing::ScriptedLogSender log;
    std::shared_ptr<workspace::RecordingWorkspace> workspace = std::make_shared<workspace::RecordingWorkspace>();
    // Swaps a process-wide object during member initialisation and keeps the old one for the
    // destructor to put back.
    std::shared_ptr<workspace::Workspace> previousWorkspace = workspace::Workspace::replaceShared(workspace);
    std::shared_ptr<pasteboard::RecordingPasteboard> board = std::make_shared<pasteboard::RecordingPasteboard>();
    std::shared_ptr<pasteboard::Pasteboard> previousBoard = pasteboard::Pasteboard::replaceGeneral(board);
    std::shared_ptr<LoginPanel> panel;
    std::vector<std::pair<std::string, std::string>> logins;

    LoginFixture() {
        panel = LoginPanel::make({
            .launchAtLoginStore = store,
            .deviceCode = deviceCodeReader(),
            .websiteURL = [] { return std::string("https://www.example"); },
            .loginOrigins = [this] { return origins; },
            .sourceAddress = [] { return std::string("https://oss.example/config.json"); },
            .makeSourceSheet =
                [this] {
                    // A new sheet for each request, so a second opening shows up as a second entry
                    // rather than reusing the first.
                    sheets.push_back(std::make_shared<FakeSourceSheet>());
                    return sheets.back();
                },
            .sendLog = log.sender(),
        });
        panel->onLogin = [this](std::string email, std::string password) { logins.emplace_back(email, password); };
    }
    // Puts the process-wide workspace and pasteboard back, or the next test would start with this
    // fixture's recorders still installed.
    ~LoginFixture() {
        workspace::Workspace::replaceShared(previousWorkspace);
        pasteboard::Pasteboard::replaceGeneral(previousBoard);
    }

    // Window coordinates grow upwards, so height minus 14 lies 14 points below the top edge, in
    // the title strip and midway across.
    ui::Point titlePoint() const {
        return {panel->window().frame().size.width / 2, panel->window().frame().size.height - 14};
    }
    // The 2 is the click count. Running the executor afterwards lets the work started by the click
    // get as far as its alert or its next wait.
    void doubleClickTitle() {
        panel->window().routeEvent({ui::Event::Type::leftMouseDown, 2, titlePoint()});
        app.executor().runUntilIdle();
    }
    // The backend holds its alerts weakly, so the result is null when none was presented and also
    // when the last one is already gone.
    std::shared_ptr<ui::Alert> lastAlert() {
        const auto& alerts = app.backend().presentedAlerts();
        return alerts.empty() ? nullptr : alerts.back().lock();
    }
    // Counts alerts presented so far, including answered ones, so a test compares it before and
    // after a step.
    std::size_t alertCount() { return app.backend().presentedAlerts().size(); }
    // The title without the device code, which show appends after " · ".
    std::string baseTitle() const { return L10n::text("泰摩拉云服务") + " v" + ClientVersion::display(); }
};

// The rows of an English run, in a child started with that language: 0 when all match.
int englishLoginRun() {
    ::setenv("LANGUAGE", "en_US", 1);
    // Built after LANGUAGE is set, so the panel's texts are made under the new language.
    LoginFixture f;
    f.panel->show();
    // The result becomes the child's exit status, which is the one thing the parent test can see
    // of this comparison.
    return (testing::allShownAsExpected({
                {f.panel->window().title(), "Tesmora Cloud v" + ClientVersion::display() + " · Device Code: ab12"},
                {f.panel->emailField().placeholder(), "Email"},
                {f.panel->passwordField().placeholder(), "Password"},
                {f.panel->loginButton().title(), "Sign In"},
                {f.panel->registerButton().title(), "Sign Up"},
                {f.panel->forgotPasswordLink().title(), "Forgot Password"},
                {f.panel->sourceButton().title(), "T"},
            })
                ? 0
                : 1);
}

// An English run: the table's texts everywhere, while the source button keeps its one letter.
TEST(LoginPanel, AnEnglishRunShowsTheTableTextsAndKeepsTheLetterT) {
    // In this style the child runs the test program again from its start instead of continuing a
    // fork, so it does not inherit texts or objects made by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(englishLoginRun()), ::testing::ExitedWithCode(0), "");
}

TEST(LoginPanel, ControlStateFollowsTheTextsAndTheWork) {
    // One row gives the two typed texts, the two kinds of work and whether login must then be
    // possible.
    struct Case {
        std::string email;
        std::string password;
        bool busy;
        bool configuring;
        bool loginEnabled;
    };
    // An e-mail of nothing but white space counts as missing, including the ideographic space
    // U+3000 and the no-break space U+00A0. A password is not trimmed: three spaces are enough,
    // and only an empty one disables the button.
    for (const Case& c : std::initializer_list<Case>{
             {"a@b", "pw", false, false, true},
             {"   ", "pw", false, false, false},
             {"\n\n", "pw", false, false, false},
             {"\u3000", "pw", false, false, false},
             {"\u00a0", "pw", false, false, false},
             {" a@b ", "pw", false, false, true},
             {"a@b", "   ", false, false, true},
             {"a@b", "", false, false, false},
             {"a@b", "pw", true, false, false},
             {"a@b", "pw", false, true, false},
         }) {
        LoginFixture f;
        // The source button is disabled without a callback, so one is set for every row; otherwise
        // its state would not depend on the work alone.
        f.panel->setOnConfigureSource([](std::string) -> Task<bool> { co_return true; });
        f.panel->show();
        driver::type(f.panel->emailField(), c.email);
        driver::type(f.panel->passwordField(), c.password);
        f.panel->setBusy(c.busy);
        std::optional<ReplyBox<bool>> update;
        if (c.configuring) {
            // Replaces the callback with one that waits on update, which keeps the panel in its
            // configuring state during the checks below.
            f.panel->setOnConfigureSource([&](std::string) -> Task<bool> {
                update = ReplyBox<bool>();
                co_return co_await *update;
            });
            ASSERT_TRUE(driver::click(f.panel->sourceButton()));
            // The task holds its own reference to the sheet. Running until idle takes it into the
            // callback, where it stops at the unanswered reply.
            spawn(f.app.executor(),
                  [sheet = f.sheets.back()]() -> Task<void> { co_await sheet->onSubmit("https://x/"); });
            f.app.executor().runUntilIdle();
        }
        // Either kind of work locks the fields and runs the spinner, but only busy changes the
        // login title: the last row has a disabled button that still reads "登录".
        const bool working = c.busy || c.configuring;
        EXPECT_EQ(f.panel->loginButton().enabled(), c.loginEnabled) << c.email << "|" << c.password;
        EXPECT_EQ(f.panel->loginButton().title(), c.busy ? L10n::text("登录中…") : L10n::text("登录"));
        EXPECT_EQ(f.panel->emailField().enabled(), !working);
        EXPECT_EQ(f.panel->passwordField().enabled(), !working);
        EXPECT_EQ(f.panel->sourceButton().enabled(), !working);
        EXPECT_EQ(f.panel->spinner().isAnimating(), working);
        // Releases the waiting callback while update and the fixture are still alive, and the
        // following run lets it finish before both are destroyed.
        if (update) update->finish(false);
        f.app.executor().runUntilIdle();
    }
}

TEST(LoginPanel, SourceButtonNeedsItsCallback) {
    LoginFixture f;
    f.panel->show();
    EXPECT_FALSE(f.panel->sourceButton().enabled());
    // The callback is set after show, so the button has to follow the change at once and not only
    // when the window is next shown.
    f.panel->setOnConfigureSource([](std::string) -> Task<bool> { co_return true; });
    EXPECT_TRUE(f.panel->sourceButton().enabled());
    f.panel->setOnConfigureSource(nullptr);
    EXPECT_FALSE(f.panel->sourceButton().enabled());
}

TEST(LoginPanel, ReturnMovesOnThenSubmitsTheTextsAsTyped) {
    LoginFixture f;
    f.panel->show();
    ui::Window& window = f.panel->window();
    driver::type(f.panel->emailField(), " a@b ");
    driver::pressKey(window, ui::Key::returnKey);
    EXPECT_EQ(window.firstResponder(), &f.panel->passwordField());
    EXPECT_TRUE(f.logins.empty());
    // The password is still empty here, so Return in the last field must not submit.
    driver::pressKey(window, ui::Key::returnKey);
    EXPECT_TRUE(f.logins.empty()) << "incomplete form";
    driver::type(f.panel->passwordField(), " pw ");
    driver::pressKey(window, ui::Key::returnKey);
    ASSERT_EQ(f.logins.size(), 1u);
    // Both texts keep their outer spaces: " a@b " passes the blank check but is handed over
    // untrimmed.
    EXPECT_EQ(f.logins[0], std::make_pair(std::string(" a@b "), std::string(" pw ")));
    // With the focus on the register button, Return is the login button's.
    window.makeFirstResponder(&f.panel->registerButton());
    driver::pressKey(window, ui::Key::returnKey);
    EXPECT_EQ(f.logins.size(), 2u);
    // Had Return pressed the focused register button, the website would have been opened and
    // recorded here.
    EXPECT_TRUE(f.workspace->openedURLs.empty());
}

TEST(LoginPanel, ShowFillsTheWindowInOrder) {
    LoginFixture f;
    // The counter belongs to the whole application and may already have counted earlier tests, so
    // only the difference is checked.
    const int activations = ui::Application::shared().activationCount();
    f.panel->show("first@example.com", "");
    ui::Window& window = f.panel->window();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.title(), f.baseTitle() + " · " + L10n::text("设备码：", arg("ab12")));
    // The e-mail was filled in by show, so the cursor goes on to the first field that still needs
    // text.
    EXPECT_EQ(window.firstResponder(), &f.panel->passwordField());
    EXPECT_EQ(ui::Application::shared().activationCount(), activations + 1);
    driver::type(f.panel->passwordField(), "secret");

    // Visible: stays where it is; the password goes, the e-mail stays, the store's message shows.
    ui::Rect moved = window.frame();
    // An offset from the centred place makes "left where it is" and "centred again" tell apart in
    // the two later frame checks.
    moved.origin.x += 50;
    window.setFrame(moved);
    // Sets up the next show to find a store that cannot be read and no device code, which then
    // appears as a dash in the title.
    f.backend->readError = std::make_exception_ptr(std::runtime_error("odd"));
    f.deviceCode.reset();
    f.panel->show();
    EXPECT_EQ(window.frame(), moved);
    EXPECT_EQ(f.panel->emailField().text(), "first@example.com");
    // While a field is being edited its text may live in the editor, so that is read first and the
    // stored text only when there is no editor.
    EXPECT_EQ(f.panel->passwordField().currentEditorText().value_or(f.panel->passwordField().text()), "");
    EXPECT_EQ(f.panel->messageLine().text(), f.store->message().get());
    // Without this the comparison above would also pass if both messages were empty.
    EXPECT_FALSE(f.store->message().get().empty());
    EXPECT_EQ(window.title(), f.baseTitle() + " · " + L10n::text("设备码：", arg("—")));

    // A message passed by the caller takes the place of the store's, although the store still has
    // its error.
    f.panel->show("", "given");
    EXPECT_EQ(f.panel->messageLine().text(), "given");

    // Hidden: centred again; an empty e-mail field takes the cursor.
    f.panel->close();
    f.panel->clear();
    EXPECT_EQ(f.panel->messageLine().text(), "");
    f.panel->show();
    EXPECT_NE(window.frame(), moved);
    EXPECT_EQ(window.firstResponder(), &f.panel->emailField());
}

TEST(LoginPanel, SourceSheetOneAtATimeAndItsOutcome) {
    LoginFixture f;
    std::optional<ReplyBox<bool>> update;
    // Each submission puts a new reply box in update and waits on it, so the test decides when and
    // how the owner answers.
    f.panel->setOnConfigureSource([&](std::string address) -> Task<bool> {
        EXPECT_EQ(address, "https://new.example/config.json");
        update = ReplyBox<bool>();
        co_return co_await *update;
    });
    f.panel->show();
    // A known text, so that an outcome which must leave the line alone can be told from one that
    // writes to it.
    f.panel->setMessage("before");
    ASSERT_TRUE(driver::click(f.panel->sourceButton()));
    ASSERT_EQ(f.sheets.size(), 1u);
    EXPECT_EQ(f.sheets[0]->openedOn, &f.panel->window());
    EXPECT_EQ(f.sheets[0]->openedWith, "https://oss.example/config.json");
    // The fake sheet does not block the window, so it is the panel itself that has to refuse a
    // second sheet.
    driver::click(f.panel->sourceButton());
    EXPECT_EQ(f.sheets.size(), 1u) << "a second sheet";

    // An empty result with threw false means that the submission has not ended at all.
    struct Outcome {
        std::optional<bool> result;
        bool threw = false;
    };
    // The first run brings the submission to the point where update is filled; answer may only use
    // it after that. The second run carries the reply back to the sheet. The outcome is shared
    // because the task writes it and the caller reads it.
    auto submit = [&](std::function<void()> answer) {
        auto outcome = std::make_shared<Outcome>();
        spawn(f.app.executor(), [sheet = f.sheets[0], outcome]() -> Task<void> {
            try {
                outcome->result = co_await sheet->onSubmit("https://new.example/config.json");
            } catch (const std::exception&) {
                outcome->threw = true;
            }
        });
        f.app.executor().runUntilIdle();
        answer();
        f.app.executor().runUntilIdle();
        return outcome;
    };
    auto failed = submit([&] { update->finish(false); });
    EXPECT_EQ(failed->result, false);
    EXPECT_EQ(f.panel->messageLine().text(), "before");
    // The error travels through onSubmit to the sheet, which is the one to show it; the panel only
    // ends its working state and keeps its message.
    auto thrown = submit([&] { update->fail(std::runtime_error("bad address")); });
    EXPECT_TRUE(thrown->threw);
    EXPECT_EQ(f.panel->messageLine().text(), "before");
    EXPECT_TRUE(f.panel->emailField().enabled()) << "the work ended";
    auto done = submit([&] { update->finish(true); });
    EXPECT_EQ(done->result, true);
    EXPECT_EQ(f.panel->messageLine().text(), L10n::text("更新泰摩拉配置文件成功"));

    // Closing is what frees the panel for another sheet; a successful update alone does not call
    // it.
    f.sheets[0]->onClose();
    driver::click(f.panel->sourceButton());
    EXPECT_EQ(f.sheets.size(), 2u);
}

TEST(LoginPanel, RegisterAndForgotPasswordOpenTheWebsiteFresh) {
    LoginFixture f;
    f.panel->show();
    driver::click(f.panel->registerButton());
    driver::click(f.panel->forgotPasswordLink());
    ASSERT_EQ(f.workspace->openedURLs.size(), 2u);
    for (const std::string& url : f.workspace->openedURLs)
        EXPECT_TRUE(url.starts_with("https://www.example?_zqv=")) << url;
    // Both addresses share the same beginning, so the difference must lie in what follows "_zqv=":
    // each click makes a new value.
    EXPECT_NE(f.workspace->openedURLs[0], f.workspace->openedURLs[1]);
    EXPECT_EQ(f.panel->forgotPasswordLink().cursor(), ui::Cursor::pointingHand);
}

TEST(LoginPanel, LayoutFollowsItsConstraintTable) {
    LoginFixture f;
    f.panel->show();
    EXPECT_EQ(ui::violatedConstraints(f.panel->constraints()), std::vector<std::string>{});
    // Turns a frame measured upwards into distances of its top and bottom edges from the top of
    // the 278-point content. A view from 110 to 132 gives 278 - 132 = 146 and 278 - 110 = 168, the
    // pair expected for the forgot-password link.
    auto fromTop = [&](const ui::View& view) {
        ui::Rect frame = view.frameInWindow();
        return std::make_pair(278 - frame.maxY(), 278 - frame.minY());
    };
    EXPECT_EQ(fromTop(f.panel->emailField()).first, 52);
    EXPECT_EQ(fromTop(f.panel->passwordField()).second, 132);
    EXPECT_EQ(fromTop(f.panel->forgotPasswordLink()), std::make_pair(146.0, 168.0));
    EXPECT_EQ(fromTop(f.panel->loginButton()), std::make_pair(184.0, 216.0));
    EXPECT_EQ(fromTop(f.panel->messageLine()), std::make_pair(228.0, 270.0));
    EXPECT_EQ(f.panel->window().contentSize(), (ui::Size{420, 278}));
    EXPECT_EQ(f.panel->sourceButton().title(), "T");
}

TEST(LoginPanel, TitleDoubleClickBand) {
    LoginFixture f;
    f.panel->show();
    LoginTitleWindow& window = f.panel->window();
    window.setTitle("abcdefghij");
    const ui::Rect frame = window.frame();
    // The band reaches 8 points beyond the title text on each side of the middle.
    const double half = window.titleTextWidth() / 2 + 8;
    const double middle = frame.size.width / 2;
    const double strip = frame.size.height - 14;
    struct Case {
        ui::Event::Type type;
        int clicks;
        ui::Point point;
        bool consumed;
    };
    using Type = ui::Event::Type;
    // Exactly two clicks of the left button count. The height must be above the content, so 277.9
    // is too low, and below the window's top edge. Sideways the ends belong to the band: half is
    // accepted and 0.1 further is not.
    for (const Case& c : std::initializer_list<Case>{
             {Type::leftMouseDown, 2, {middle, strip}, true},
             {Type::leftMouseDown, 1, {middle, strip}, false},
             {Type::leftMouseDown, 3, {middle, strip}, false},
             {Type::rightMouseDown, 2, {middle, strip}, false},
             {Type::leftMouseDown, 2, {middle, 277.9}, false},
             {Type::leftMouseDown, 2, {middle, frame.size.height}, false},
             {Type::leftMouseDown, 2, {middle - half - 0.1, strip}, false},
             {Type::leftMouseDown, 2, {middle - half, strip}, true},
             {Type::leftMouseDown, 2, {middle + half, strip}, true},
             {Type::leftMouseDown, 2, {middle + half + 0.1, strip}, false},
         }) {
        EXPECT_EQ(window.isTitleDoubleClick({c.type, c.clicks, c.point}), c.consumed) << c.point.x << "," << c.point.y;
    }
    // A title wide enough to reach the close button: the band starts 8 points right of it.
    window.setTitle(std::string(200, 'x'));
    // Here the left end is exclusive, unlike the ends of the centred band: limit itself is refused
    // and half a point more is accepted.
    const double limit = window.standardButtonFrame(ui::StandardButton::close)->maxX() + 8;
    EXPECT_FALSE(window.isTitleDoubleClick({Type::leftMouseDown, 2, {limit, strip}}));
    EXPECT_TRUE(window.isTitleDoubleClick({Type::leftMouseDown, 2, {limit + 0.5, strip}}));
    // A short title widens with the device code appended.
    window.setTitle("abc");
    // Lies 40 points right of the middle, beyond "abc" but within the longer title, which shows
    // that the band is measured from the current title.
    ui::Point outside{middle + 40, strip};
    EXPECT_FALSE(window.isTitleDoubleClick({Type::leftMouseDown, 2, outside}));
    window.setTitle("abc · 设备码：ab12");
    EXPECT_TRUE(window.isTitleDoubleClick({Type::leftMouseDown, 2, outside}));
    // Without a callback every event goes on to the window.
    window.onTitleDoubleClick = nullptr;
    EXPECT_FALSE(window.routeEvent({Type::leftMouseDown, 2, {middle, strip}}));
}

TEST(LoginPanel, LogUploadAsksThenSendsWithoutATokenAndCopiesTheReportNumber) {
    LoginFixture f;
    // The plain HTTP origin and the one with a path are passed over, so the third is the one used.
    f.origins = {"http://plain.example", "https://login.example/path", "https://login.example"};
    f.log.answers = {std::string("R-1")};
    f.panel->show();
    f.doubleClickTitle();
    auto confirm = f.lastAlert();
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->messageText(), L10n::text("上传日志"));
    EXPECT_EQ(confirm->informativeText(), L10n::text("将诊断日志发送给支持团队。"));
    // The destination is fixed before asking.
    f.origins = {"https://other.example"};
    driver::answer(*confirm, ui::alertFirstButton);
    f.app.executor().runUntilIdle();
    ASSERT_EQ(f.log.sent.size(), 1u);
    EXPECT_EQ(f.log.sent[0].first.url(), "https://login.example/api/v2/logs");
    // An upload from the login window carries no token.
    EXPECT_EQ(f.log.sent[0].first.token(), std::nullopt);
    EXPECT_EQ(f.log.sent[0].second, ClientVersion::version());

    auto result = f.lastAlert();
    ASSERT_NE(result, confirm);
    EXPECT_EQ(result->informativeText(), L10n::text("日志已上传"));
    // The cast gives null for any other kind of view, and the assertion then stops the test before
    // label is used.
    auto* label = dynamic_cast<ui::Label*>(result->accessoryView());
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), L10n::text("报告编号：", arg("R-1")));
    EXPECT_TRUE(label->selectable());
    ASSERT_EQ(result->buttons().size(), 2u);
    // The second button copies the bare number, without the words shown before it in the label.
    driver::answer(*result, ui::alertFirstButton + 1);
    EXPECT_EQ(f.board->contents, "R-1");

    // "确定" leaves the pasteboard alone; cancelling the question sends nothing.
    f.log.answers = {std::string("R-2")};
    f.doubleClickTitle();
    driver::answer(*f.lastAlert(), ui::alertFirstButton);
    f.app.executor().runUntilIdle();
    driver::answer(*f.lastAlert(), ui::alertFirstButton);
    // Still one entry, from the first round: "R-2" was never copied.
    EXPECT_EQ(f.board->history.size(), 1u);
    f.doubleClickTitle();
    driver::answer(*f.lastAlert(), ui::alertFirstButton + 1);
    f.app.executor().runUntilIdle();
    EXPECT_EQ(f.log.sent.size(), 2u);
}

TEST(LoginPanel, LogUploadGuardsAndTheRateLimit) {
    LoginFixture f;
    f.panel->show();
    // No secure origin: told at once, nothing asked.
    f.origins = {"http://plain.example", "https://user@login.example", "https://login.example/?q"};
    f.doubleClickTitle();
    ASSERT_EQ(f.alertCount(), 1u);
    EXPECT_EQ(f.lastAlert()->informativeText(), L10n::text("没有可用的 HTTPS 日志上传入口。"));
    driver::answer(*f.lastAlert(), ui::alertFirstButton);

    // A sheet on the window, or an upload running: nothing at all.
    f.origins = {"https://login.example"};
    f.doubleClickTitle();
    ASSERT_EQ(f.alertCount(), 2u);
    f.doubleClickTitle();
    EXPECT_EQ(f.alertCount(), 2u) << "the question is still up";
    driver::answer(*f.lastAlert(), ui::alertFirstButton);
    f.app.executor().runUntilIdle();
    // No answer was scripted, so the upload stays pending and the next double click meets one that
    // is running.
    ASSERT_TRUE(f.log.held);
    f.doubleClickTitle();
    EXPECT_EQ(f.alertCount(), 2u) << "an upload is running";

    f.log.held->fail(UploadError::rateLimitedFor(30));
    f.app.executor().runUntilIdle();
    driver::answer(*f.lastAlert(), ui::alertFirstButton);
    // Moves the executor's clock, not real time: 30 seconds less 10 leaves 20 in the message.
    f.app.executor().advance(10s);
    f.doubleClickTitle();
    EXPECT_EQ(f.lastAlert()->informativeText(),
              L10n::errorMessage(std::make_exception_ptr(UploadError::rateLimitedFor(20))));
    EXPECT_EQ(f.lastAlert()->buttons().size(), 1u) << "no question asked";
    driver::answer(*f.lastAlert(), ui::alertFirstButton);
    // Now 29.8 of the 30 seconds have passed. The remaining 0.2 is rounded up, so the message says
    // 1 and not 0; the last 200 ms then bring the question back.
    f.app.executor().advance(19800ms);
    f.doubleClickTitle();
    EXPECT_EQ(f.lastAlert()->informativeText(),
              L10n::errorMessage(std::make_exception_ptr(UploadError::rateLimitedFor(1))));
    driver::answer(*f.lastAlert(), ui::alertFirstButton);
    f.app.executor().advance(200ms);
    f.doubleClickTitle();
    EXPECT_EQ(f.lastAlert()->informativeText(), L10n::text("将诊断日志发送给支持团队。"));
    driver::answer(*f.lastAlert(), ui::alertFirstButton + 1);

    // A rate limit without seconds blocks nothing; any other failure has its own text.
    f.log.answers = {std::make_exception_ptr(UploadError::rateLimitedFor(std::nullopt)),
                     std::make_exception_ptr(std::runtime_error("offline"))};
    for (std::string expected : {L10n::errorMessage(std::make_exception_ptr(UploadError::rateLimitedFor(std::nullopt))),
                                 L10n::text("日志上传失败，请检查网络后重试。")}) {
        f.doubleClickTitle();
        driver::answer(*f.lastAlert(), ui::alertFirstButton);
        f.app.executor().runUntilIdle();
        EXPECT_EQ(f.lastAlert()->informativeText(), expected);
        driver::answer(*f.lastAlert(), ui::alertFirstButton);
    }
}

TEST(LoginPanel, ResultAfterTheWindowClosedIsApplicationModalAndHoldsTheUpload) {
    LoginFixture f;
    f.panel->show();
    f.doubleClickTitle();
    driver::answer(*f.lastAlert(), ui::alertFirstButton);
    f.app.executor().runUntilIdle();
    // Closing comes before the reply, so the result has no visible login window to attach to and
    // is shown without one.
    f.panel->close();
    f.log.held->finish("R-9");
    f.app.executor().runUntilIdle();
    auto result = f.lastAlert();
    ASSERT_TRUE(result && result->isShowing());
    EXPECT_EQ(result->sheetWindow(), nullptr);
    // Still uploading until the alert is answered: a new request does nothing.
    f.panel->show();
    f.doubleClickTitle();
    EXPECT_EQ(f.lastAlert(), result);
    driver::answer(*result, ui::alertFirstButton);
    // Lets the upload task see the answer and end; only then can a double click bring up a new
    // alert.
    f.app.executor().runUntilIdle();
    f.doubleClickTitle();
    EXPECT_NE(f.lastAlert(), result);
}

}  // namespace
}  // namespace velora
