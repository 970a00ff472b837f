/*
 * Tests the sheet without a display, on a headless application whose executor runs only when told
 * to. `SheetFixture` opens a panel on a parent window and stands in for its owner: a submission is
 * recorded in `submitted` and then waits in `held`, or goes to a real store whose downloads wait
 * in `downloads`. The fixture's helpers run the executor until idle after each action, so their
 * callers see the settled outcome. Tests that look at the state between two turns call the driver
 * or the box directly and run the executor themselves.
 */
#include "VeloraClient/configuration-documents/domain-source-sheet/DomainSourcePanel.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <stdexcept>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/testing/UiDriver.h"
#include "runtime/Bytes.h"
#include "runtime/ReplyBox.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

namespace driver = ui::testing;
using SourceError = DomainConfigurationStore::SourceError;

// The store accepts this text although its keys are unquoted and its strings are in single quotes,
// which strict JSON forbids; the last step of the failure test depends on that.
const std::string validDocument =
    "{oU:[{name:'a',url:'https://login.example'}],sU:'https://s.example',"
    "jU:'https://j.example'}";

// A parent window with the sheet open on it, a real store whose downloads the test answers, and an
// owner callback that either waits for the test's answer or passes the text to the store.
struct SheetFixture {
    // Members are built in this order and destroyed in reverse. `defaults` needs the path of
    // `root`, and `store` is given a raw pointer to `defaults` and callbacks that use `app` and
    // `downloads`, so it has to come after them all.
    driver::HeadlessApplication app;
    testing::TempRoot root;
    UserDefaults defaults{root.path() / "defaults.plist"};
    // A deque keeps references to its elements valid when another is appended, so a download still
    // waiting on its box is not disturbed by a later one. The front is the oldest request, the
    // back the newest.
    std::deque<ReplyBox<DocumentReply>> downloads;
    std::shared_ptr<DomainConfigurationStore> store;
    std::shared_ptr<ui::Window> parent = ui::Window::make({480, 360}, {.titled = true, .closable = true});
    std::shared_ptr<DomainSourcePanel> panel;
    std::vector<std::string> submitted;
    // Unanswered submissions wait here; with `toStore` set they go to the store instead.
    std::optional<ReplyBox<bool>> held;
    bool toStore = false;
    int closes = 0;

