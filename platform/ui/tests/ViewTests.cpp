/*
 * Checks drawing and keyboard focus without a real toolkit. The drawing tests give a view a frame,
 * let it draw into a cairo image in memory and then count or read pixels; the frame has to come
 * first because the image takes its size from it. The focus tests build a small window under a
 * headless application, press Tab or backtab and compare the window's first responder with the
 * expected view.
 */
#include <cairo.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/DrawingView.h"
#include "platform/ui/HeadlessBackend.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/UiDriver.h"

namespace velora::ui {
namespace {

// Draws a view into an ARGB image as a back-end does (origin top left, y down).
class Rendered {
public:
    // The image is as large as the view's frame, with fractions of a pixel cut off.
    explicit Rendered(const DrawingView& view)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(view.frame().size.width),
                                              int(view.frame().size.height))) {
        // The view asks for colours by role, and the headless back-end turns them into values. The
        // flush has to come before pixel() reads the memory directly, since cairo may still hold
        // drawing back until then.
        cairo_t* cairo = cairo_create(surface_);
        HeadlessBackend palette;
        view.drawInto(cairo, [&](const Color& color) { return palette.color(color); });
        cairo_destroy(cairo);
        cairo_surface_flush(surface_);
    }
    ~Rendered() { cairo_surface_destroy(surface_); }
    // Alpha (0..255) at a pixel given in image coordinates.
    int alpha(int x, int y) const { return pixel(x, y) >> 24; }
    // ARGB32 stores a pixel as one 32-bit word in the machine's byte order, alpha in the top byte
    // and the colours premultiplied. The stride counts bytes, so the row is found before the cast
    // to words. The point must lie inside the image.
    unsigned pixel(int x, int y) const {
        auto* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
        return reinterpret_cast<const std::uint32_t*>(row)[x];
    }
    // Pixels with any ink inside the rectangle [x0, x1) × [y0, y1), and in all.
    int inked(int x0, int y0, int x1, int y1) const {
        // Any alpha above zero counts as one pixel, so the faint edge of an antialiased shape
        // counts as much as its middle.
        int count = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) count += alpha(x, y) > 0;
        return count;
    }
    int inked() const {
        return inked(0, 0, cairo_image_surface_get_width(surface_), cairo_image_surface_get_height(surface_));
    }

private:
    // Owned by this object and destroyed with it; pixel() reads its memory directly.
    cairo_surface_t* surface_;
};

TEST(DrawingViews, DrawInTheModelsCoordinatesWithTheThemesColours) {
    // A square at the model's origin lands in the image's bottom-left corner.
    auto view = DrawingView::make([](const DrawingContext& context) {
        context.setColor({ColorRole::systemOrange, 0.5});
        cairo_rectangle(context.cairo(), 0, 0, 10, 5);
        cairo_fill(context.cairo());
    });
    view->setFrame({{}, {40, 30}});
    Rendered image(*view);
    // The model's y from 0 to 5 becomes rows 25 to 29 of an image 30 high, and 10 × 5 gives 50
    // pixels. The same total over the whole image then shows that nothing was drawn elsewhere.
    EXPECT_EQ(image.inked(0, 25, 10, 30), 50);
    EXPECT_EQ(image.inked(), 50);
    // Half of 255 is 127.5, stored as 128.
    EXPECT_EQ(image.alpha(0, 29), 128);
    // Premultiplied orange at half alpha: red 255 × 0.5, green 148 × 0.5, blue 0.
    EXPECT_EQ(image.pixel(0, 29) & 0xffffff, 0x804a00u);
}

