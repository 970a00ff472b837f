/*
 * Checks that a desktop's button layout string is reduced to the buttons a window's style allows,
 * keeping their order and their side of the colon.
 */
#include "platform/ui/TitleBarButtons.h"

#include <gtest/gtest.h>

namespace velora::ui {
namespace {

TEST(TitleBarButtons, TheDesktopsLayoutWithTheButtonsTheWindowHas) {
    const WindowStyle all{.closable = true, .miniaturizable = true, .resizable = true};
    const WindowStyle closeOnly{.closable = true};
    const WindowStyle noClose{.miniaturizable = true, .resizable = true};
    struct Row {
        const char* layout;
        WindowStyle style;
        const char* buttons;
    };
    // A button needs both the layout and the style: noClose allows minimizing, but its layout
    // names only maximize and close, so maximize alone remains. Empty and unknown entries drop
    // out, and the result has its colon even when a side is empty.
    const Row rows[] = {
        {"menu:minimize,maximize,close", all, ":minimize,maximize,close"},  // GNOME's and Xfce's default
        {"menu:minimize,maximize,close", closeOnly, ":close"},
        {"close,minimize,maximize:", all, "close,minimize,maximize:"},
        {"close,maximize,minimize:icon", closeOnly, "close:"},
        {"icon,appmenu:maximize,close", noClose, ":maximize"},
        {"close", all, "close:"},  // no colon: all at the left
        {"", all, ":"},            // a desktop that shows no buttons
        {"close,,bogus:minimize", all, "close:minimize"},
    };
    for (const Row& row : rows) EXPECT_EQ(titleBarButtons(row.layout, row.style), row.buttons) << row.layout;
}

}  // namespace
}  // namespace velora::ui