    explicit SheetFixture(std::string_view address = "https://oss.example.com/tesmora/s.json") {
        app.backend().setScreens({{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}}});
        DomainConfigurationStore::Settings settings;
        settings.cacheURL = root.path() / "Support/Tesmora/domain-config.json";
        settings.defaults = &defaults;
        settings.record = [](std::string_view, DiagnosticLog::Fields) {};
        // The store's clock is the executor's, so its time follows the test's turns and not the
        // real clock.
        settings.uptime = [this] { return app.executor().uptime(); };
        settings.download = [this](std::string) -> Task<DocumentReply> {
            // Every download gets a box of its own and stays suspended until the test finishes
            // that box; nothing touches the network.
            downloads.emplace_back();
            co_return co_await downloads.back();
        };
        store = DomainConfigurationStore::make(std::move(settings));
        panel = DomainSourcePanel::make(store);
        panel->onSubmit = [this](std::string text) -> Task<bool> {
            // Recorded before the two ways part, so `submitted` also counts the texts that go to
            // the store.
            submitted.push_back(text);
            // The store's result, or the error it throws, reaches the panel unchanged.
            if (toStore) co_return co_await store->updateSource(text);
            held = ReplyBox<bool>();
            co_return co_await *held;
        };
        panel->onClose = [this] {
            // The window is gone by the time the owner hears of it.
            EXPECT_FALSE(panel->window().isVisible());
            ++closes;
        };
        parent->makeKeyAndOrderFront();
        panel->open(*parent, address);
        app.executor().runUntilIdle();
    }
    ~SheetFixture() {
        // Coroutines still waiting are answered and run to their end while the members they use
        // through `this` are alive. Boxes the test has answered already are finished once more
        // here, so a second `finish` must do no harm.
        if (held) held->finish(false);
        for (auto& box : downloads) box.finish(DocumentReply{.status = 404});
        app.executor().runUntilIdle();
    }

    // Needs a submission first, with `toStore` off: `held` is empty until `onSubmit` has filled
    // it, and an empty optional must not be dereferenced.
    void answer(bool result) {
        held->finish(result);
        app.executor().runUntilIdle();
    }
    // The error comes out of the `co_await` in `onSubmit`, as if the owner had thrown it.
    void fail(std::exception_ptr error) {
        held->fail(std::move(error));
        app.executor().runUntilIdle();
    }
    void pressKey(ui::Key key) {
        driver::pressKey(panel->window(), key);
        app.executor().runUntilIdle();
    }
    // False means that the button did not take the click, which is what the tests expect of a
    // disabled one.
    bool click(ui::Button& button) {
        bool clicked = driver::click(button);
        app.executor().runUntilIdle();
        return clicked;
    }
    // Both halves are needed: after the sheet has ended, its window stays visible until a later
    // turn while the parent no longer has it attached.
    bool sheetIsUp() const { return parent->attachedSheet() == &panel->window() && panel->window().isVisible(); }

    // The editing state: everything enabled, no spinner, focus in the field.
    void expectEditing() const {
        EXPECT_FALSE(panel->working());
        EXPECT_FALSE(panel->finishing());
        EXPECT_TRUE(panel->address().enabled());
        EXPECT_TRUE(panel->confirm().enabled());
        EXPECT_TRUE(panel->cancel().enabled());
        EXPECT_FALSE(panel->spinner().isAnimating());
        EXPECT_FALSE(panel->spinner().isShown());
        EXPECT_EQ(panel->window().firstResponder(), &panel->address());
        EXPECT_TRUE(sheetIsUp());
    }
    // Submitting or finishing: nothing can be used.
    void expectLocked(bool spinning) const {
        // `spinning` tells the two locked states apart: true while the owner works, false once the
        // sheet is finishing.
        EXPECT_FALSE(panel->address().enabled());
        EXPECT_FALSE(panel->confirm().enabled());
        EXPECT_FALSE(panel->cancel().enabled());
        EXPECT_EQ(panel->spinner().isAnimating(), spinning);
        EXPECT_EQ(panel->spinner().isShown(), spinning);
    }
};

// The first line of each failure message; a reason, if there is one, follows after a line break.
std::string failureText() {
    return L10n::text("更新泰摩拉配置文件失败");
}

// The scheme takes 8 of the 16 characters, which leaves 8. Eight accented letters fill them
// although they are 16 code points, so the "x" is dropped; two flags leave room for "abcdef". The
// Chinese text has 20 characters and keeps 16, which a cut by bytes would get wrong.
TEST(DomainSourcePanel, DisplayAddressKeepsTheFirstSixteenCharactersAsTheUserSeesThem) {
    struct Case {
        std::string address;
        std::string shown;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"https://oss.example.com/tesmora/s.json", "https://oss.exam"},
             {"https://oss.exam", "https://oss.exam"},
             {"https://oss.exa", "https://oss.exa"},
             {"https://oss.examp", "https://oss.exam"},
             {"", ""},
             // Combining accents and a flag count as one character each, never cut apart.
             {"https://e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301x",
              "https://e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"},
             {"https://\U0001F1E8\U0001F1F3\U0001F1E8\U0001F1F3abcdefgh",
              "https://\U0001F1E8\U0001F1F3\U0001F1E8\U0001F1F3abcdef"},
             {"配置地址配置地址配置地址配置地址配置地址", "配置地址配置地址配置地址配置地址"},
         }) {
        EXPECT_EQ(DomainSourcePanel::displayAddress(c.address), c.shown) << c.address;
    }
}

