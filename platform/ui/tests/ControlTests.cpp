/*
 * Exercises the controls, windows and alerts on a headless application, through the driver's
 * clicks, typing and answers or through direct calls. Each test that makes a control or window
 * creates the HeadlessApplication first, so it is destroyed after them. Callbacks write into local
 * counters and vectors, which show both what was delivered and what was held back. Windows tie the
 * parts together: they decide whether clicks and keys reach a control, and they hold at most one
 * sheet, be it an alert or another window.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/ui/Alert.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/ShownText.h"
#include "platform/ui/TextField.h"
#include "platform/ui/TextView.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/UiDriver.h"

namespace velora::ui {
namespace {

std::string repeat(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// The limit is inclusive and the mark comes on top of it: 1000 letters stay as they are, while
// 1001 become 1000 letters and the ellipsis. A byte that is not valid UTF-8 is replaced rather
// than dropped.
TEST(ShownText, CutsAtOneThousandClustersAndMarksTheCut) {
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {repeat("a", 1000), repeat("a", 1000)},
        {repeat("a", 1001), repeat("a", 1000) + "…"},
        // Each cluster a letter with a combining mark: cut by clusters, never inside one.
        {repeat("e\u0301", 2000), repeat("e\u0301", 1000) + "…"},
        {repeat("中", 999), repeat("中", 999)},
        {"", ""},
        {"a\xff", "a\uFFFD"},
    };
    // The byte length tells which row failed, as it differs in each: 1000, 1001, 6000, 2997, 0 and
    // 2.
    for (const auto& c : cases) EXPECT_EQ(shownText(c.text), c.shown) << c.text.size();
}

TEST(ShownText, EveryShownTextIsCutButUserInputAndTextViewsAreNot) {
    testing::HeadlessApplication app;
    std::string longText = repeat("x", 5000);
    std::string cut = repeat("x", 1000) + "…";

    auto label = Label::make(longText);
    auto button = Button::push(longText);
    auto window = Window::make({100, 100}, {});
    window->setTitle(longText);
    label->setToolTip(longText);
    // The getters return the cut text, so code that needs the full string must keep its own copy.
    EXPECT_EQ(label->text(), cut);
    EXPECT_EQ(button->title(), cut);
    EXPECT_EQ(window->title(), cut);
    EXPECT_EQ(label->toolTip(), cut);
    auto alert = Alert::make();
    alert->setMessageText(longText);
    EXPECT_EQ(alert->messageText(), cut);

    auto field = TextField::make();
    field->setText(longText);
    auto text = TextView::make();
    text->setText(longText);
    EXPECT_EQ(field->text(), longText);
    EXPECT_EQ(text->text(), longText);
}

TEST(Button, ClicksReachTheActionOnlyWhenEnabledShownAndUnblocked) {
    testing::HeadlessApplication app;
    auto window = Window::make({200, 100}, {});
    auto button = Button::push("Go");
    int clicks = 0;
    button->setOnAction([&] { ++clicks; });
    window->contentView().addSubview(button);

    EXPECT_FALSE(testing::click(*button)) << "window not shown";
    window->makeKeyAndOrderFront();
    EXPECT_TRUE(testing::click(*button));
    // Each refusal below isolates one cause: the button is enabled again before it is hidden, and
    // shown again before the sheet begins.
    button->setEnabled(false);
    EXPECT_FALSE(testing::click(*button));
    button->setEnabled(true);
    button->setHidden(true);
    EXPECT_FALSE(testing::click(*button));
    button->setHidden(false);
    auto sheet = Window::make({50, 50}, {});
    window->beginSheet(sheet, [](Response) {});
    EXPECT_FALSE(testing::click(*button)) << "a sheet blocks its parent";
    // Four clicks were refused and one was taken, so a refused click must not run the action
    // either.
    EXPECT_EQ(clicks, 1);
}

TEST(Button, CheckboxStepsItsStateBeforeTheAction) {
    testing::HeadlessApplication app;
    auto box = Button::checkbox("Launch");
    std::vector<ControlState> seen;
    // Reads the state from within the action, so a box that stepped only afterwards would record
    // off first instead of on.
    box->setOnAction([&] { seen.push_back(box->state()); });
    // The box is in no window, so performClick does not need the shown window that a driver click
    // does.
    box->performClick();
    box->performClick();
    // Mixed comes between on and off: the first two clicks gave on and off, and the next three
    // give on, mixed and off.
    box->setAllowsMixedState(true);
    box->performClick();
    box->performClick();
    box->performClick();
    EXPECT_EQ(seen, (std::vector{ControlState::on, ControlState::off, ControlState::on, ControlState::mixed,
                                 ControlState::off}));
}

TEST(TextField, EditorHoldsTheTypedTextUntilCommitted) {
    testing::HeadlessApplication app;
    auto window = Window::make({200, 100}, {});
    auto field = TextField::make();
    auto other = TextField::make();
    window->contentView().addSubview(field);
    window->contentView().addSubview(other);
    window->makeKeyAndOrderFront();

    field->setText("old");
    ASSERT_TRUE(testing::type(*field, "+new"));
    EXPECT_EQ(field->currentEditorText(), "old+new");
    EXPECT_EQ(field->text(), "old");
    // With everything selected, the next typing replaces "old+new" instead of being appended to
    // it.
    field->selectText();
    testing::type(*field, "typed");
    EXPECT_EQ(field->currentEditorText(), "typed");
    // Copies the editor's text into the field without ending the edit, which is why " more" can
    // still be added to it below.
    field->validateEditing();
    EXPECT_EQ(field->text(), "typed");
    EXPECT_TRUE(field->isEditing());

    testing::type(*field, " more");
    window->makeFirstResponder(other.get());
    EXPECT_FALSE(field->isEditing());
    EXPECT_EQ(field->text(), "typed more") << "focus leaving the field commits its edit";

    field->setEnabled(false);
    EXPECT_FALSE(testing::type(*field, "x"));
    EXPECT_FALSE(window->makeFirstResponder(field.get()));
}

TEST(ScrollView, ScrollsItsDocumentByTheWindowsScrollPosition) {
    testing::HeadlessApplication app;
    auto text = Label::wrapping();
    text->setText(repeat("line\n", 40));
    auto scroll = ScrollView::make(text);
    scroll->setFrame({{}, {200, 100}});
    scroll->layoutSubtreeIfNeeded();
    const double document = text->frame().size.height;
    // The positions below need a tall document: the area at 10 to 30 must start out of sight, and
    // an offset of document - 150 must be within reach.
    ASSERT_GT(document, 300);
    // Document coordinates start at the bottom and grow upwards, so a document 600 high shows 500
    // to 600 at first.
    EXPECT_EQ(scroll->documentVisibleRect(), (Rect{{0, document - 100}, {200, 100}})) << "the top first";

    // The last line brought into sight, as little as that takes; kept there by a new layout.
    scroll->scrollToVisible({{0, 10}, {200, 20}});
    EXPECT_EQ(scroll->documentVisibleRect(), (Rect{{0, 10}, {200, 100}}));
    scroll->scrollTo({0, 50});
    scroll->layoutSubtreeIfNeeded();
    // The offset counts from the top instead: with a height of 600, showing 50 to 150 leaves 450
    // above the visible part.
    EXPECT_EQ(scroll->position().offset(), (Size{0, document - 150}));

    // The document grows below: the part shown keeps its place from the top; shrinks: it stays inside.
    text->setText(repeat("line\n", 80));
    scroll->layoutSubtreeIfNeeded();
    // Here document is still the old height, so an unchanged offset means the same distance from
    // the top although the text has doubled.
    EXPECT_EQ(scroll->position().offset(), (Size{0, document - 150}));
    text->setText("line");
    scroll->layoutSubtreeIfNeeded();
    EXPECT_EQ(scroll->documentVisibleRect(), (Rect{{0, 0}, {200, 100}}));
    EXPECT_FALSE(scroll->position().scrolls());
}

TEST(Alert, ButtonsAnswerInOrderAndOnlyOnce) {
    testing::HeadlessApplication app;
    auto window = Window::make({200, 100}, {});
    window->makeKeyAndOrderFront();
    auto alert = Alert::make();
    alert->addButton("Upload");
    alert->addButton("Cancel");
    EXPECT_EQ(alert->buttons()[0]->keyEquivalent(), "\r");
    std::vector<Response> answers;
    alert->beginSheet(*window, [&](Response r) { answers.push_back(r); });
    ASSERT_EQ(app.backend().presentedAlerts().size(), 1u);
    // The second button answers 1001. The click on the first one comes after that answer and must
    // add nothing.
    alert->buttons()[1]->performClick();
    alert->buttons()[0]->performClick();
    EXPECT_EQ(answers, std::vector<Response>{1001});
    EXPECT_FALSE(alert->isShowing());
}

TEST(Alert, ShownOnAWindowIsItsOneSheetUntilAnswered) {
    testing::HeadlessApplication app;
    auto window = Window::make({200, 100}, {.closable = true});
    auto ok = Button::push("OK");
    ok->setKeyEquivalent("\r");
    window->contentView().addSubview(ok);
    int clicks = 0;
    ok->setOnAction([&] { ++clicks; });
    window->makeKeyAndOrderFront();

    std::vector<Response> answers;
    // A weak pointer, so that the test itself does not keep the alert alive once the block below
    // ends.
    std::weak_ptr<Alert> shown;
    {
        auto alert = Alert::make();
        shown = alert;
        alert->beginSheet(*window, [&](Response r) { answers.push_back(r); });
    }
    ASSERT_FALSE(shown.expired()) << "the window keeps the alert it shows";
    EXPECT_EQ(window->attachedAlert(), shown.lock().get());
    EXPECT_TRUE(window->hasAttachedSheet());

    auto second = Alert::make();
    // The negated response, like the -1 below, would stand out in answers if a refused sheet ever
    // called back.
    second->beginSheet(*window, [&](Response r) { answers.push_back(-r); });
    EXPECT_FALSE(second->isShowing()) << "one sheet at a time";
    window->beginSheet(Window::make({10, 10}, {}), [&](Response) { answers.push_back(-1); });
    // An attached alert is reported by attachedAlert() and hasAttachedSheet(), but not as a window
    // here.
    EXPECT_EQ(window->attachedSheet(), nullptr);
    EXPECT_FALSE(window->routeKey(Key::returnKey)) << "the sheet has the keyboard";
    EXPECT_FALSE(testing::click(*ok));
    // The window was made closable, so it is the sheet that refuses the close.
    EXPECT_FALSE(testing::closeBox(*window));
    EXPECT_EQ(clicks, 0);

    // The temporary shared_ptr from lock() keeps the alert alive until the answer has been given,
    // and is gone before expired() is checked.
    ASSERT_TRUE(testing::answer(*shown.lock(), alertFirstButton));
    EXPECT_EQ(answers, std::vector<Response>{alertFirstButton});
    EXPECT_TRUE(shown.expired()) << "released once answered";
    EXPECT_FALSE(window->hasAttachedSheet());
    // The same key was refused while the alert was up; now it reaches the OK button through its
    // key equivalent.
    EXPECT_TRUE(window->routeKey(Key::returnKey));
    EXPECT_EQ(clicks, 1);
    // Being refused earlier does not use the alert up: it can begin again once the window is free.
    second->beginSheet(*window, [&](Response r) { answers.push_back(r); });
    EXPECT_TRUE(second->isShowing());
}

}  // namespace
}  // namespace velora::ui
