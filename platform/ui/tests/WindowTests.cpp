/*
 * Checks the window model and the application's end without a real toolkit: key handling, closing,
 * sheets, fitting to the work area, scrolling, resizing and termination. Each test first makes a
 * headless application, sets its screens where their size matters, then builds windows and
 * compares the resulting state or a log of callbacks. Coordinates have y running up, so the top of
 * the content is its largest y, while the scroll offset counts down from that top. A titled frame
 * is 28 higher than its content, and many expected sizes rest on that number.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/TextField.h"
#include "platform/ui/TextView.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/UiDriver.h"

namespace velora::ui {
namespace {

// A window with a Return button, an Escape button, a field with an action, a field without one
// and an editable text view; records what ran.
struct KeyFixture {
    std::shared_ptr<Window> window = Window::make({400, 300}, {.closable = true});
    std::shared_ptr<Button> ok = Button::push("OK");
    std::shared_ptr<Button> cancel = Button::push("Cancel");
    std::shared_ptr<TextField> actionField = TextField::make();
    std::shared_ptr<TextField> plainField = TextField::make();
    std::shared_ptr<TextView> editor = TextView::make();
    // Gets one entry for each action that runs, so an empty log means that no button or field
    // answered the key.
    std::vector<std::string> log;

    KeyFixture() {
        // Return is the carriage-return character and Escape is 0x1b; these strings tie each key
        // to its button.
        ok->setKeyEquivalent("\r");
        cancel->setKeyEquivalent("\x1b");
        // The actions hold a pointer to this fixture, so it must stay at its address for as long
        // as the controls can fire.
        ok->setOnAction([this] { log.push_back("ok"); });
        cancel->setOnAction([this] { log.push_back("cancel"); });
        actionField->setOnAction([this] { log.push_back("field"); });
        // A list of the base class, since the five controls have four different types.
        for (auto view : std::vector<std::shared_ptr<View>>{ok, cancel, actionField, plainField, editor}) {
            window->contentView().addSubview(view);
        }
        window->makeKeyAndOrderFront();
    }
};

TEST(WindowKeys, ReturnAndEscapeGoWhereAppKitSendsThem) {
    struct Case {
        const char* name;
        // Runs after the window is shown and before the key is pressed, to set the focus or change
        // a control.
        std::function<void(KeyFixture&)> setUp;
        Key key;
        std::vector<std::string> log;
        std::string editorText;
    } cases[] = {
        {"no focus: Return clicks OK", [](KeyFixture&) {}, Key::returnKey, {"ok"}, ""},
        {"keypad Enter too", [](KeyFixture&) {}, Key::enter, {"ok"}, ""},
        {"field with an action takes Return",
         [](KeyFixture& f) { f.window->makeFirstResponder(f.actionField.get()); },
         Key::returnKey,
         {"field"},
         ""},
        {"field without an action lets Return reach OK",
         [](KeyFixture& f) { f.window->makeFirstResponder(f.plainField.get()); },
         Key::returnKey,
         {"ok"},
         ""},
        {"an editable text view takes a line break",
         [](KeyFixture& f) { f.window->makeFirstResponder(f.editor.get()); },
         Key::returnKey,
         {},
         "\n"},
        {"a read-only text view lets Return through",
         [](KeyFixture& f) {
             // The view is already read-only when it gets the focus, so Return meets a focused
             // view that takes no text.
             f.editor->setEditable(false);
             f.window->makeFirstResponder(f.editor.get());
         },
         Key::returnKey,
         {"ok"},
         ""},
        {"Escape clicks Cancel, also from a field",
         [](KeyFixture& f) { f.window->makeFirstResponder(f.actionField.get()); },
         Key::escape,
         {"cancel"},
         ""},
        {"a disabled OK does not answer", [](KeyFixture& f) { f.ok->setEnabled(false); }, Key::returnKey, {}, ""},
        {"a hidden Cancel does not answer", [](KeyFixture& f) { f.cancel->setHidden(true); }, Key::escape, {}, ""},
        {"a sheet takes the keys from its parent",
         [](KeyFixture& f) {
             // The key is still sent to the parent. With a sheet attached neither the parent's OK
             // button nor its fields may answer, so the log stays empty.
             f.window->beginSheet(Window::make({10, 10}, {}), [](Response) {});
         },
         Key::returnKey,
         {},
         ""},
    };
    for (const auto& c : cases) {
        // A new application and fixture for each case keep focus, log and sheets from carrying
        // over. The application is declared first, so it outlives the windows.
        testing::HeadlessApplication app;
        KeyFixture fixture;
        c.setUp(fixture);
        testing::pressKey(*fixture.window, c.key);
        // The two checks belong together: a Return that becomes a line break must leave the log
        // empty, and one that clicks OK must leave the text empty.
        EXPECT_EQ(fixture.log, c.log) << c.name;
        EXPECT_EQ(fixture.editor->text(), c.editorText) << c.name;
    }
}

// Counts the calls and then runs an optional hook. Counting comes first, so the number is already
// right when the hook looks at it or lets go of the window.
struct RecordingDelegate : WindowDelegate {
    std::function<void()> onClose;
    int closes = 0;
    void windowWillClose() override {
        ++closes;
        if (onClose) onClose();
    }
};

TEST(Window, CloseTellsTheDelegateWhileStillShownThenHides) {
    testing::HeadlessApplication app;
    auto window = Window::make({100, 100}, {.closable = true});
    auto delegate = std::make_shared<RecordingDelegate>();
    bool visibleDuringClose = false;
    // Reads the visibility during the callback; after close() has returned, the window would be
    // hidden either way.
    delegate->onClose = [&] { visibleDuringClose = window->isVisible(); };
    window->setDelegate(delegate);
    window->makeKeyAndOrderFront();
    EXPECT_TRUE(app.backend().screens().size() == 1 && Application::shared().hasVisibleWindows());

    // closeBox reports whether there was a close button to press. The window below is made without
    // closable and gives false.
    ASSERT_TRUE(testing::closeBox(*window));
    EXPECT_EQ(delegate->closes, 1);
    EXPECT_TRUE(visibleDuringClose);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(Application::shared().hasVisibleWindows());

    auto plain = Window::make({100, 100}, {});
    plain->makeKeyAndOrderFront();
    EXPECT_FALSE(testing::closeBox(*plain)) << "no close button";
}

TEST(Window, CloseSurvivesTheDelegateDroppingTheLastReference) {
    testing::HeadlessApplication app;
    auto window = Window::make({100, 100}, {.closable = true});
    auto delegate = std::make_shared<RecordingDelegate>();
    // Watches the window without keeping it alive, so its end can be seen afterwards.
    std::weak_ptr<Window> weak = window;
    // Drops the test's only strong reference in the middle of close(), while the window is still
    // calling its delegate.
    delegate->onClose = [&] { window.reset(); };
    weak.lock()->setDelegate(delegate);
    weak.lock()->makeKeyAndOrderFront();
    // The pointer from lock() holds the window until this statement ends. After it nothing may
    // keep the window, so a reference left behind by showing or closing would make the last check
    // fail.
    weak.lock()->close();
    EXPECT_EQ(delegate->closes, 1);
    EXPECT_TRUE(weak.expired());
}

TEST(Window, SheetCompletionRunsOnceWithTheResponse) {
    testing::HeadlessApplication app;
    auto parent = Window::make({400, 300}, {});
    auto sheet = Window::make({200, 100}, {});
    parent->makeKeyAndOrderFront();
    std::vector<Response> responses;
    parent->beginSheet(sheet, [&](Response r) { responses.push_back(r); });
    EXPECT_EQ(parent->attachedSheet(), sheet.get());
    EXPECT_EQ(sheet->sheetParent(), parent.get());
    EXPECT_TRUE(sheet->isVisible());

    // The parent already has a sheet, so this request must change nothing. Its completion would
    // record -1, which the comparison of all responses further down would reveal.
    parent->beginSheet(Window::make({1, 1}, {}), [&](Response) { responses.push_back(-1); });
    EXPECT_EQ(parent->attachedSheet(), sheet.get()) << "one sheet at a time";

    parent->endSheet(*sheet, responseOK);
    // The sheet is no longer attached at this point, so the second call must not run the
    // completion again or add its cancel response.
    parent->endSheet(*sheet, responseCancel);
    EXPECT_EQ(responses, std::vector<Response>{responseOK});
    EXPECT_EQ(parent->attachedSheet(), nullptr);
    EXPECT_EQ(sheet->sheetParent(), nullptr);
}

TEST(Window, CentresOnTheMainScreensVisibleFrameAndShowsTheInitialResponder) {
    testing::HeadlessApplication app;
    // Each screen is given as its full frame and the part left for windows. The first is the main
    // one; the second is there to show that centring does not use it.
    app.backend().setScreens({{{{0, 0}, {1000, 800}}, {{0, 0}, {1000, 760}}}, {{{1000, 0}, {500, 500}}, {}}});
    auto window = Window::make({300, 172}, {.closable = true});
    // The content of 172 and the title bar of 28 make a frame 200 high.
    EXPECT_EQ(window->frame().size, (Size{300, 200})) << "title bar of 28";
    auto field = TextField::make();
    window->contentView().addSubview(field);
    window->setInitialFirstResponder(field);
    window->center();
    // Across, (1000 - 300) / 2 = 350; up, (760 - 200) / 2 = 280. Centring in the full 800 would
    // give 300 instead.
    EXPECT_EQ(window->frame().origin, (Point{350, 280}));
    window->makeKeyAndOrderFront();
    // The responder set before showing takes the focus when the window becomes key, and a text
    // field then starts editing at once.
    EXPECT_EQ(window->firstResponder(), field.get());
    EXPECT_TRUE(window->isKeyWindow());
    EXPECT_TRUE(field->isEditing());
}

TEST(Window, ShowingLimitsTheFrameToTheWorkAreaAndTheRestScrolls) {
    const WindowStyle fixed{.closable = true};
    const WindowStyle resizable{.closable = true, .resizable = true};
    struct Case {
        const char* name;
        Size content;
        WindowStyle style;
        Size minSize;  // of the whole frame
        Rect workArea;
        Size frame;
        // A fixed window keeps the content size it was made with. A resizable one takes the frame
        // less the title bar, 688 - 28 = 660, but not less than its minimum allows: 480 - 28 =
        // 452, although the frame is only 400 high.
        Size layout;  // the content view's size
    } cases[] = {
        {"room to spare: as made", {620, 780}, fixed, {}, {{0, 0}, {1440, 875}}, {620, 808}, {620, 780}},
        {"just room", {620, 780}, fixed, {}, {{0, 0}, {620, 808}}, {620, 808}, {620, 780}},
        {"a panel too many: the height shrinks", {620, 780}, fixed, {}, {{0, 0}, {1366, 736}}, {620, 736}, {620, 780}},
        {"a panel at the top", {620, 780}, fixed, {}, {{0, 32}, {1280, 688}}, {620, 688}, {620, 780}},
        {"narrow and low", {620, 780}, fixed, {}, {{100, 0}, {600, 500}}, {600, 500}, {620, 780}},
        {"resizable gives way", {1040, 740}, resizable, {640, 480}, {{0, 32}, {1280, 688}}, {1040, 688}, {1040, 660}},
        {"resizable down to its minimum only",
         {1040, 740},
         resizable,
         {640, 480},
         {{0, 0}, {600, 400}},
         {600, 400},
         {640, 452}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::HeadlessApplication app;
        const Rect area = c.workArea;
        // The screen reaches from the origin to 32 above the work area, so the two always differ
        // and a fit to the whole screen would show. A work area from 32 to 720 gives a screen 752
        // high.
        app.backend().setScreens({{{{0, 0}, {area.maxX(), area.maxY() + 32}}, area}});
        auto window = Window::make(c.content, c.style);
        window->setMinSize(c.minSize);
        window->center();
        window->makeKeyAndOrderFront();
        const Rect frame = window->frame();
        EXPECT_EQ(frame.size, c.frame);
        EXPECT_EQ(window->contentSize(), c.layout);
        // Content scrolls exactly when it differs from the room inside the frame. At a frame
        // height of 736 the room is 708, less than 780, so it scrolls; at 808 the room is 780 and
        // it does not.
        EXPECT_EQ(window->contentScrolls(), c.layout != (Size{c.frame.width, c.frame.height - 28}));
        // The size alone is not enough: all four edges have to lie inside the work area, including
        // areas that do not start at the origin.
        EXPECT_GE(frame.minX(), area.minX());
        EXPECT_GE(frame.minY(), area.minY());
        EXPECT_LE(frame.maxX(), area.maxX());
        EXPECT_LE(frame.maxY(), area.maxY());
        // The top-left part shows first.
        const Rect shown = window->visibleContentRect();
        // With y running up, the top shows when the visible part's upper edge equals the content's
        // height.
        EXPECT_EQ(shown.origin.x, 0);
        EXPECT_EQ(shown.maxY(), c.layout.height);
        EXPECT_EQ(shown.size, window->contentLayoutRect().size);
    }
}

TEST(Window, ContentOutOfSightIsReachedByScrollingAndByTheKeyboard) {
    testing::HeadlessApplication app;
    // The work area leaves a frame of 328, so 300 of the 600 points of content show at a time.
    app.backend().setScreens({{{{0, 0}, {800, 400}}, {{0, 0}, {800, 328}}}});
    auto window = Window::make({400, 600}, {.closable = true});
    std::vector<std::string> log;
    // The action outlives this call, so it copies the name's pointer, which refers to a string
    // literal, and takes only the log by reference.
    auto button = [&](const char* name, double y) {
        auto made = Button::push(name);
        made->setFrame({{20, y}, {100, 30}});
        made->setOnAction([&log, name] { log.push_back(name); });
        window->contentView().addSubview(made);
        return made;
    };
    // At first y 300 to 600 is in sight. That holds top (550 to 580) and middle (300 to 330),
    // while bottom (20 to 50) lies below it.
    auto top = button("top", 550);
    auto middle = button("middle", 300);
    auto bottom = button("bottom", 20);
    window->center();
    window->makeKeyAndOrderFront();
    ASSERT_EQ(window->contentLayoutRect().size, (Size{400, 300}));

    EXPECT_TRUE(testing::click(*top));
    EXPECT_FALSE(testing::click(*bottom)) << "below the part shown";
    // The origin names the lower-left corner of the part shown, so this shows y 0 to 300: bottom
    // comes into sight and top leaves it.
    window->scrollContentTo({0, 0});
    EXPECT_TRUE(testing::click(*bottom));
    EXPECT_FALSE(testing::click(*top));
    EXPECT_EQ(log, (std::vector<std::string>{"top", "bottom"}));

    // Scrolling stays within the content.
    window->scrollContentTo({50, -100});
    EXPECT_EQ(window->visibleContentRect().origin, (Point{0, 0}));
    window->scrollContentTo({0, 1000});
    EXPECT_EQ(window->visibleContentRect().origin, (Point{0, 300}));

    // Tab brings each control it focuses into sight.
    for (int step = 0; step < 6; ++step) {
        window->selectNextKeyView();
        // The frame is in the content's coordinates, as is the visible rectangle, so their edges
        // can be compared directly.
        const Rect focused = window->firstResponder()->frameInWindow();
        const Rect shown = window->visibleContentRect();
        EXPECT_GE(focused.minY(), shown.minY()) << step;
        EXPECT_LE(focused.maxY(), shown.maxY()) << step;
    }

    // On a screen with room the window shows all of its content again.
    app.backend().setScreens({{{{0, 0}, {800, 800}}, {{0, 0}, {800, 800}}}});
    // Showing the window again fits it to the new screen: the 600 of content and the title bar of
    // 28 make 628, and nothing is left to scroll.
    window->makeKeyAndOrderFront();
    EXPECT_FALSE(window->contentScrolls());
    EXPECT_EQ(window->frame().size, (Size{400, 628}));
    EXPECT_TRUE(testing::click(*middle));
}

TEST(Window, SheetsShowOverTheirParent) {
    struct Case {
        const char* name;
        Rect parent;  // frame, the title bar of 28 included
        Size sheet;   // content
        // Expected x is the parent's middle less half the sheet; expected y is the top of the
        // parent's content less the sheet's frame height. In the first case x is 300 + (420 - 300)
        // / 2 = 360 and y is 200 + 306 - 28 - 128 = 350. In the last, y would be 0 + 120 - 28 -
        // 228 = -136, which the work area raises to 0.
        Point origin;
    } cases[] = {
        // Across the middle, its top at the top of the parent's content.
        {"narrower sheet", {{300, 200}, {420, 306}}, {300, 100}, {360, 350}},
        {"wider sheet", {{300, 200}, {420, 306}}, {560, 230}, {230, 220}},
        // The work area keeps it on the screen.
        {"parent at the left edge", {{0, 400}, {420, 306}}, {560, 230}, {0, 420}},
        {"parent at the bottom", {{300, 0}, {420, 120}}, {300, 200}, {360, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::HeadlessApplication app;
        app.backend().setScreens({{{{0, 0}, {1366, 768}}, {{0, 0}, {1366, 768}}}});
        // make() takes the size of the content, so the title bar comes off the height here;
        // setFrame then takes the whole frame.
        auto parent = Window::make({c.parent.size.width, c.parent.size.height - 28}, {.closable = true});
        parent->setFrame(c.parent);
        parent->makeKeyAndOrderFront();
        auto sheet = Window::make(c.sheet, {});
        parent->beginSheet(sheet, [](Response) {});
        // The sheet has a title bar of its own, so its frame is 28 higher than its content.
        EXPECT_EQ(sheet->frame(), (Rect{c.origin, {c.sheet.width, c.sheet.height + 28}}));
    }
}

TEST(Window, CentringFitsTheFrameToTheMainScreensWorkAreaFirst) {
    testing::HeadlessApplication app;
    // The main screen's work area starts at y 40 and is 500 high. The second screen has more room,
    // but centring must not choose it.
    app.backend().setScreens({{{{0, 0}, {1000, 540}}, {{0, 40}, {1000, 500}}}, {{{1000, 0}, {800, 900}}, {}}});
    auto window = Window::make({600, 700}, {.closable = true});
    // The frame of 600 × 728 is first cut to a height of 500 and then centred: x is (1000 - 600) /
    // 2 = 200, and y is 40 because no height is left over. Centring first would have used the
    // wrong height.
    window->center();
    EXPECT_EQ(window->frame(), (Rect{{200, 40}, {600, 500}})) << "before it shows";
    // Showing fits the frame again; it already fits, so it must not move.
    window->makeKeyAndOrderFront();
    EXPECT_EQ(window->frame(), (Rect{{200, 40}, {600, 500}}));
}

TEST(Window, TheWorkAreaIsThatOfTheScreenHoldingTheWindow) {
    testing::HeadlessApplication app;
    const Rect second{{1000, 0}, {1000, 360}};
    app.backend().setScreens({{{{0, 0}, {1000, 800}}, {{0, 0}, {1000, 760}}}, {{{1000, 0}, {1000, 400}}, second}});
    auto window = Window::make({400, 500}, {.closable = true});
    // An x of 1300 puts the window on the second screen, which spans 1000 to 2000.
    window->setFrame({{1300, 20}, window->frame().size});
    window->makeKeyAndOrderFront();
    const Rect frame = window->frame();
    // The frame of 528 would fit the main screen's 760, so a height of 360 can only come from the
    // second screen's work area.
    EXPECT_EQ(frame.size, (Size{400, 360}));
    EXPECT_GE(frame.minX(), second.minX());
    EXPECT_LE(frame.maxX(), second.maxX());
    // The frame is as high as the work area, so it has to start at that area's lower edge and not
    // at the 20 asked for.
    EXPECT_EQ(frame.minY(), second.minY());
    EXPECT_TRUE(window->contentScrolls());
}

TEST(Window, ANewContentSizeKeepsThePartShownAndANewFrameShowsAllOfIt) {
    testing::HeadlessApplication app;
    app.backend().setScreens({{{{0, 0}, {800, 400}}, {{0, 0}, {800, 328}}}});
    auto window = Window::make({400, 600}, {.closable = true});
    window->makeKeyAndOrderFront();
    ASSERT_EQ(window->contentLayoutRect().size, (Size{400, 300}));
    // This shows y 100 to 400, whose upper edge lies 600 - 400 = 200 below the content's top.
    window->scrollContentTo({0, 100});  // 200 below the content's top
    ASSERT_EQ(window->scrollOffset(), (Size{0, 200}));

    // The content grows below what is shown, or shrinks: the part shown stays 200 from the top,
    // as far as the content reaches.
    window->setContentSize({400, 700});
    EXPECT_EQ(window->scrollOffset(), (Size{0, 200}));
    EXPECT_EQ(window->visibleContentRect(), (Rect{{0, 200}, {400, 300}}));
    // Only 350 - 300 = 50 can be scrolled now, so the offset of 200 is cut to 50 and the origin
    // becomes 0.
    window->setContentSize({400, 350});
    EXPECT_EQ(window->visibleContentRect(), (Rect{{0, 0}, {400, 300}}));

    // A new frame size from the program: the content takes it all and scrolls no more.
    window->scrollContentTo({0, 0});
    window->setFrame({window->frame().origin, {300, 228}});
    // The frame of 228 less the title bar of 28 gives a content height of 200. Even this fixed
    // window lays its content out anew, because the program set the frame.
    EXPECT_EQ(window->contentSize(), (Size{300, 200}));
    EXPECT_EQ(window->scrollOffset(), (Size{}));
    EXPECT_EQ(window->visibleContentRect(), (Rect{{0, 0}, {300, 200}}));
}

TEST(Window, AResizableWindowsContentFollowsTheUsersResizeDownToItsMinimum) {
    testing::HeadlessApplication app;
    auto window = Window::make({600, 400}, {.closable = true, .resizable = true});
    // The minimum is that of the whole frame and leaves 300 × 200 for the content.
    window->setMinSize({300, 228});
    // Keeps the sizes handed to the layout callback; the checks read the last one, since showing
    // the window may already have run a layout.
    std::vector<Size> laidOut;
    window->setLayout([&](Size size) { laidOut.push_back(size); });
    window->makeKeyAndOrderFront();
    const Point origin = window->frame().origin;

    // Stands for a resize reported by the toolkit, unlike setFrame, with which the program asks
    // for one. The content gets 528 - 28 = 500 of height.
    window->userChangedFrame({origin, {800, 528}});
    EXPECT_EQ(window->contentSize(), (Size{800, 500}));
    EXPECT_EQ(laidOut.back(), (Size{800, 500}));
    EXPECT_FALSE(window->contentScrolls());

    // The frame has room for 200 × 100 only, less than the minimum content of 300 × 200, so the
    // layout stops at the minimum and the rest scrolls.
    window->userChangedFrame({origin, {200, 128}});
    EXPECT_EQ(window->contentSize(), (Size{300, 200})) << "below its minimum the content scrolls";
    EXPECT_EQ(laidOut.back(), (Size{300, 200}));
    EXPECT_TRUE(window->contentScrolls());

    // A fixed window's layout keeps its size whatever the toolkit does to the frame.
    auto fixed = Window::make({600, 400}, {.closable = true});
    fixed->makeKeyAndOrderFront();
    // The room is 500 × 300, smaller than the fixed content of 600 × 400 in both directions.
    fixed->userChangedFrame({fixed->frame().origin, {500, 328}});
    EXPECT_EQ(fixed->contentSize(), (Size{600, 400}));
    EXPECT_TRUE(fixed->contentScrolls());
    // A frame larger than the content shows all of it: nothing scrolls.
    fixed->userChangedFrame({fixed->frame().origin, {700, 528}});
    EXPECT_EQ(fixed->contentSize(), (Size{600, 400}));
    EXPECT_FALSE(fixed->contentScrolls());
}

TEST(Window, AfterTheUserOrTheToolkitResizesTheContentScrollsOverAllOfItFromItsTop) {
    struct Case {
        const char* name;
        Size content;
        WindowStyle style;
        // Each case changes the size by a different route after the window is shown; all of them
        // must end with the content's top in sight.
        std::function<void(Window&)> change;
        // In the first case the content stops at 300 × 200 and 200 × 100 of it shows. From the
        // top, y is 200 - 100 = 100; at the far right and bottom, x is 300 - 200 = 100 and y is 0.
        Rect shown;        // the part shown after the change
        Rect bottomRight;  // and once scrolled as far right and down as it goes
    } cases[] = {
        {"the user shrinks a resizable window below its minimum",
         {600, 400},
         {.closable = true, .resizable = true},
         [](Window& w) {
             w.userChangedFrame({w.frame().origin, {200, 128}});
         },
         {{0, 100}, {200, 100}},
         {{100, 0}, {200, 100}}},
        {"the window manager gives a fixed window less height",
         {400, 600},
         {.closable = true},
         [](Window& w) {
             w.userChangedFrame({w.frame().origin, {400, 328}});
         },
         {{0, 300}, {400, 300}},
         {{0, 0}, {400, 300}}},
        {"the toolkit gives the content more height",
         {400, 300},
         {.closable = true},
         [](Window& w) {
             // The frame stays and only the content grows, to 900. The part shown is still 300
             // high, so its top position is y = 900 - 300 = 600.
             w.toolkitChangedContentSize({400, 900});
         },
         {{0, 600}, {400, 300}},
         {{0, 0}, {400, 300}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::HeadlessApplication app;
        auto window = Window::make(c.content, c.style);
        window->setMinSize({300, 228});
        window->makeKeyAndOrderFront();
        c.change(*window);
        EXPECT_TRUE(window->contentScrolls());
        EXPECT_EQ(window->visibleContentRect(), c.shown);
        // Far beyond the content in both directions, so the result is the limit of scrolling. A
        // limit still taken from the old size would stop at another place.
        window->scrollContentTo({10000, -10000});
        EXPECT_EQ(window->visibleContentRect(), c.bottomRight);
    }
}

// Logs the questions that the application asks and answers with a reply that can be set. It
// declines to quit after the last window closes, so such a close leaves just one log entry.
struct Delegate : ApplicationDelegate {
    TerminateReply reply = TerminateReply::now;
    std::vector<std::string> log;
    void applicationDidFinishLaunching() override {}
    bool applicationShouldTerminateAfterLastWindowClosed() override {
        log.push_back("lastWindow");
        return false;
    }
    bool applicationShouldHandleReopen(bool) override { return true; }
    TerminateReply applicationShouldTerminate() override {
        log.push_back("should");
        return reply;
    }
    void applicationWillTerminate() override { log.push_back("will"); }
};

TEST(Application, TerminationProtocol) {
    struct Case {
        TerminateReply reply;
        // Empty when the case sends no later answer; otherwise the answer given after the delegate
        // has put the decision off.
        std::optional<bool> later;
        std::vector<std::string> log;
        std::vector<int> exits;
    } cases[] = {
        {TerminateReply::now, {}, {"should", "will"}, {0}},
        {TerminateReply::cancel, {}, {"should"}, {}},
        {TerminateReply::later, true, {"should", "will"}, {0}},
        {TerminateReply::later, false, {"should"}, {}},
    };
    for (const auto& c : cases) {
        testing::HeadlessApplication app;
        Delegate delegate;
        delegate.reply = c.reply;
        // The application gets the address of a local object, so each case sets its own delegate
        // before asking to terminate.
        Application::shared().setDelegate(&delegate);
        Application::shared().terminate();
        Application::shared().terminate();  // ignored while pending; asks again otherwise
        // Settles a request that is still pending: true goes on to "will" and the exit, false ends
        // with no further entry.
        if (c.later) Application::shared().replyToApplicationShouldTerminate(*c.later);
        auto expected = c.log;
        // With "now" the full log is should, will, should, will. With "later" the second request
        // arrives while the first is pending, so "should" stands there once.
        if (c.reply != TerminateReply::later) {
            // Not pending: the second request asks again.
            expected.insert(expected.end(), c.log.begin(), c.log.end());
        }
        EXPECT_EQ(delegate.log, expected);
        // The headless application records exits instead of ending the process, so two requests
        // answered with "now" leave two of them.
        EXPECT_EQ(app.exits().size(), c.reply == TerminateReply::now ? 2u : c.exits.size());
    }
}

TEST(Application, LastWindowClosedAsksTheDelegateAndKeepsRunning) {
    testing::HeadlessApplication app;
    Delegate delegate;
    Application::shared().setDelegate(&delegate);
    auto first = Window::make({10, 10}, {.closable = true});
    auto second = Window::make({10, 10}, {.closable = true});
    first->makeKeyAndOrderFront();
    second->makeKeyAndOrderFront();
    // The second window is still open, so the delegate must not be asked yet.
    first->close();
    EXPECT_TRUE(delegate.log.empty());
    // Now no window is left and the delegate is asked once. Its answer is false, so no termination
    // question follows in the log and no exit is recorded.
    second->close();
    EXPECT_EQ(delegate.log, std::vector<std::string>{"lastWindow"});
    EXPECT_TRUE(app.exits().empty());
}

}  // namespace
}  // namespace velora::ui