TEST(DomainSourcePanel, OpensAsAnEmptySheetWithTheAddressInForceInTheHelp) {
    SheetFixture f;
    ui::Window& sheet = f.panel->window();
    EXPECT_TRUE(f.sheetIsUp());
    EXPECT_EQ(sheet.sheetParent(), f.parent.get());
    EXPECT_EQ(sheet.title(), L10n::text("OSS 配置地址"));
    // Without a close button, the user leaves the sheet through its own buttons and their keys.
    EXPECT_FALSE(sheet.style().closable || sheet.style().miniaturizable || sheet.style().resizable);
    EXPECT_EQ(sheet.contentSize(), (ui::Size{560, 230}));
    EXPECT_EQ(f.panel->address().text(), "") << "the address in force is never pre-filled";
    EXPECT_EQ(f.panel->address().currentEditorText(), "");
    // Holds even for the empty field: it shows that opening has started an edit, in which the
    // first typed text replaces the selection.
    EXPECT_TRUE(f.panel->address().isSelectingAll());
    EXPECT_EQ(f.panel->address().placeholder(), L10n::text("输入 HTTPS 配置源网址"));
    EXPECT_EQ(f.panel->address().accessibilityLabel(), L10n::text("OSS 配置地址"));
    EXPECT_EQ(f.panel->help().text(),
              L10n::text("输入配置源的 HTTPS 网址；留空使用默认地址。当前配置域名：") + "\nhttps://oss.exam");
    EXPECT_FALSE(f.panel->help().toolTip());
    EXPECT_EQ(f.panel->help().textColor().role, ui::ColorRole::secondaryLabel);
    EXPECT_EQ(f.panel->message().text(), "");
    EXPECT_EQ(f.panel->confirm().title(), L10n::text("确定"));
    EXPECT_EQ(f.panel->cancel().title(), L10n::text("取消"));
    // The window turns Return and Escape into presses of these two buttons, so the keys follow the
    // buttons' enabled state.
    EXPECT_EQ(f.panel->confirm().keyEquivalent(), "\r");
    EXPECT_EQ(f.panel->cancel().keyEquivalent(), "\x1b");
    f.expectEditing();
    EXPECT_EQ(f.closes, 0);
    EXPECT_TRUE(f.submitted.empty());

    // A short address is shown whole; a panel shows nothing before it is opened, and opening
    // empties whatever its field held.
    auto other = DomainSourcePanel::make(f.store);
    // A parent of its own, because the fixture's window already carries a sheet.
    auto otherParent = ui::Window::make({480, 360}, {.titled = true});
    otherParent->makeKeyAndOrderFront();
    // Both values are planted before opening, so the empty field and the missing tool tip further
    // down prove that `open` resets them and not merely that they started empty.
    other->address().setText("left over");
    other->help().setToolTip("stale");
    EXPECT_FALSE(other->window().isVisible());
    other->open(*otherParent, "https://a.b/c");
    EXPECT_TRUE(other->window().isVisible());
    EXPECT_EQ(other->address().text(), "");
    EXPECT_FALSE(other->help().toolTip());
    EXPECT_EQ(other->help().text(),
              L10n::text("输入配置源的 HTTPS 网址；留空使用默认地址。当前配置域名：") + "\nhttps://a.b/c");
}

// The y axis points up, so `maxY()` is a row's top edge and each row is checked against the bottom
// (`origin.y`) of the one above. The help starts at 230 - 20 = 210, and the later rows follow at
// gaps of 12.
TEST(DomainSourcePanel, LayoutHangsTheRowsFromTheTopAtTheTableDistances) {
    SheetFixture f;
    EXPECT_EQ(ui::violatedConstraints(f.panel->constraints()), std::vector<std::string>{});
    // Fake metrics: 12-point lines, 21-point buttons.
    const ui::Rect help = f.panel->help().frameInWindow();
    const ui::Rect address = f.panel->address().frameInWindow();
    const ui::Rect message = f.panel->message().frameInWindow();
    EXPECT_EQ(help.origin.x, 24);
    EXPECT_EQ(help.size.width, 512);
    EXPECT_EQ(help.maxY(), 230 - 20);
    EXPECT_EQ(address.size, (ui::Size{512, 28}));
    EXPECT_EQ(address.maxY(), help.origin.y - 12);
    // Four lines of 12 points; the height is the same while the message is still empty, so the
    // buttons do not move when a text appears.
    EXPECT_EQ(message.size, (ui::Size{512, 48}));
    EXPECT_EQ(message.maxY(), address.origin.y - 12);
    const ui::Rect confirm = f.panel->confirm().frameInWindow();
    const ui::Rect cancel = f.panel->cancel().frameInWindow();
    const ui::Rect spinner = f.panel->spinner().frameInWindow();
    // The button row is built from the right: confirm spans 446 to 536, cancel 344 to 434 and the
    // spinner 316 to 332, with 12 points between neighbours.
    EXPECT_EQ(confirm.maxX(), 536);
    EXPECT_EQ(confirm.size.width, 90);
    EXPECT_EQ(cancel.maxX(), confirm.origin.x - 12);
    EXPECT_EQ(cancel.size.width, 90);
    EXPECT_EQ(spinner.size, (ui::Size{16, 16}));
    EXPECT_EQ(spinner.maxX(), cancel.origin.x - 12);
    EXPECT_EQ(confirm.maxY(), message.origin.y - 12);
    EXPECT_GT(confirm.origin.y, 0) << "the buttons fit in the sheet";

    // A failure with a long reason takes up to four lines; the rows still keep the table.
    f.panel->onSubmit = [](std::string) -> Task<bool> {
        // The `co_return` after the throw is never reached but makes the lambda a coroutine.
        // Without it the error would leave the call itself instead of coming out of the awaited
        // task.
        throw std::runtime_error(std::string(600, 'x'));
        co_return false;
    };
    f.click(f.panel->confirm());
    EXPECT_EQ(ui::violatedConstraints(f.panel->constraints()), std::vector<std::string>{});
    EXPECT_EQ(f.panel->message().frameInWindow().size.height, 48);
}

