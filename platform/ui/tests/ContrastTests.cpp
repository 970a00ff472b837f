#include <gtest/gtest.h>

#include "platform/ui/Contrast.h"

namespace velora::ui {
namespace {

Rgba hex(unsigned value) {
    return {((value >> 16) & 0xff) / 255.0, ((value >> 8) & 0xff) / 255.0, (value & 0xff) / 255.0};
}

TEST(Contrast, RatiosOfKnownPairs) {
    EXPECT_NEAR(contrastRatio(hex(0x000000), hex(0xffffff)), 21, 1e-9);
    EXPECT_NEAR(contrastRatio(hex(0xffffff), hex(0x000000)), 21, 1e-9) << "either way round";
    EXPECT_NEAR(contrastRatio(hex(0x777777), hex(0x777777)), 1, 1e-9);
    // A light theme's inactive text on its window: the pale card as a focus-reporting desktop drew it.
    EXPECT_NEAR(contrastRatio(hex(0x929595), hex(0xf6f5f4)), 2.77, 0.01);
}

// A theme's status colour against its window, and its text colour to deepen it towards.
TEST(Contrast, AColourIsDeepenedOnlyAsFarAsTheRatioNeeds) {
    struct Case {
        unsigned color, text, background;
        bool kept;
    };
    for (const Case& c : {
             Case{0xf57900, 0x2e3436, 0xf6f5f4, false},  // orange on a light window
             Case{0x33d17a, 0x2e3436, 0xf6f5f4, false},  // green on a light window
             Case{0xf57900, 0xeeeeec, 0x353535, true},   // orange on a dark window
             Case{0xcc0000, 0x2e3436, 0xf6f5f4, true},   // red on a light window
             Case{0x404040, 0xffffff, 0x303030, false},  // deepened towards a light text colour
         }) {
        SCOPED_TRACE(c.color);
        const Rgba shown = standingOut(hex(c.color), hex(c.text), hex(c.background), 3);
        EXPECT_GE(contrastRatio(shown, hex(c.background)), 3);
        EXPECT_EQ(shown == hex(c.color), c.kept);
        if (!c.kept) {
            // A twentieth less of the text colour would not do.
            const double t = (shown.red - hex(c.color).red) / (hex(c.text).red - hex(c.color).red) - 0.05;
            const Rgba less{hex(c.color).red + (hex(c.text).red - hex(c.color).red) * t,
                            hex(c.color).green + (hex(c.text).green - hex(c.color).green) * t,
                            hex(c.color).blue + (hex(c.text).blue - hex(c.color).blue) * t};
            EXPECT_LT(contrastRatio(less, hex(c.background)), 3);
        }
    }
    // No mix stands out enough: the text colour itself.
    EXPECT_EQ(standingOut(hex(0x808080), hex(0x909090), hex(0x808080), 3), hex(0x909090));
}

}  // namespace
}  // namespace velora::ui
