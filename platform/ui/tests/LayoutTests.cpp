/*
 * Checks layout arithmetic against exact numbers: the headless backend's text measurements, the
 * frames a stack view gives its children, and the report of constraints that fail. Each test
 * creates a HeadlessApplication first, and the expected frames build on its fixed glyph sizes.
 * Coordinates have y pointing up, so the first view of a column has the largest y.
 */
#include <gtest/gtest.h>

#include "platform/ui/Button.h"
#include "platform/ui/Constraint.h"
#include "platform/ui/Label.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/StackView.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/UiDriver.h"

namespace velora::ui {
namespace {

TEST(FakeMetrics, MeasureClustersAndWrapAtWords) {
    testing::HeadlessApplication app;
    HeadlessBackend& metrics = app.backend();
    Font font = Font::system(10);
    // At 10 pt a cluster is 6 wide, so three make 18.
    EXPECT_DOUBLE_EQ(metrics.textWidth("abc", font), 18);
    // Each e with its combining accent is one cluster, so four code points measure 2 × 6 = 12.
    EXPECT_DOUBLE_EQ(metrics.textWidth("e\u0301e\u0301", font), 12);
    // The widest line counts, not the sum: 4 × 6 = 24.
    EXPECT_DOUBLE_EQ(metrics.textWidth("ab\nabcd", font), 24);
    EXPECT_EQ(metrics.metrics(font), (FontMetrics{8, -2, 0}));
    struct Case {
        const char* text;
        double width;
        double height;
    } cases[] = {
        {"aaa bbb", 42, 10},     // fits exactly
        {"aaa bbb", 41, 20},     // the second word moves down
        {"aaa\nbbb", 1000, 20},  // explicit line break
        {"aaaaaaaaaa", 24, 30},  // a long word breaks between clusters: 4 + 4 + 2
        {"", 100, 10},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(metrics.textHeight(c.text, font, c.width), c.height) << c.text;
}

TEST(StackView, ArrangesColumnsAndRowsWithGrowingAndHiddenViews) {
    testing::HeadlessApplication app;
    auto title = Label::make("abcde");  // 13 pt: 39 × 13
    auto hidden = Label::make("never");
    hidden->setHidden(true);
    auto spacer = std::make_shared<View>();
    spacer->setStackSizing({.grows = true});
    auto spinner = ProgressIndicator::spinner(ControlSize::small);
    auto ok = Button::push("OK");
    ok->setStackSizing({.width = 90});
    auto row = StackView::make(Orientation::horizontal, {spacer, spinner, ok});
    row->setSpacing(12);
    row->setStackSizing({.fills = true});
    auto column = StackView::make(Orientation::vertical, {title, hidden, row});
    column->setSpacing(10);
    column->setFrame({{0, 0}, {300, 200}});
    column->layoutSubtreeIfNeeded();

    // The column fills from the top: 200 - 13 = 187.
    EXPECT_EQ(title->frame(), (Rect{{0, 187}, {39, 13}}));
    // One gap of 10 and the row's height of 21 below the title: 187 - 10 - 21 = 156. A gap kept
    // for the hidden label would lower the row to 146.
    EXPECT_EQ(row->frame(), (Rect{{0, 156}, {300, 21}})) << "hidden views take no space";
    EXPECT_EQ(ok->frame(), (Rect{{210, 0}, {90, 21}}));
    // Placed back from the button: 210 - 12 - 16 = 182; centred in the row's height: (21 - 16) / 2
    // = 2.5.
    EXPECT_EQ(spinner->frame(), (Rect{{182, 2.5}, {16, 16}}));
    // What is left before the spinner and its gap: 182 - 12 = 170.
    EXPECT_EQ(spacer->frame().size.width, 170) << "the spacer takes the free width";
    EXPECT_EQ(column->arrangedSize(300), (Size{300, 44}));
}

TEST(Constraints, ReportRowsThatDoNotHold) {
    testing::HeadlessApplication app;
    auto window = Window::make({400, 300}, {});
    auto content = window->contentView().shared_from_this();
    auto box = std::make_shared<View>();
    window->contentView().addSubview(box);
    box->setFrame({{20, 20}, {360, 200}});
    std::vector<Constraint> table = {
        {box, Anchor::leading, Relation::equal, content, Anchor::leading, 20, "leading"},
        {box, Anchor::trailing, Relation::equal, content, Anchor::trailing, -20, "trailing"},
        {box, Anchor::top, Relation::equal, content, Anchor::top, 20, "top"},
        {box, Anchor::bottom, Relation::equal, content, Anchor::bottom, -20, "bottom"},
        {box, Anchor::height, Relation::greaterOrEqual, nullptr, Anchor::leading, 200, "height"},
    };
    // Top anchors compare as negated heights: the box's top edge is at 20 + 200 = 220, while the
    // content's 300 less the constant 20 asks for 280. The height row holds, since 200 meets its
    // minimum exactly.
    EXPECT_EQ(violatedConstraints(table), (std::vector<std::string>{"top: -220 == -280"}));
    box->setFrame({{20, 20}, {360, 260}});
    EXPECT_TRUE(violatedConstraints(table).empty());
}

}  // namespace
}  // namespace velora::ui