// The text is taken from the field's editor, since the user may confirm before the edit is
// committed. Each case gets a fresh fixture, because a submission here is left unanswered and the
// sheet stays locked.
TEST(DomainSourcePanel, SubmittingPassesTheTextAsTypedAndLocksTheSheet) {
    struct Case {
        const char* name;
        std::string typed;
        // How the user confirms: Return while still editing, or the OK button.
        bool byReturn;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"Return while editing", "  https://cfg.example/x.json ", true},
             {"OK button", "https://cfg.example", false},
             {"empty field means the default", "", false},
             {"empty field by Return", "", true},
         }) {
        SCOPED_TRACE(c.name);
        SheetFixture f;
        if (!c.typed.empty()) {
            ASSERT_TRUE(driver::type(f.panel->address(), c.typed));
        }
        // True in the cases without typing as well, as opening the sheet already starts the edit.
        ASSERT_TRUE(f.panel->address().isEditing());
        if (c.byReturn) {
            f.pressKey(ui::Key::returnKey);
        } else {
            ASSERT_TRUE(f.click(f.panel->confirm()));
        }
        EXPECT_EQ(f.submitted, std::vector<std::string>{c.typed}) << "passed on untrimmed";
        // Submitting ends the edit, so the text has moved from the editor into the field's value.
        EXPECT_EQ(f.panel->address().text(), c.typed) << "the edit was committed";
        EXPECT_TRUE(f.panel->working());
        f.expectLocked(true);
        EXPECT_EQ(f.panel->message().text(), L10n::text("正在更新配置…"));
        EXPECT_EQ(f.panel->message().textColor().role, ui::ColorRole::secondaryLabel);

        // Nothing dismisses or resubmits the sheet while the owner works.
        f.pressKey(ui::Key::returnKey);
        f.pressKey(ui::Key::enter);
        f.pressKey(ui::Key::escape);
        // The buttons are disabled, so neither click is taken.
        EXPECT_FALSE(f.click(f.panel->confirm()));
        EXPECT_FALSE(f.click(f.panel->cancel()));
        // Direct calls pass by the disabled buttons, so `submit` and `cancelSheet` must check the
        // working state themselves.
        f.panel->submit();
        f.panel->cancelSheet();
        f.app.executor().runUntilIdle();
        EXPECT_EQ(f.submitted.size(), 1u);
        EXPECT_TRUE(f.sheetIsUp());
        EXPECT_FALSE(f.panel->finishing());
        EXPECT_EQ(f.closes, 0);
    }
}

