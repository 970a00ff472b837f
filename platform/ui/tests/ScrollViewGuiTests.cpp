// A scroll view on the real toolkit: the program's scrolls and the user's meet in one position.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/ui/Label.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/GuiTesting.h"

namespace velora::ui {
namespace {

namespace gui = velora::ui::testing;
using namespace std::chrono_literals;

// A window showing a scroll view of a 60-line text, 200 points of it at a time.
struct ScrollFixture {
    gui::GuiSession session;
    std::shared_ptr<Window> window = Window::make({300, 200}, {.closable = true});
    std::shared_ptr<Label> text = Label::wrapping();
    std::shared_ptr<ScrollView> scroll;
    GtkWidget* scroller = nullptr;
    GtkAdjustment* vertical = nullptr;
    bool shown = false;

    ScrollFixture() {
        std::string lines;
        for (int line = 1; line <= 60; ++line) lines += "line " + std::to_string(line) + "\n";
        text->setText(lines);
        scroll = ScrollView::make(text);
        scroll->setFrame({{}, {300, 200}});
        window->setTitle("scroll view");
        window->contentView().addSubview(scroll);
        window->center();
        window->makeKeyAndOrderFront();
        // The window's own scroller comes first, the scroll view's second.
        shown = session.runUntil(
            [&] {
                GtkWindow* native = gui::nativeWindow(*window);
                scroller = native ? gui::findWidget(GTK_WIDGET(native), GTK_TYPE_SCROLLED_WINDOW, 1) : nullptr;
                if (!scroller || !gtk_widget_get_mapped(scroller)) return false;
                vertical = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
                return gtk_adjustment_get_upper(vertical) > 600 && gtk_adjustment_get_page_size(vertical) > 150;
            },
            10s);
    }

    double modelOffset() const { return scroll->position().offset().height; }
    bool agree(double offset) const { return modelOffset() == offset && gtk_adjustment_get_value(vertical) == offset; }
};

TEST(ScrollViewGui, TheProgramsScrollsReachTheToolkitAndTheUsersReachTheModel) {
    ScrollFixture f;
    ASSERT_TRUE(f.shown) << "the scroll view never showed its text";
    const double document = f.text->frame().size.height;
    ASSERT_GT(document, 600);
    ASSERT_EQ(f.modelOffset(), 0);

    // The program scrolls to the document's bottom, then back to a line near its top.
    f.scroll->scrollTo({0, 0});
    EXPECT_TRUE(f.session.runUntil([&] { return f.agree(document - 200); }, 5s))
        << gtk_adjustment_get_value(f.vertical) << " shown, the model at " << f.modelOffset();
    f.scroll->scrollToVisible({{0, document - 40}, {300, 20}});
    EXPECT_TRUE(f.session.runUntil([&] { return f.agree(20); }, 5s))
        << gtk_adjustment_get_value(f.vertical) << " shown, the model at " << f.modelOffset();

    // The user turns the wheel: the model follows where the toolkit went.
    gui::scrollWheel(f.scroller);
    EXPECT_TRUE(f.session.runUntil(
        [&] {
            const double shown = gtk_adjustment_get_value(f.vertical);
            return shown > 20 && f.modelOffset() == shown;
        },
        5s))
        << gtk_adjustment_get_value(f.vertical) << " shown, the model at " << f.modelOffset();
}

TEST(ScrollViewGui, AScrollViewTakenOutOfItsWindowHearsNoMoreOfItsScroller) {
    ScrollFixture f;
    ASSERT_TRUE(f.shown) << "the scroll view never showed its text";
    f.scroll->scrollTo({0, 0});
    ASSERT_TRUE(f.session.runUntil([&] { return gtk_adjustment_get_value(f.vertical) > 0; }, 5s));

    // Something else still holds the scroller's adjustment after the view and its widgets are gone.
    GtkAdjustment* kept = GTK_ADJUSTMENT(g_object_ref(f.vertical));
    const Size offset = f.scroll->position().offset();
    f.scroll->removeFromSuperview();
    EXPECT_FALSE(g_signal_has_handler_pending(kept, g_signal_lookup("value-changed", GTK_TYPE_ADJUSTMENT), 0, FALSE))
        << "a handler of the removed view's peer still listens";
    gtk_adjustment_set_value(kept, 0);
    EXPECT_EQ(f.scroll->position().offset(), offset);
    g_object_unref(kept);
}

}  // namespace
}  // namespace velora::ui
