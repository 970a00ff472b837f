#include <gtest/gtest.h>

#include "platform/statusitem/IconRaster.h"

namespace velora::statusitem {
namespace {

std::array<int, 4> pixel(const Pixmap& pixmap, int x, int y) {
    const auto* p = pixmap.argb.data() + (y * pixmap.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST(IconRaster, DrawsAtOneAndTwoTimesWithYUpAndStraightAlpha) {
    Image image;
    image.width = 9.5;
    image.height = 4;
    // The lower half filled with half-transparent red, in units scaled by 2.
    image.scaleX = 2;
    image.scaleY = 2;
    image.commands.push_back({DrawCommand::Kind::fill,
                              {{0, 0}, {2, 0}, {2, 1}, {0, 1}},
                              true,
                              1,
                              LineJoin::miter,
                              LineCap::butt,
                              {1, 0, 0, 0.5}});
    auto pixmaps = rasterize(image);
    ASSERT_EQ(pixmaps.size(), 2u);
    EXPECT_EQ(pixmaps[0].width, 10);
    EXPECT_EQ(pixmaps[0].height, 4);
    EXPECT_EQ(pixmaps[1].width, 19);
    EXPECT_EQ(pixmaps[1].height, 8);
    EXPECT_EQ(pixmaps[0].argb.size(), 10u * 4 * 4);

    auto bottom = pixel(pixmaps[0], 1, 3);
    EXPECT_NEAR(bottom[0], 128, 1) << "alpha";
    EXPECT_EQ(bottom[1], 255) << "red is not premultiplied";
    EXPECT_EQ(bottom[2], 0);
    EXPECT_EQ(pixel(pixmaps[0], 1, 0), (std::array<int, 4>{0, 0, 0, 0})) << "the top stays clear";
    EXPECT_EQ(pixel(pixmaps[0], 5, 3)[0], 0);
    EXPECT_EQ(pixel(pixmaps[1], 17, 7)[0], 0) << "x beyond 2 units is clear";
    EXPECT_NEAR(pixel(pixmaps[1], 2, 6)[0], 128, 1);
}

}  // namespace
}  // namespace velora::statusitem