TEST(DomainSourcePanel, SuccessClosesTheSheetOnALaterTurnAndCallsOnCloseOnce) {
    SheetFixture f;
    driver::type(f.panel->address(), "https://cfg.example");
    f.click(f.panel->confirm());
    // The box is finished directly and not through `answer`, which would run the executor and
    // close the sheet before the `onClose` below is in place.
    f.held->finish(true);
    // Resumes the owner's task only: the sheet has ended but its window closes on the next turn.
    bool endedBeforeClose = false;
    f.panel->onClose = [&] {
        // The panel detaches the sheet from its parent before the window closes, so the owner
        // could already show another sheet from within `onClose`.
        endedBeforeClose = f.parent->attachedSheet() == nullptr && f.panel->finishing();
        EXPECT_FALSE(f.panel->window().isVisible());
        ++f.closes;
    };
    f.app.executor().runUntilIdle();
    EXPECT_TRUE(endedBeforeClose);
    EXPECT_EQ(f.closes, 1);
    // The text can still be read after closing, because the fixture keeps the panel alive.
    EXPECT_EQ(f.panel->message().text(), L10n::text("更新泰摩拉配置文件成功"));
    EXPECT_EQ(f.panel->message().textColor().role, ui::ColorRole::secondaryLabel);
    EXPECT_TRUE(f.panel->finishing());
    EXPECT_FALSE(f.panel->working());
    f.expectLocked(false);
    EXPECT_EQ(f.parent->attachedSheet(), nullptr);
    EXPECT_FALSE(f.panel->window().isVisible());

    // A finished panel stays finished.
    f.panel->submit();
    // With `finishing` set, both calls return without effect: there is no second submission and
    // `onClose` is not called again.
    f.panel->cancelSheet();
    f.app.executor().runUntilIdle();
    EXPECT_EQ(f.submitted.size(), 1u);
    EXPECT_EQ(f.closes, 1);
}

TEST(DomainSourcePanel, CancelAndEscapeEndTheSheetWithoutSubmitting) {
    for (bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "Cancel");
        SheetFixture f;
        driver::type(f.panel->address(), "https://typed.example");
        if (escape) {
            // The driver is called directly here: the fixture's `pressKey` and `click` would run
            // the executor until idle and skip the state between ending and closing that is
            // checked next.
            driver::pressKey(f.panel->window(), ui::Key::escape);
        } else {
            ASSERT_TRUE(driver::click(f.panel->cancel()));
        }
        // Ended at once, closed on a later turn.
        EXPECT_TRUE(f.panel->finishing());
        f.expectLocked(false);
        EXPECT_EQ(f.parent->attachedSheet(), nullptr);
        // The window outlives the end of the sheet by a turn, and `onClose` waits for the window.
        EXPECT_TRUE(f.panel->window().isVisible());
        EXPECT_EQ(f.closes, 0);
        f.app.executor().runUntilIdle();
        EXPECT_FALSE(f.panel->window().isVisible());
        EXPECT_EQ(f.closes, 1);
        EXPECT_TRUE(f.submitted.empty());
        EXPECT_EQ(f.panel->message().text(), "");

        // Another run of the executor must find no second close left in the queue.
        f.app.executor().runUntilIdle();
        EXPECT_EQ(f.closes, 1);
    }
}

