/*
 * Stands in for a toolkit with fixed arithmetic, so the same text and font give the same sizes on
 * any machine. textWidth() and textHeight() count grapheme clusters, and fittingSize() builds the
 * size of labels, fields and buttons on them by testing the view's concrete type. A stack is
 * passed on to StackView::arrangedSize(), which measures its subviews in turn. Alerts are only
 * recorded here, and nothing answers them.
 */
#include "platform/ui/HeadlessBackend.h"

#include "platform/ui/DrawingView.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/Alert.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/StackView.h"
#include "platform/ui/TextField.h"
#include "platform/unicode/Unicode.h"

namespace velora::ui {

namespace {

// Gives one part more than there are separators, empty ones included, so empty text is one empty
// line and a trailing newline adds another.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Agrees with metrics(): 0.8 above the baseline plus 0.2 below it, with no leading, is exactly the
// font size.
double lineHeight(const Font& font) {
    return font.size;
}

}  // namespace

HeadlessBackend::HeadlessBackend() {
    // The visible frame is 25 points shorter at the top, since y goes up from the shared
    // lower-left origin.
    screens_.push_back({{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}});
}

FontMetrics HeadlessBackend::metrics(const Font& font) {
    return {0.8 * font.size, -0.2 * font.size, 0};
}

double HeadlessBackend::textWidth(std::string_view text, const Font& font) {
    double widest = 0;
    for (auto line : split(text, '\n')) {
        widest = std::max(widest, 0.6 * font.size * static_cast<double>(unicode::graphemeCount(line)));
    }
    return widest;
}

// Wraps greedily, each newline starting a new paragraph. At size 10 a cluster is 6 wide, so "aaa
// bbb" in width 30 needs 18 + 6 + 18 = 42 and takes two lines, 20 high.
double HeadlessBackend::textHeight(std::string_view text, const Font& font, double width) {
    double advance = 0.6 * font.size;
    int lines = 0;
    for (auto paragraph : split(text, '\n')) {
        ++lines;
        double used = 0;
        for (auto word : split(paragraph, ' ')) {
            double wordWidth = advance * static_cast<double>(unicode::graphemeCount(word));
            // The extra advance is the space before the word. At the start of a line there is
            // none, so leading spaces take no room.
            double needed = used == 0 ? wordWidth : used + advance + wordWidth;
            if (needed <= width || used == 0) {
                used = needed;
            } else {
                ++lines;
                used = wordWidth;
            }
            // A word wider than the line breaks between its clusters.
            while (used > width && width >= advance) {
                // Eight clusters of 6 in width 30 leave 48 - 30 = 18 on the next line. Without the
                // width >= advance test, a width below one cluster would subtract nothing and loop
                // forever.
                ++lines;
                used -= std::floor(width / advance) * advance;
            }
        }
    }
    return lines * lineHeight(font);
}

Rgba HeadlessBackend::color(const Color& color) {
    Rgba rgba;
    switch (color.role) {
        case ColorRole::label:
            rgba = {0, 0, 0, 0.85};
            break;
        case ColorRole::secondaryLabel:
            rgba = {0, 0, 0, 0.5};
            break;
        case ColorRole::tertiaryLabel:
            rgba = {0, 0, 0, 0.26};
            break;
        case ColorRole::separator:
            rgba = {0, 0, 0, 0.1};
            break;
        case ColorRole::link:
            rgba = {0, 0.41, 0.85, 1};
            break;
        case ColorRole::systemRed:
            rgba = {1, 0.23, 0.19, 1};
            break;
        case ColorRole::systemGreen:
            rgba = {0.2, 0.78, 0.35, 1};
            break;
        case ColorRole::systemOrange:
            rgba = {1, 0.58, 0, 1};
            break;
        case ColorRole::clear:
            rgba = {0, 0, 0, 0};
            break;
    }
    // The caller's alpha scales the role's own: secondaryLabel at alpha 0.5 ends up at 0.25.
    rgba.alpha *= color.alpha;
    return rgba;
}

Size HeadlessBackend::fittingSize(const View& view, std::optional<double> width) {
    if (auto* stack = dynamic_cast<const StackView*>(&view)) return stack->arrangedSize(width);
    if (auto* label = dynamic_cast<const Label*>(&view)) {
        double natural = textWidth(label->text(), label->font());
        // Without a given width the label is measured at its natural one, that of its widest line.
        double shownWidth = width.value_or(natural);
        double height = lineHeight(label->font());
        if (label->wraps() || label->maxLines() != 1) {
            height = textHeight(label->text(), label->font(), shownWidth);
            // A limit of 0 means no cap. Five lines at size 13 with maxLines 3 give 39, not 65.
            if (label->maxLines() > 0) height = std::min(height, label->maxLines() * lineHeight(label->font()));
        }
        return {shownWidth, height};
    }
    if (auto* field = dynamic_cast<const TextField*>(&view)) {
        return {width.value_or(96), lineHeight(field->font()) + 9};
    }
    if (auto* button = dynamic_cast<const Button*>(&view)) {
        Font font = button->attributes() ? button->attributes()->font : Font{};
        double text = textWidth(button->title(), font);
        if (button->kind() == ButtonKind::checkbox) return {text + 22, 16};
        if (button->bezel() == BezelStyle::none) return {text, lineHeight(font) + 3};
        // A title of three clusters at size 10 gives 18 + 28 = 46, while an empty one is held at
        // 32.
        return {std::max(text + 28, 32.0), 21};
    }
    if (auto* spinner = dynamic_cast<const ProgressIndicator*>(&view)) {
        double side = spinner->controlSize() == ControlSize::small ? 16 : 32;
        return {side, side};
    }
    if (dynamic_cast<const ImageView*>(&view)) return {ImageView::naturalSide, ImageView::naturalSide};
    return {width.value_or(0), 0};
}

bool HeadlessBackend::present(Alert& alert, Window*) {
    // Held weakly, so the record does not keep an alert alive, and an entry may have expired by
    // the time it is read.
    alerts_.push_back(alert.weak_from_this());
    return true;
}

}  // namespace velora::ui
