/*
 * Tests the log panel on a headless application, mostly with a gated reader whose result the test
 * releases when it chooses. That makes the time during a read observable: the disabled button, the
 * progress text, a second press, or a close before the answer. A usual test submits a code, queues
 * an answer, lets the loads finish and then checks the widgets. GatedLog shares its state between
 * the test thread and the workers under one mutex and one condition variable. The last test uses a
 * real DiagnosticLog in a temporary folder instead.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogPanel.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/ui/testing/UiDriver.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
namespace driver = ui::testing;

// A log whose reads wait until the test answers them, on the worker that runs them.
class GatedLog {
public:
    using Answer = std::function<std::string()>;

    // The state is shared, not owned by this object alone, because a reader may still be running
    // on a worker when the log is destroyed.
    GatedLog() : state_(std::make_shared<State>()) {}
    ~GatedLog() {
        // Releases a read still waiting, so no worker outlives the test blocked.
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->changed.notify_all();
    }

    DiagnosticLogPanel::Reader reader() const {
        // Captures the shared pointer by value, so the state lives as long as any copy of the
        // reader.
        return [state = state_](std::string_view password) {
            std::unique_lock lock(state->mutex);
            // The password is recorded before the wait, so waitForReads can see a read that has
            // started but has no answer yet.
            state->passwords.emplace_back(password);
            state->changed.notify_all();
            std::string code(password);
            // A read goes on when the shared queue has an answer, when one is queued for its own
            // code, or when the log is closed. Looking up keyed[code] adds an empty queue for a
            // new code, which is harmless under the lock.
            auto ready = [&] { return !state->answers.empty() || !state->keyed[code].empty() || state->closed; };
            state->changed.wait(lock, ready);
            // An answer meant for this code goes before the shared ones.
            auto& queue = state->keyed[code].empty() ? state->answers : state->keyed[code];
            // Reached with nothing queued only after closing; the read then ends with an empty
            // text.
            if (queue.empty()) return std::string();
            Answer answer = std::move(queue.front());
            queue.pop_front();
            // The answer runs without the lock, so a slow or throwing one does not hold up the
            // test thread or other reads.
            lock.unlock();
            return answer();
        };
    }

    void answer(Answer answer) {
        std::lock_guard lock(state_->mutex);
        state_->answers.push_back(std::move(answer));
        state_->changed.notify_all();
    }
    // An answer for the read of this code only (reads in flight together run in any order).
    void answerFor(const std::string& password, Answer answer) {
        std::lock_guard lock(state_->mutex);
        state_->keyed[password].push_back(std::move(answer));
        // Wakes all waiting reads, because a single wake-up could go to a read of another code,
        // which would just wait again.
        state_->changed.notify_all();
    }
    std::vector<std::string> passwords() const {
        std::lock_guard lock(state_->mutex);
        return state_->passwords;
    }
    bool waitForReads(std::size_t count) const {
        std::unique_lock lock(state_->mutex);
        // Gives up after five seconds and returns false, so a read that does not start fails the
        // test instead of hanging it.
        return state_->changed.wait_for(lock, 5s, [&] { return state_->passwords.size() >= count; }) ||
               state_->passwords.size() >= count;
    }

private:
    // Everything here is read and written under the mutex; each change is followed by a
    // notification on the condition variable.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> passwords;
        std::deque<Answer> answers;
        std::map<std::string, std::deque<Answer>> keyed;
        bool closed = false;
    };
    std::shared_ptr<State> state_;
};

std::string text(const char* chinese) {
    return L10n::text(chinese);
}

struct PanelTest : ::testing::Test {
    driver::HeadlessApplication app;
    GatedLog log;
    // Declared after the log because it takes its reader from it. Members are destroyed in reverse
    // order, so the panel goes first, then the log, which releases waiting reads, and the
    // application last.
    std::shared_ptr<DiagnosticLogPanel> panel = DiagnosticLogPanel::make(log.reader());

    // Waits until every load the panel started has come back (a running load holds the panel).
    void finishLoads() {
        // One remaining owner means the fixture alone holds the panel and no load is running. A
        // test that kept another shared pointer to the panel would wait here until the time limit.
        ASSERT_TRUE(app.executor().runUntil([&] { return panel.use_count() == 1; }, 30s));
    }
    void submit(std::string_view code) {
        panel->show();
        // Selects what an earlier submit left in the field, so the new code replaces it instead of
        // being added to it.
        panel->password().selectText();
        driver::type(panel->password(), code);
        driver::click(panel->unlock());
        app.executor().runUntilIdle();
    }
};

TEST_F(PanelTest, LoadShowsProgressThenOneOutcomePerResultKind) {
    struct Case {
        const char* name;
        GatedLog::Answer answer;
        std::string shownText;
        std::string status;
    } cases[] = {
        {"rows", [] { return std::string("{\"a\":1}\n{\"b\":2}"); }, "{\"a\":1}\n{\"b\":2}",
         text("日志已解密，仅在本窗口显示。")},
        {"no rows", [] { return std::string(); }, "", text("暂无日志")},
        {"wrong code", []() -> std::string { throw DiagnosticLog::ReadError(DiagnosticLog::ReadError::incorrectKey); },
         "", text("密钥不正确")},
        {"damaged", []() -> std::string { throw DiagnosticLog::ReadError(DiagnosticLog::ReadError::damaged); }, "",
         text("无法读取日志，文件可能损坏或无法访问。")},
        {"file error",
         []() -> std::string { throw std::system_error(std::make_error_code(std::errc::permission_denied)); }, "",
         text("无法读取日志，文件可能损坏或无法访问。")},
    };
    // One panel serves all cases in turn, so each case also shows that the panel can load again
    // after the previous outcome, errors included.
    for (const auto& c : cases) {
        // Puts rows in place so that the check for an empty text view below proves that loading
        // clears them.
        panel->text().setText("earlier rows");
        submit("abc123");
        EXPECT_FALSE(panel->unlock().enabled()) << c.name;
        EXPECT_EQ(panel->status().text(), text("正在解密日志…")) << c.name;
        EXPECT_EQ(panel->text().text(), "") << c.name << ": cleared before the read starts";

        // Queued only after the progress checks: the read is held until now, so the loading state
        // cannot pass by unseen.
        log.answer(c.answer);
        finishLoads();
        EXPECT_TRUE(panel->unlock().enabled()) << c.name;
        EXPECT_EQ(panel->text().text(), c.shownText) << c.name;
        EXPECT_EQ(panel->status().text(), c.status) << c.name;
        EXPECT_EQ(panel->password().text(), "abc123") << c.name << ": the typed text stays";
    }
}

TEST_F(PanelTest, TheTypedTextGoesUnchangedEvenEmpty) {
    submit("");
    log.answer([]() -> std::string { throw DiagnosticLog::ReadError(DiagnosticLog::ReadError::incorrectKey); });
    finishLoads();
    // The spaces at both ends and in the middle must arrive as typed, and the empty code before it
    // must reach the reader too.
    submit(" 12 34 ");
    log.answer([] { return std::string(); });
    finishLoads();
    EXPECT_EQ(log.passwords(), (std::vector<std::string>{"", " 12 34 "}));
    EXPECT_EQ(panel->status().text(), text("暂无日志"));
}

TEST_F(PanelTest, ASecondPressWhileReadingStartsNothing) {
    submit("abc123");
    ASSERT_TRUE(log.waitForReads(1));
    // A click on the disabled button is refused; the direct call and the Return key below are two
    // further ways to start a load, and neither may cause a second read.
    EXPECT_FALSE(driver::click(panel->unlock()));
    panel->load();
    driver::pressKey(panel->window(), ui::Key::returnKey);
    app.executor().runUntilIdle();
    log.answer([] { return std::string("row"); });
    finishLoads();
    EXPECT_EQ(log.passwords().size(), 1u);
}

TEST_F(PanelTest, ReturnInTheFieldLoadsTheTextBeingTyped) {
    panel->show();
    driver::type(panel->password(), "typed");
    // The field is still being edited when Return arrives, so the load has to take the editor's
    // text and not an older committed value.
    ASSERT_TRUE(panel->password().isEditing());
    driver::pressKey(panel->window(), ui::Key::returnKey);
    app.executor().runUntilIdle();
    ASSERT_TRUE(log.waitForReads(1));
    EXPECT_EQ(log.passwords(), std::vector<std::string>{"typed"});
    EXPECT_EQ(panel->password().text(), "typed") << "the edit is committed";
    log.answer([] { return std::string("row"); });
    finishLoads();
}

TEST_F(PanelTest, ClosingDuringAReadDropsItsResultAndClearsTheWindow) {
    submit("abc123");
    ASSERT_TRUE(log.waitForReads(1));
    ASSERT_TRUE(driver::closeBox(panel->window()));
    EXPECT_FALSE(panel->window().isVisible());
    // Closing ends the loading state at once, without waiting for the read that is still blocked.
    EXPECT_TRUE(panel->unlock().enabled());
    EXPECT_EQ(panel->window().firstResponder(), nullptr);

    // The answer comes after the close; the checks below prove that the late rows do not reach the
    // reopened window.
    log.answer([] { return std::string("secret rows"); });
    finishLoads();
    panel->show();
    EXPECT_EQ(panel->password().text(), "");
    EXPECT_EQ(panel->password().currentEditorText(), "");
    EXPECT_EQ(panel->text().text(), "");
    EXPECT_EQ(panel->status().text(), "");
    EXPECT_TRUE(panel->unlock().enabled());
    EXPECT_EQ(panel->window().firstResponder(), &panel->password());
}

TEST_F(PanelTest, AResultOfAnOlderLoadIsDropped) {
    // Close and load again before the first read answers: only the second result is shown.
    submit("first");
    ASSERT_TRUE(log.waitForReads(1));
    panel->window().close();
    submit("second");
    ASSERT_TRUE(log.waitForReads(2));
    // Both reads are waiting now, and an answer in the shared queue could be taken by either, so
    // each one is tied to its code.
    log.answerFor("second", [] { return std::string("new rows"); });
    log.answerFor("first", [] { return std::string("old rows"); });
    finishLoads();
    // Holds whichever read comes back last, because the older load's result is dropped even when
    // it arrives after the newer one.
    EXPECT_EQ(panel->text().text(), "new rows");
}

TEST_F(PanelTest, WindowIsBuiltAsSpecifiedAndShowCentresOnlyWhenHidden) {
    ui::Window& window = panel->window();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.title(), text("开发诊断日志"));
    EXPECT_EQ(window.contentSize(), (ui::Size{760, 480}));
    EXPECT_EQ(window.minSize(), (ui::Size{560, 320}));
    EXPECT_TRUE(window.style().closable && window.style().resizable && !window.style().miniaturizable);
    EXPECT_TRUE(panel->password().secure());
    EXPECT_EQ(panel->password().placeholder(), text("输入日志解密密钥"));
    EXPECT_EQ(panel->password().accessibilityLabel(), text("输入日志解密密钥"));
    EXPECT_EQ(panel->unlock().title(), text("解密 / 刷新日志"));
    EXPECT_EQ(panel->text().font(), ui::Font::monospaced(12));
    EXPECT_FALSE(panel->text().editable());

    panel->show();
    ui::Rect centred = window.frame();
    EXPECT_EQ(centred.midX(), 720);
    EXPECT_EQ(window.firstResponder(), &panel->password());
    // Moves the window off centre while it is visible, so that a second centring would show up as
    // a changed origin.
    window.setFrame({{10, 10}, centred.size});
    panel->show();
    EXPECT_EQ(window.frame().origin, (ui::Point{10, 10})) << "a visible window is not centred again";
    window.close();
    panel->show();
    EXPECT_EQ(window.frame(), centred);
}

TEST_F(PanelTest, LayoutHoldsItsConstraintsAtEverySize) {
    panel->show();
    for (ui::Size size : {ui::Size{760, 480}, ui::Size{560, 292}, ui::Size{1200, 900}}) {
        panel->window().setContentSize(size);
        // The message is evaluated only when the check fails, and then the list has at least one
        // entry, so front() is valid.
        EXPECT_TRUE(ui::violatedConstraints(panel->constraints()).empty())
            << size.width << "x" << size.height << ": " << ui::violatedConstraints(panel->constraints()).front();
    }
    panel->window().setContentSize({760, 480});
    // The height is 440 - 24 - 22 - 13 = 381: two gaps of 12 and the two rows of controls and
    // status are taken off the content height without its margins.
    EXPECT_EQ(panel->scroll().frame(), (ui::Rect{{0, 0}, {720, 440 - 2 * 12 - 22 - 13}}));
    EXPECT_EQ(panel->unlock().frame().size, panel->unlock().fittingSize()) << "the button keeps its natural size";
    EXPECT_EQ(panel->password().frame().size.width + 12 + panel->unlock().frame().size.width, 720)
        << "the field takes the free width";
}

TEST(DiagnosticLogPanelWithTheRealLog, AWrongCodeReadsAsIncorrectKey) {
    driver::HeadlessApplication app;
    velora::testing::TempRoot root;
    DiagnosticLog::Settings settings;
    settings.folder = root.path() / "logs";
    auto diagnostics = std::make_shared<DiagnosticLog>(settings);
    // Gives the log a row, so the wrong code is tested against a log with content and not an empty
    // one.
    diagnostics->record("app.start");
    auto panel = DiagnosticLogPanel::make([diagnostics](std::string_view code) { return diagnostics->read(code); });
    panel->show();
    driver::type(panel->password(), "not-the-code");
    driver::pressKey(panel->window(), ui::Key::returnKey);
    ASSERT_TRUE(app.executor().runUntil([&] { return panel->unlock().enabled(); }, 30s));
    EXPECT_EQ(panel->status().text(), text("密钥不正确"));
    EXPECT_EQ(panel->text().text(), "");
}

}  // namespace
}  // namespace velora