// The reason depends on how the owner failed: a false result takes the store's last update error,
// if it has one; an error with a user text gives that text; any other error gives a general
// sentence, so "internal detail" is not shown.
TEST(DomainSourcePanel, AFailureShowsWhyAndTheSheetCanBeUsedAgain) {
    struct Case {
        const char* name;
        std::function<void(SheetFixture&)> fail;
        std::string shown;
    };
    const std::string busy = *SourceError(SourceError::Case::busy).errorDescription();
    const std::string invalid = *SourceError(SourceError::Case::invalidURL).errorDescription();
    const std::string badDocument = *SourceError(SourceError::Case::invalidConfiguration).errorDescription();
    for (const Case& c : std::initializer_list<Case>{
             {"false with no store message: the failure line alone", [](SheetFixture& f) { f.answer(false); },
              failureText()},
             {"refused while busy",
              [](SheetFixture& f) { f.fail(std::make_exception_ptr(SourceError(SourceError::Case::busy))); },
              failureText() + "\n" + busy},
             {"an error without a user text",
              [](SheetFixture& f) { f.fail(std::make_exception_ptr(std::runtime_error("internal detail"))); },
              failureText() + "\n" + L10n::text("操作未完成，请稍后重试。")},
         }) {
        SCOPED_TRACE(c.name);
        SheetFixture f;
        driver::type(f.panel->address(), "https://typed.example");
        f.pressKey(ui::Key::returnKey);
        c.fail(f);
        EXPECT_EQ(f.panel->message().text(), c.shown);
        EXPECT_EQ(f.panel->message().textColor().role, ui::ColorRole::systemRed);
        f.expectEditing();
        // The address survives the failure and is being edited again, so the user can correct it
        // without retyping.
        EXPECT_EQ(f.panel->address().currentEditorText(), "https://typed.example");
        EXPECT_EQ(f.closes, 0);

        // Corrected and submitted again in the same sheet, by Return.
        driver::type(f.panel->address(), "/s.json");
        f.pressKey(ui::Key::returnKey);
        // The second typing was added to the end, so editing resumes with the insertion point
        // after the old text. A full selection, as at opening, would have left just "/s.json".
        EXPECT_EQ(f.submitted.back(), "https://typed.example/s.json");
        EXPECT_EQ(f.panel->message().text(), L10n::text("正在更新配置…"));
        EXPECT_EQ(f.panel->message().textColor().role, ui::ColorRole::secondaryLabel);
        // The second submission has to be answered before Cancel can work, as the button is
        // disabled while the owner is busy.
        f.answer(false);
        f.click(f.panel->cancel());
        EXPECT_EQ(f.closes, 1);
    }

    // Through the real store: a refused address and a download it cannot use.
    SheetFixture f;
    f.toStore = true;
    driver::type(f.panel->address(), "http://plain.example");
    f.pressKey(ui::Key::returnKey);
    EXPECT_EQ(f.panel->message().text(), failureText() + "\n" + invalid);
    // The plain HTTP address is turned down before a download is started.
    EXPECT_TRUE(f.downloads.empty());
    f.expectEditing();

    f.panel->address().setText("https://cfg.example");
    f.click(f.panel->confirm());
    ASSERT_EQ(f.downloads.size(), 1u);
    // The download itself succeeds with status 200; it is the content, an empty object, that the
    // store cannot use.
    f.downloads.front().finish(DocumentReply{.status = 200, .body = toBytes("{}"), .bytesReceived = 2});
    f.app.executor().runUntilIdle();
    // The reason on the sheet is the same text the store keeps as its last update error.
    EXPECT_EQ(f.store->lastUpdateErrorMessage(), badDocument);
    EXPECT_EQ(f.panel->message().text(), failureText() + "\n" + badDocument);
    EXPECT_EQ(f.panel->message().textColor().role, ui::ColorRole::systemRed);
    f.expectEditing();

    // The next try succeeds and makes the address the source.
    f.click(f.panel->confirm());
    // OK was pressed without typing again: the address kept after the failure is what starts this
    // second download.
    ASSERT_EQ(f.downloads.size(), 2u);
    f.downloads.back().finish(
        DocumentReply{.status = 200, .body = toBytes(validDocument), .bytesReceived = validDocument.size()});
    f.app.executor().runUntilIdle();
    EXPECT_EQ(f.store->sourceURL().get(), "https://cfg.example/s.json");
    EXPECT_EQ(f.panel->message().text(), L10n::text("更新泰摩拉配置文件成功"));
    EXPECT_EQ(f.closes, 1);
}

// With `onSubmit` empty, `submit` must give up before it changes anything: no message, no lock,
// and the edit stays open.
TEST(DomainSourcePanel, WithoutAnOwnerCallbackOkAndReturnDoNothing) {
    SheetFixture f;
    f.panel->onSubmit = nullptr;
    driver::type(f.panel->address(), "https://cfg.example");
    f.pressKey(ui::Key::returnKey);
    // The click is taken, since the button remains enabled; it simply has no effect.
    EXPECT_TRUE(f.click(f.panel->confirm()));
    EXPECT_EQ(f.panel->message().text(), "");
    EXPECT_FALSE(f.panel->working());
    f.expectEditing();
    EXPECT_EQ(f.panel->address().currentEditorText(), "https://cfg.example");
}

TEST(DomainSourcePanel, ASheetEndedAfterItsPanelWasReleasedCallsNobody) {
    SheetFixture f;
    // Clicked through the driver so that the executor does not run: the sheet has ended but the
    // closing of its window is still pending when the panel is released.
    driver::click(f.panel->cancel());
    std::weak_ptr<DomainSourcePanel> weak = f.panel;
    f.panel.reset();
    // The fixture held the last strong reference, so neither the pending close nor a callback may
    // own the panel.
    EXPECT_TRUE(weak.expired()) << "the sheet's end holds the panel weakly";
    f.app.executor().runUntilIdle();
    // When the pending close runs, it finds the panel gone and `onClose` is not called.
    EXPECT_EQ(f.closes, 0);
}

}  // namespace
}  // namespace velora
