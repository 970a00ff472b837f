/*
 * Checks where the connection notice appears, how long it stays and how it looks, on a headless
 * application with fake screens, pointer and clock. Each test shows the notice through the
 * fixture, moves virtual time forward and reads the panel and card back. Time passes only through
 * `advance`, so the five-second limit can be tested just before and exactly at its end. Screens
 * and pointer can be changed between shows, which lets a test take the displays away while a card
 * is up.
 */
#include "VeloraClient/windows/ConnectionFailureNotice.h"

#include <gtest/gtest.h>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/ui/testing/UiDriver.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

// Each screen is its full frame followed by its visible frame. The visible top edge is y 875 here
// and 40 + 740 = 780 on the second screen, whose right edge is x 1840.
const ui::Screen wide{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}};
const ui::Screen second{{{1440, 0}, {400, 800}}, {{1440, 40}, {400, 740}}};

struct NoticeFixture {
    ui::testing::HeadlessApplication app;
    std::shared_ptr<ConnectionFailureNotice> notice = std::make_shared<ConnectionFailureNotice>();

    NoticeFixture() {
        app.backend().setScreens({wide, second});
        app.backend().setMouseLocation({100, 100});
    }
    // The panel is tested first because it may be null, for example before the first show.
    bool visible() const { return notice->panel() && notice->panel()->isVisible(); }
};

TEST(ConnectionFailureNotice, PlacedInTheTopRightOfTheVisibleFrameUnderThePointer) {
    struct Case {
        ui::Point pointer;
        std::string message;
        ui::Rect frame;
    };
    // Fake metrics: 13-point lines are 13 high, the 11-point title 11; the text is 80 wide at most on
    // the narrow screen.
    const std::string twentyLines(20 * 40, 'x');
    // The card sits 16 from the right and 12 below the visible top: x is 1440 - 392 - 16 = 1032
    // and y is 875 - 84 - 12 = 779. The second screen is 400 wide, so the card narrows to 368,
    // which leaves 16 on both sides. A pointer on neither screen falls back to the first one. A
    // long message adds 24 to the height and no more, so its text is cut off.
    for (const Case& c : std::initializer_list<Case>{
             {{100, 100}, "short", {{1440 - 392 - 16, 875 - 84 - 12}, {392, 84}}},
             {{1500, 100}, "short", {{1840 - 368 - 16, 780 - 84 - 12}, {368, 84}}},
             {{5000, 5000}, "short", {{1440 - 392 - 16, 875 - 84 - 12}, {392, 84}}},
             {{100, 100}, twentyLines, {{1440 - 392 - 16, 875 - 108 - 12}, {392, 108}}},
         }) {
        NoticeFixture f;
        f.app.backend().setMouseLocation(c.pointer);
        f.notice->show(c.message);
        ASSERT_TRUE(f.visible());
        EXPECT_EQ(f.notice->panel()->frame(), c.frame) << c.pointer.x;
        EXPECT_EQ(ui::violatedConstraints(f.notice->card()->constraints()), std::vector<std::string>{});
    }
}

TEST(ConnectionFailureNotice, NarrowCardsMeasureTheTextAtTheMinimumWidth) {
    NoticeFixture f;
    f.notice->show(std::string(100, 'x'));
    NoticeCardView& card = *f.notice->card();
    // Equal heights show that widths below the minimum are measured as if they were the minimum.
    EXPECT_EQ(card.height(186), card.height(150));
    EXPECT_GT(card.height(150), card.height(392));
}

TEST(ConnectionFailureNotice, ShownFiveSecondsAfterTheLastShow) {
    NoticeFixture f;
    f.notice->show();
    EXPECT_EQ(f.notice->card()->messageLabel().text(), L10n::text("当前线路连接失败，尝试切换其他线路"));
    f.app.executor().advance(3s);
    f.notice->show("second", true);
    // Now at 7.9 s, past the 5 s of the first show; the second show at 3 s runs out at 8 s.
    f.app.executor().advance(4900ms);
    EXPECT_TRUE(f.visible()) << "the first timer was cancelled";
    EXPECT_EQ(f.notice->card()->messageLabel().text(), "second");
    f.app.executor().advance(100ms);
    EXPECT_FALSE(f.visible());
    // Showing the notice must not bring the application to the front.
    EXPECT_EQ(ui::Application::shared().activationCount(), 0);
}