TEST(DrawingViews, SymbolsScaleDownOnlyAndTakeTheirTint) {
    struct Case {
        const char* name;
        Symbol symbol;
        Size size;
        bool inkOutsideCentre;
    } cases[] = {
        {"checkmark in a large view stays 19 points, centred", Symbol::checkmark, {60, 60}, false},
        {"exclamation mark likewise", Symbol::exclamationmark, {60, 60}, false},
        {"a small view scales the symbol down", Symbol::checkmark, {10, 10}, false},
    };
    for (const auto& c : cases) {
        auto icon = ImageView::make(c.symbol);
        icon->setTint({ColorRole::systemGreen, 1});
        icon->setFrame({{}, c.size});
        Rendered image(*icon);
        // The square in which the symbol may draw. With a natural side of 19, a view of 60 gives
        // (60 - 19) / 2 = 20.5, cut to 20, so the square runs from 20 to 39; a view of 10 gives 0
        // to 10. The cases are square, so x0 and x1 serve for both axes.
        double side = std::min(c.size.width, ImageView::naturalSide);
        int x0 = int((c.size.width - side) / 2);
        int x1 = int(x0 + side);
        // Without this check a blank image would pass the next one, as 0 equals 0.
        EXPECT_GT(image.inked(x0, x0, x1, x1), 0) << c.name;
        EXPECT_EQ(image.inked(), image.inked(x0, x0, x1, x1)) << c.name << ": ink outside the symbol's square";
    }
    // A view made without a symbol draws nothing at all.
    auto none = ImageView::make();
    none->setFrame({{}, {20, 20}});
    EXPECT_EQ(Rendered(*none).inked(), 0);

    auto check = ImageView::make(Symbol::checkmark);
    check->setTint({ColorRole::systemGreen, 1});
    check->setFrame({{}, {19, 19}});
    auto mark = ImageView::make(Symbol::exclamationmark);
    mark->setTint({ColorRole::systemGreen, 1});
    mark->setFrame({{}, {19, 19}});
    Rendered checkImage(*check);
    Rendered markImage(*mark);
    // The exclamation mark's dot sits at the bottom centre; the check leaves that spot empty.
    EXPECT_GT(markImage.alpha(9, 16), 0);
    EXPECT_EQ(checkImage.alpha(9, 16), 0);
}

// Two fields and two buttons in a window that is already shown, with no initial responder set. The
// order in which they are added is the order Tab takes when no loop is set.
struct FocusFixture {
    std::shared_ptr<Window> window = Window::make({300, 200}, {});
    std::shared_ptr<TextField> email = TextField::make();
    std::shared_ptr<TextField> password = TextField::make();
    std::shared_ptr<Button> login = Button::push("Login");
    std::shared_ptr<Button> source = Button::push("Source");
    FocusFixture() {
        // The views have different types, so the list names their base class.
        for (auto view : std::vector<std::shared_ptr<View>>{email, password, login, source}) {
            window->contentView().addSubview(view);
        }
        window->makeKeyAndOrderFront();
    }
    View* afterTab(Key key = Key::tab) {
        testing::pressKey(*window, key);
        return window->firstResponder();
    }
};

TEST(FocusOrder, TabFollowsTheKeyViewLoopPassingOverWhatCannotTakeFocus) {
    // Stands before the fixtures and outlasts both, so each window is made and destroyed while the
    // headless application exists.
    testing::HeadlessApplication headless;
    {
        FocusFixture f;  // no loop: view order, wrapping round
        EXPECT_EQ(f.afterTab(), f.email.get());
        EXPECT_EQ(f.afterTab(), f.password.get());
        EXPECT_EQ(f.afterTab(), f.login.get());
        EXPECT_EQ(f.afterTab(), f.source.get());
        EXPECT_EQ(f.afterTab(), f.email.get());
        // Backwards from the first view wraps round to the last.
        EXPECT_EQ(f.afterTab(Key::backtab), f.source.get());
    }
    {
        FocusFixture f;  // the loop leaves the source button out; hidden and disabled are passed over
        f.window->setKeyViewLoop({f.email, f.password, f.login});
        f.window->makeFirstResponder(f.email.get());
        f.password->setHidden(true);
        // Email is followed by the hidden password field, so the focus goes one further, to the
        // login button.
        EXPECT_EQ(f.afterTab(), f.login.get());
        f.email->setEnabled(false);
        // With email disabled and password hidden, the search comes back round to where it began.
        EXPECT_EQ(f.afterTab(), f.login.get()) << "the only view left keeps the focus";
        f.email->setEnabled(true);
        f.password->setHidden(false);
        // Both fields can take the focus again, so the loop wraps from login to email; backwards
        // it then visits login and password.
        EXPECT_EQ(f.afterTab(), f.email.get());
        EXPECT_EQ(f.afterTab(Key::backtab), f.login.get());
        EXPECT_EQ(f.afterTab(Key::backtab), f.password.get());
    }
}

}  // namespace
}  // namespace velora::ui
