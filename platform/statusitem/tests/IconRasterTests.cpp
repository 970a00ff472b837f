#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/statusitem/IconRaster.h"

namespace velora::statusitem {
namespace {

std::array<int, 4> pixel(const Pixmap& pixmap, int x, int y) {
    const auto* p = pixmap.argb.data() + (y * pixmap.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST(IconRaster, DrawsAtAScaleWithYUpAndStraightAlpha) {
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
    std::vector<Pixmap> pixmaps{rasterizeAt(image, 1, 0), rasterizeAt(image, 2, 0)};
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

DrawCommand filled(std::vector<Point> points, Rgba color) {
    return {DrawCommand::Kind::fill, std::move(points), true, 1, LineJoin::miter, LineCap::butt, color};
}

// The outline stands out from the glyph's colour: white behind colours darker than the luminance at
// which black and white stand out equally (0.179, reached by sRGB grey 0.461), black behind lighter
// ones. Luminance is of linear light: a grey of 0.45 is dark, though 0.45 is far above 0.179.
TEST(IconRaster, TheOutlineIsWhiteBehindDarkColoursAndBlackBehindLightOnes) {
    struct Row {
        Rgba color;
        Rgba outline;
    };
    const Rgba white{1, 1, 1, 1};
    const Rgba black{0, 0, 0, 1};
    const Row rows[] = {
        {{0, 0, 0, 1}, white},          {{0.45, 0.45, 0.45, 1}, white}, {{0.47, 0.47, 0.47, 1}, black},
        {{1, 1, 1, 1}, black},          {{0.82, 0.10, 0.16, 1}, white}, {{0.28, 0.88, 0.46, 1}, black},
        {{0.50, 0.18, 0.80, 1}, white},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(outlineColor(row.color), row.outline) << row.color.r << " " << row.color.g << " " << row.color.b;
        // And so the pixmap draws it: a square of that colour with its outline.
        Image image;
        image.width = 10;
        image.height = 10;
        image.commands.push_back(filled({{3, 3}, {7, 3}, {7, 7}, {3, 7}}, row.color));
        const Pixmap drawn = rasterizeSquare(image, 10, 1);
        const auto around = pixel(drawn, 5, 2);  // the pixel above the square: its outline
        EXPECT_EQ(around[0], 255);
        EXPECT_EQ(around[1], static_cast<int>(row.outline.r * 255)) << row.color.r;
    }
}

// A shape in another colour than the glyph's is outlined over the glyph as well: the mode's mark
// stands out from the glyph's ink where they meet, not only from the panel.
TEST(IconRaster, AShapeInAnotherColourIsOutlinedOverWhatLiesBeneath) {
    Image image;
    image.width = 20;
    image.height = 20;
    image.commands.push_back(filled({{2, 6}, {18, 6}, {18, 14}, {2, 14}}, {0, 0, 0, 1}));          // ink
    image.commands.push_back(filled({{8, 8}, {12, 8}, {12, 12}, {8, 12}}, {0.82, 0.1, 0.16, 1}));  // mark
    const Pixmap drawn = rasterizeSquare(image, 20, 1);
    // Rows from the top: y = 20 - 1 - row. Left of the mark, inside the ink.
    EXPECT_EQ(pixel(drawn, 7, 10), (std::array<int, 4>{255, 255, 255, 255})) << "the mark's outline over the ink";
    EXPECT_EQ(pixel(drawn, 4, 10), (std::array<int, 4>{255, 0, 0, 0})) << "the ink further off";
    EXPECT_EQ(pixel(drawn, 10, 10)[1], 209) << "the mark";
    EXPECT_EQ(pixel(drawn, 1, 10), (std::array<int, 4>{255, 255, 255, 255})) << "the ink's outline";
}

// A shape in another colour is a mark set on whole pixels in its own colour, every pixel touching it
// (at a side or a corner) solid in the colour that stands out from it, at any size: where the outline
// is under half a pixel wide too, and at two pixels where it is more than one and a half.
TEST(IconRaster, AMarkLiesOnWholePixelsInAWholeRingOfTheColourThatStandsOutFromIt) {
    Image image;
    image.width = 20;
    image.height = 20;
    const Rgba ink{0, 0, 0, 1};
    const Rgba mark{0.78, 0.52, 1.00, 1};
    const Rgba ring{0, 0, 0, 1};
    image.commands.push_back(filled({{1, 1}, {19, 1}, {19, 19}, {1, 19}}, {1, 1, 1, 1}));
    image.commands.push_back({DrawCommand::Kind::stroke,
                              {{3, 4}, {17, 9}},
                              false,
                              2,
                              LineJoin::round,
                              LineCap::round,
                              ink});  // under the mark, in the glyph's colour
    image.commands.push_back(filled({{4.3, 3.1}, {15.2, 7.7}, {8.9, 15.4}}, mark));
    image.commands.push_back(filled({{12, 12}, {18, 12}, {18, 18}}, {1, 1, 1, 1}));  // drawn later, yet under it
    struct Row {
        int size;
        int ring;  // pixels
    };
    for (const Row row : {Row{12, 1}, Row{16, 1}, Row{22, 1}, Row{48, 2}}) {
        const Pixmap drawn = rasterizeSquare(image, row.size, 0.75);
        auto is = [&](int x, int y, const Rgba& color) {
            const auto p = pixel(drawn, x, y);
            auto byte = [](double v) { return static_cast<int>(std::lround(v * 255)); };
            return p == std::array<int, 4>{255, byte(color.r), byte(color.g), byte(color.b)};
        };
        int markPixels = 0;
        int soft = 0;
        int gaps = 0;
        int top = -1;
        int ringWidth = 0;
        for (int y = 0; y < row.size; ++y) {
            for (int x = 0; x < row.size; ++x) {
                const auto p = pixel(drawn, x, y);
                // The mark's blue above its green, blended with another colour: a smooth edge.
                if (!is(x, y, mark) && p[0] > 0 && p[3] - p[2] > 25) ++soft;
                if (!is(x, y, mark)) continue;
                ++markPixels;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        if (!is(x + dx, y + dy, mark) && !is(x + dx, y + dy, ring)) ++gaps;
                    }
                }
                // Straight above the mark's top row, over the glyph's white: the ring's width.
                if (top >= 0 && top != y) continue;
                top = y;
                int width = 0;
                while (y - 1 - width >= 0 && is(x, y - 1 - width, ring)) ++width;
                ringWidth = std::max(ringWidth, width);
            }
        }
        EXPECT_GT(markPixels, row.size * row.size / 20) << row.size << " px";
        EXPECT_EQ(gaps, 0) << row.size << " px: pixels touching the mark outside its ring";
        EXPECT_EQ(soft, 0) << row.size << " px: pixels blending the mark";
        EXPECT_EQ(ringWidth, row.ring) << row.size << " px: the ring's width";
    }
}

// Every size hosts ask for, square, the image centred in it and as large as fits, wide or tall.
TEST(IconRaster, DrawsSquarePixmapsWithTheImageCentred) {
    struct Row {
        double width, height;
        int left, right, top, bottom;  // the image's pixels at 16 px: first and last column and row
    };
    const Row rows[] = {
        {20, 10, 0, 15, 4, 11},  // wide: 16 × 8 pixels, 4 clear above and below
        {10, 20, 4, 11, 0, 15},  // tall
    };
    for (const Row& row : rows) {
        Image image;
        image.width = row.width;
        image.height = row.height;
        image.commands.push_back(
            filled({{0, 0}, {row.width, 0}, {row.width, row.height}, {0, row.height}}, {0, 0, 0, 1}));
        const auto pixmaps = rasterize(image);
        ASSERT_EQ(pixmaps.size(), pixmapSizes.size());
        for (std::size_t i = 0; i < pixmaps.size(); ++i) {
            EXPECT_EQ(pixmaps[i].width, pixmapSizes[i]);
            EXPECT_EQ(pixmaps[i].height, pixmapSizes[i]);
        }
        const Pixmap& small = pixmaps.front();
        int left = 99, right = -1, top = 99, bottom = -1;
        for (int y = 0; y < small.height; ++y) {
            for (int x = 0; x < small.width; ++x) {
                if (pixel(small, x, y)[0] < 128) continue;
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
        EXPECT_EQ((std::array<int, 4>{left, right, top, bottom}),
                  (std::array<int, 4>{row.left, row.right, row.top, row.bottom}))
            << row.width << " × " << row.height;
    }
}

}  // namespace
}  // namespace velora::statusitem