TEST(ConnectionFailureNotice, CloseButtonHidesAtOnceAndNothingFiresLater) {
    NoticeFixture f;
    f.notice->show();
    EXPECT_FALSE(f.notice->panel()->isKeyWindow());
    ASSERT_TRUE(ui::testing::click(f.notice->card()->closeButton()));
    EXPECT_FALSE(f.visible());
    f.app.executor().advance(2s);
    f.notice->show();
    // Now at 6 s: a timer left from the first card would have fired at 5 s, while the second card
    // is due at 7 s.
    f.app.executor().advance(4s);
    EXPECT_TRUE(f.visible()) << "no timer of the first card left to hide the second early";
}

TEST(ConnectionFailureNotice, CountdownShrinksLinearlyUnlessMotionIsReduced) {
    {
        NoticeFixture f;
        f.notice->show();
        const double full = f.notice->card()->countdown().frame().size.width;
        // 392 - 22 - 66 = 304, so half time is near 152, with a tolerance of about 6.
        EXPECT_EQ(full, 392 - 22 - 66);
        EXPECT_EQ(f.notice->card()->countdownWidth(), full) << "laid out before it starts";
        f.app.executor().advance(2500ms);
        EXPECT_NEAR(f.notice->card()->countdownWidth(), full / 2, full / 50);
        f.app.executor().advance(2490ms);
        EXPECT_NEAR(f.notice->card()->countdownWidth(), 0, full / 50);
    }
    {
        NoticeFixture f;
        f.app.backend().setReduceMotion(true);
        f.notice->show();
        // Only the bar depends on the motion setting; the card still leaves after five seconds.
        EXPECT_TRUE(f.notice->card()->countdown().hidden());
        f.app.executor().advance(5s);
        EXPECT_FALSE(f.visible());
    }
}

TEST(ConnectionFailureNotice, WithoutAnyScreenNothingIsShownAndAShowingCardGoes) {
    NoticeFixture f;
    f.notice->show();
    ASSERT_TRUE(f.visible());
    f.app.backend().setScreens({});
    f.notice->show("again");
    EXPECT_FALSE(f.visible());
    f.app.backend().setScreens({wide});
    // A screen coming back must not revive the card, nor may an old timer do so.
    f.app.executor().advance(10s);
    EXPECT_FALSE(f.visible());
}

TEST(ConnectionFailureNotice, SuccessAndFailureStyling) {
    NoticeFixture f;
    for (bool success : {true, false}) {
        f.notice->show("outcome", success);
        NoticeCardView& card = *f.notice->card();
        EXPECT_EQ(card.color().role, success ? ui::ColorRole::systemGreen : ui::ColorRole::systemOrange);
        EXPECT_EQ(card.icon().symbol(), success ? ui::Symbol::checkmark : ui::Symbol::exclamationmark);
        EXPECT_EQ(card.icon().tint(), card.color());
        EXPECT_EQ(card.badge().backgroundColor(), (ui::Color{card.color().role, 0.12}));
        EXPECT_EQ(card.titleLabel().text(), L10n::text("泰摩拉云服务"));
    }
    // A rounded popover backdrop with a faint border, in a panel rounded alike.
    auto* backdrop = dynamic_cast<ui::VisualEffectView*>(f.notice->card()->view().get());
    // Ends the test on a null pointer, which the checks below would dereference.
    ASSERT_NE(backdrop, nullptr);
    EXPECT_EQ(backdrop->material(), ui::Material::popover);
    EXPECT_EQ(backdrop->cornerRadius(), 18);
    EXPECT_EQ(backdrop->borderWidth(), 0.5);
    EXPECT_EQ(backdrop->borderColor(), (ui::Color{ui::ColorRole::separator, 0.35}));
    EXPECT_EQ(f.notice->panel()->cornerRadius(), 18);
}

}  // namespace
}  // namespace velora
