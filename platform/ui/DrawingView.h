#pragma once

#include <functional>
#include <memory>

#include "platform/ui/Style.h"
#include "platform/ui/View.h"

using cairo_t = struct _cairo;

namespace velora::ui {

struct Rgba {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const Rgba&) const = default;
};

// What a drawing gets: a cairo context in the view's own coordinates (origin at the bottom left,
// y up, one unit a point) and the theme's colours.
class DrawingContext {
public:
    DrawingContext(cairo_t* cairo, Size size, std::function<Rgba(const Color&)> resolve)
        : cairo_(cairo), size_(size), resolve_(std::move(resolve)) {}

    cairo_t* cairo() const { return cairo_; }
    Size size() const { return size_; }
    Rgba resolve(const Color& color) const { return resolve_(color); }
    // The colour as cairo's source, its alpha included.
    void setColor(const Color& color) const;

private:
    cairo_t* cairo_;
    Size size_;
    std::function<Rgba(const Color&)> resolve_;
};

// A view that draws itself (a badge, a countdown bar). The back-end draws it when it is shown and
// again after `setNeedsDisplay`, which a drawing whose inputs changed calls.
class DrawingView : public View {
public:
    using DrawFunction = std::function<void(const DrawingContext&)>;
    static std::shared_ptr<DrawingView> make(DrawFunction draw = {});

    void setDrawFunction(DrawFunction draw);
    void setNeedsDisplay() { changed(); }

    // Draws into `cairo`, whose origin is the view's top-left corner, y down (the back-ends').
    void drawInto(cairo_t* cairo, const std::function<Rgba(const Color&)>& resolve) const;

protected:
    DrawingView() = default;
    virtual void draw(const DrawingContext& context) const;

private:
    DrawFunction draw_;
};

// The two system symbols the windows show, drawn at their natural size and only ever scaled down.
enum class Symbol { none, checkmark, exclamationmark };

class ImageView final : public DrawingView {
public:
    static std::shared_ptr<ImageView> make(Symbol symbol = Symbol::none);

    Symbol symbol() const { return symbol_; }
    void setSymbol(Symbol symbol);
    const Color& tint() const { return tint_; }
    void setTint(Color tint);
    // The symbol's natural side in points.
    static constexpr double naturalSide = 19;

protected:
    void draw(const DrawingContext& context) const override;

private:
    ImageView() = default;
    Symbol symbol_ = Symbol::none;
    Color tint_;
};

// A translucent backdrop (the notice card). Without a compositor the back-end paints the
// window's background colour; the material is recorded for it.
enum class Material { popover, windowBackground, hudWindow };

class VisualEffectView final : public View {
public:
    static std::shared_ptr<VisualEffectView> make(Material material = Material::popover);
    Material material() const { return material_; }
    void setMaterial(Material material);
    double borderWidth() const { return borderWidth_; }
    const Color& borderColor() const { return borderColor_; }
    void setBorder(double width, Color color);

private:
    explicit VisualEffectView(Material material) : material_(material) {}
    Material material_;
    double borderWidth_ = 0;
    Color borderColor_{ColorRole::separator, 1};
};

}  // namespace velora::ui
