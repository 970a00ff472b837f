/*
 * Draws custom views and simple symbols with cairo. drawInto flips the axes to the model's y-up
 * coordinates, wraps the cairo context, the size and a colour resolver in a DrawingContext, and
 * hands that to draw. Colours stay roles until setColor resolves them, so the caller of drawInto
 * decides how they look. The setters store their value and then call changed().
 */
#include "platform/ui/DrawingView.h"

#include <cairo.h>

#include <algorithm>

namespace velora::ui {

void DrawingContext::setColor(const Color& color) const {
    Rgba rgba = resolve(color);
    cairo_set_source_rgba(cairo_, rgba.red, rgba.green, rgba.blue, rgba.alpha);
}

std::shared_ptr<DrawingView> DrawingView::make(DrawFunction draw) {
    auto view = std::shared_ptr<DrawingView>(new DrawingView());
    view->draw_ = std::move(draw);
    return view;
}

void DrawingView::setDrawFunction(DrawFunction draw) {
    draw_ = std::move(draw);
    changed();
}

void DrawingView::drawInto(cairo_t* cairo, const std::function<Rgba(const Color&)>& resolve) const {
    Size size = frame().size;
    cairo_save(cairo);
    // The model's coordinates: y up from the bottom edge.
    cairo_translate(cairo, 0, size.height);
    // A point at y becomes height - y: in a view 100 high, y = 10 lands 90 below the top. The save
    // and restore around the drawing keep this flip, and whatever draw sets, from leaking to the
    // caller.
    cairo_scale(cairo, 1, -1);
    draw(DrawingContext(cairo, size, resolve));
    cairo_restore(cairo);
}

void DrawingView::draw(const DrawingContext& context) const {
    // A view without a draw function is valid and paints nothing.
    if (draw_) draw_(context);
}

std::shared_ptr<ImageView> ImageView::make(Symbol symbol) {
    auto view = std::shared_ptr<ImageView>(new ImageView());
    view->symbol_ = symbol;
    return view;
}

void ImageView::setSymbol(Symbol symbol) {
    symbol_ = symbol;
    changed();
}

void ImageView::setTint(Color tint) {
    tint_ = tint;
    changed();
}

void ImageView::draw(const DrawingContext& context) const {
    if (symbol_ == Symbol::none) return;
    cairo_t* cr = context.cairo();
    Size size = context.size();
    // Proportionally down only: never larger than the natural side, centred.
    double side = std::min({naturalSide, size.width, size.height});
    // An empty view would give a scale of zero, which cairo treats as an invalid matrix and which
    // puts the context into an error state.
    if (side <= 0) return;
    // The offset is in view units, so it must be applied before the scale, which would shrink it
    // too.
    cairo_translate(cr, (size.width - side) / 2, (size.height - side) / 2);
    cairo_scale(cr, side / naturalSide, side / naturalSide);
    context.setColor(tint_);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // Measured in scaled units, so the stroke thins with the symbol: at half the natural side it
    // is 1.2 wide.
    cairo_set_line_width(cr, 2.4);
    if (symbol_ == Symbol::checkmark) {
        cairo_move_to(cr, 3, 9.5);
        cairo_line_to(cr, 7.5, 4.5);
        cairo_line_to(cr, 16, 15);
        cairo_stroke(cr);
    } else {
        // Any symbol other than none and checkmark gets this exclamation mark. With y up, the bar
        // runs from 17 down to 7.5 and the dot sits under it at 2.5. The stroke clears the path,
        // so no line joins bar and dot.
        cairo_move_to(cr, 9.5, 17);
        cairo_line_to(cr, 9.5, 7.5);
        cairo_stroke(cr);
        cairo_arc(cr, 9.5, 2.5, 1.6, 0, 6.283185307179586);
        cairo_fill(cr);
    }
}

std::shared_ptr<VisualEffectView> VisualEffectView::make(Material material) {
    return std::shared_ptr<VisualEffectView>(new VisualEffectView(material));
}

void VisualEffectView::setMaterial(Material material) {
    material_ = material;
    changed();
}

void VisualEffectView::setBorder(double width, Color color) {
    borderWidth_ = width;
    borderColor_ = color;
    changed();
}

}  // namespace velora::ui
