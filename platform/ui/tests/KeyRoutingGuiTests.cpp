// Keys as the real toolkit delivers them to the model's routing: Shift+Tab and Return.
#include <gtest/gtest.h>

// After gtest: X11 defines None and Bool as macros.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <memory>

#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/GuiTesting.h"

namespace velora::ui {
namespace {

namespace gui = velora::ui::testing;

// Shift held down around Tab, as the user types it (the keymap makes it ISO_Left_Tab).
void pressShiftTab() {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    KeyCode tab = XKeysymToKeycode(display, XK_Tab);
    XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, tab, True, CurrentTime);
    XTestFakeKeyEvent(display, tab, False, CurrentTime);
    XTestFakeKeyEvent(display, shift, False, CurrentTime);
    XSync(display, False);
}

TEST(KeyRoutingGui, ShiftTabGoesBackwardsRoundTheLoopPastWhatCannotTakeFocus) {
    gui::GuiSession session;
    auto window = Window::make({320, 200}, {});
    window->setTitle("keys");
    auto first = TextField::make();
    auto button = Button::push("Apply");
    auto last = TextField::make();
    auto disabled = Button::push("Off");
    first->setFrame({{20, 150}, {200, 28}});
    button->setFrame({{20, 110}, {90, 28}});
    last->setFrame({{20, 70}, {200, 28}});
    disabled->setFrame({{20, 30}, {90, 28}});
    disabled->setEnabled(false);
    int applied = 0;
    button->setOnAction([&] { ++applied; });
    button->setKeyEquivalent(std::string(returnKeyEquivalent));
    for (const auto& view : std::initializer_list<std::shared_ptr<View>>{first, button, last, disabled}) {
        window->contentView().addSubview(view);
    }
    window->setInitialFirstResponder(first);
    window->makeKeyAndOrderFront();
    ASSERT_TRUE(session.runUntil([&] {
        GtkWindow* native = gui::nativeWindow(*window);
        return native && gtk_window_is_active(native) && window->firstResponder() == first.get();
    }));
    GtkWindow* native = gui::nativeWindow(*window);
    GtkWidget* firstEntry = gui::findWidget(GTK_WIDGET(native), GTK_TYPE_ENTRY, 0);
    GtkWidget* lastEntry = gui::findWidget(GTK_WIDGET(native), GTK_TYPE_ENTRY, 1);

    // From the first view back round to the last one that can take focus (the disabled button
    // cannot), then on backwards.
    pressShiftTab();
    ASSERT_TRUE(session.runUntil([&] { return window->firstResponder() == last.get(); }));
    EXPECT_EQ(gtk_window_get_focus(native), lastEntry);
    pressShiftTab();
    ASSERT_TRUE(session.runUntil([&] { return window->firstResponder() == button.get(); }));
    EXPECT_TRUE(gtk_widget_has_focus(gtk_window_get_focus(native)));
    EXPECT_TRUE(GTK_IS_BUTTON(gtk_window_get_focus(native)));
    pressShiftTab();
    ASSERT_TRUE(session.runUntil([&] { return window->firstResponder() == first.get(); }));
    EXPECT_EQ(gtk_window_get_focus(native), firstEntry);

    // Return in a field without an action reaches the window's Return button; a field with one
    // keeps it.
    gui::pressKey(native, GDK_KEY_Return);
    ASSERT_TRUE(session.runUntil([&] { return applied == 1; }));
    int activated = 0;
    first->setOnAction([&] { ++activated; });
    gui::pressKey(native, GDK_KEY_Return);
    ASSERT_TRUE(session.runUntil([&] { return activated == 1; }));
    EXPECT_EQ(applied, 1) << "the same key press would have clicked it first";
}

}  // namespace
}  // namespace velora::ui
