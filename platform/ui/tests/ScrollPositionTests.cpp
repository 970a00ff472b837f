/*
 * Checks how a scroll position moves and clamps the visible part of a document. Every case sizes a
 * fresh position with resize before scrolling it, because the limits come from the two sizes. The
 * visible rectangle's origin is measured from the bottom, while the offset is measured from the
 * document's top-left corner.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/ui/ScrollPosition.h"
#include "platform/ui/testing/GeometryPrinting.h"

namespace velora::ui {
namespace {

// A document of 400 x 1000 seen through 200 x 300; y up, so the top shows at origin.y 700.
TEST(ScrollPosition, BringingARectangleIntoSightMovesAsLittleAsItTakesAndShowsTheTopLeftOfALargerOne) {
    struct Case {
        const char* name;
        Point start;  // origin of the part shown before
        Rect target;
        // Per axis, a target beyond the far edge gives its end less the visible size, as in 800 +
        // 40 - 300 = 540 or 300 + 50 - 200 = 150. The last case would reach x = 350 + 100 - 200 =
        // 250 and y = -50, which the document's limits turn into 200 and 0.
        Point shown;  // origin of the part shown after
    } cases[] = {
        {"already in sight: stays", {0, 700}, {{10, 750}, {50, 50}}, {0, 700}},
        {"below: its bottom at the bottom", {0, 700}, {{0, 100}, {50, 40}}, {0, 100}},
        {"above: its top at the top", {0, 0}, {{0, 800}, {50, 40}}, {0, 540}},
        {"right: its right edge at the right", {0, 700}, {{300, 700}, {50, 50}}, {150, 700}},
        {"left: its left edge at the left", {200, 700}, {{20, 700}, {50, 50}}, {20, 700}},
        {"taller, from above: its top", {0, 700}, {{0, 200}, {50, 500}}, {0, 400}},
        {"taller, from below: its top", {0, 0}, {{0, 200}, {50, 500}}, {0, 400}},
        {"taller and wider: its top-left corner", {200, 0}, {{100, 50}, {300, 900}}, {100, 650}},
        {"past the document's edge: kept inside", {0, 700}, {{350, -50}, {100, 60}}, {200, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScrollPosition position;
        position.resize({400, 1000}, {200, 300});
        position.scrollTo(c.start);
        // A start must lie within 0 to 200 across and 0 to 700 up, or clamping would move it
        // before the case begins.
        ASSERT_EQ(position.visibleRect().origin, c.start);
        // The result tells whether the position moved, so it is false for the target already in
        // sight.
        EXPECT_EQ(position.scrollToVisible(c.target), c.shown != c.start);
        EXPECT_EQ(position.visibleRect(), (Rect{c.shown, {200, 300}}));
    }
}

TEST(ScrollPosition, ScrollsOnlyWhereTheDocumentIsLargerThanThePartShown) {
    struct Case {
        Size document;
        Size shown;
        bool scrolls;
    } cases[] = {
        {{400, 1000}, {400, 300}, true}, {{400, 300}, {200, 300}, true},  {{400, 300}, {400, 300}, false},
        {{400, 300}, {500, 300}, false}, {{400, 300}, {500, 400}, false}, {{0, 0}, {0, 0}, false},
    };
    for (const Case& c : cases) {
        ScrollPosition position;
        position.resize(c.document, c.shown);
        EXPECT_EQ(position.scrolls(), c.scrolls)
            << c.document.width << "x" << c.document.height << " in " << c.shown.width << "x" << c.shown.height;
        // A part shown larger than the document starts at its top-left corner and never moves.
        position.setOffset({1000, 1000});
        // The request for 1000 stops at the document's size less the visible size, for example (0,
        // 700) for 400 x 1000 in 400 x 300, and at 0 where that would be negative.
        EXPECT_EQ(position.offset(), (Size{std::max(0.0, c.document.width - c.shown.width),
                                           std::max(0.0, c.document.height - c.shown.height)}));
    }
}

}  // namespace
}  // namespace velora::ui
