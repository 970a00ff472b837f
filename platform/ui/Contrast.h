#pragma once

#include "platform/ui/DrawingView.h"

namespace velora::ui {

// Relative luminance and contrast ratio of opaque colours (alpha is not looked at), as the
// accessibility guidelines reckon them: 1:1 for equal colours, 21:1 for black on white.
double relativeLuminance(const Rgba& color);
double contrastRatio(const Rgba& a, const Rgba& b);

// `color` where it stands at `ratio` or more against `background`; else `color` mixed towards
// `toward` (a colour that stands out from the background, such as the theme's text) by the least
// twentieth that gets there, or `toward` itself.
Rgba standingOut(const Rgba& color, const Rgba& toward, const Rgba& background, double ratio);

}  // namespace velora::ui
