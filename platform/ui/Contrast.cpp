/*
 * Measures how well two colours stand apart and, on request, shifts one of them until it does.
 * Channels are linearised, weighted into a luminance, and two luminances give the ratio that
 * standingOut tests at each step of its mix.
 */
#include "platform/ui/Contrast.h"

#include <algorithm>
#include <cmath>

namespace velora::ui {

namespace {

double linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

}  // namespace

double relativeLuminance(const Rgba& color) {
    return 0.2126 * linear(color.red) + 0.7152 * linear(color.green) + 0.0722 * linear(color.blue);
}

double contrastRatio(const Rgba& a, const Rgba& b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    // The lighter colour goes on top, so argument order does not matter; black on white gives 1.05
    // / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Rgba standingOut(const Rgba& color, const Rgba& toward, const Rgba& background, double ratio) {
    constexpr int steps = 20;
    for (int step = 0; step < steps; ++step) {
        const double t = double(step) / steps;
        auto mix = [t](double from, double to) { return from + (to - from) * t; };
        const Rgba mixed{mix(color.red, toward.red), mix(color.green, toward.green), mix(color.blue, toward.blue),
                         color.alpha};
        if (contrastRatio(mixed, background) >= ratio) return mixed;
    }
    // The loop ends at 19/20, so this end point is returned unmeasured and may still fall short of
    // the ratio.
    return {toward.red, toward.green, toward.blue, color.alpha};
}

}  // namespace velora::ui
