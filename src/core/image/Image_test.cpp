/*
 * Pins down the arithmetic of the picture type on inputs small enough to work out by hand, and on
 * seeded noise for larger scales. Cropping, resampling, grey conversion and cell means are each
 * checked alone, then the combined scale-and-means call is held to the results of the separate
 * calls. Many sources are crops, so that code which ignores a row's offset or stride gives wrong
 * pixels. `exactAverage` is a slow second implementation that serves as the reference for scaling.
 */
#include "core/image/Image.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <numeric>
#include <string>

namespace korvu::image {
namespace {

// A picture one pixel high whose three colour channels are equal, so a test can read the value
// back from one channel or as grey.
Image greyRow(std::vector<std::uint8_t> values) {
    Canvas canvas(static_cast<int>(values.size()), 1);
    for (std::size_t x = 0; x < values.size(); ++x)
        canvas.set(static_cast<int>(x), 0, {values[x], values[x], values[x], 255});
    return std::move(canvas).image();
}

TEST(Image, CropsShareThePixelsAndClipToThePicture) {
    Canvas canvas(10, 6, {255, 255, 255, 255});
    canvas.fill({4, 2, 2, 2}, {10, 20, 30, 255});
    const Image image = std::move(canvas).image();

    const std::optional<Image> part = image.cropped({3, 1, 4, 4});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->width(), 4);
    EXPECT_EQ(part->height(), 4);
    // The fill starts at (4, 2) and the crop at (3, 1), so it appears at (1, 1) here. The inner
    // crop below then has it at (0, 0).
    EXPECT_EQ(part->pixel(1, 1), (Rgba{10, 20, 30, 255}));
    EXPECT_EQ(part->pixel(0, 0), (Rgba{255, 255, 255, 255}));
    // A crop of a crop counts from its own corner.
    const std::optional<Image> inner = part->cropped({1, 1, 1, 1});
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->pixel(0, 0), (Rgba{10, 20, 30, 255}));

    // Only columns 8 to 9 and rows 4 to 5 exist, which leaves 2 × 2.
    const std::optional<Image> clipped = image.cropped({8, 4, 10, 10});
    ASSERT_TRUE(clipped);
    EXPECT_EQ(clipped->bounds(), (PixelRect{0, 0, 2, 2}));
    // Column 10 is one past the last, the next rectangle ends where column 0 begins, and the third
    // has no width: an empty overlap gives no picture rather than an empty one.
    EXPECT_FALSE(image.cropped({10, 0, 5, 5}));
    EXPECT_FALSE(image.cropped({-5, 0, 5, 5}));
    EXPECT_FALSE(image.cropped({2, 2, 0, 3}));
}

TEST(Image, AreaAveragingWeighsPartlyCoveredPixelsByTheirShare) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> source;
        int width;
        std::vector<std::uint8_t> expected;
    };
    // For three to two, each output covers 1.5 source pixels: (0 + 90 / 2) / 1.5 is 30 and (90 / 2
    // + 180) / 1.5 is 150. In the halving case 227.5 becomes 228, so halves round up.
    const Case cases[] = {
        {"halving", {0, 100, 200, 255}, 2, {50, 228}},
        {"three to two", {0, 90, 180}, 2, {30, 150}},
        {"to one", {0, 90, 180}, 1, {90}},
        {"two to three", {0, 90}, 3, {0, 45, 90}},
        {"same size", {7, 8}, 2, {7, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Image out = greyRow(c.source).resampled(c.width, 1);
        ASSERT_EQ(out.width(), c.width);
        for (int x = 0; x < c.width; ++x)
            EXPECT_EQ(out.pixel(x, 0).r, c.expected[static_cast<std::size_t>(x)]) << x;
    }
    // Both axes, of a crop (which starts inside its buffer).
    Canvas canvas(6, 6, {0, 0, 0, 255});
    canvas.fill({2, 2, 2, 2}, {200, 100, 40, 255});
    // The crop's top-left quarter is the filled colour and the rest is black, so reducing it to
    // one pixel gives a quarter of each channel: 50, 25 and 10.
    const Image square = *std::move(canvas).image().cropped({2, 2, 4, 4});
    const Image one = square.resampled(2, 2);
    EXPECT_EQ(one.pixel(0, 0), (Rgba{200, 100, 40, 255}));
    EXPECT_EQ(one.pixel(1, 1), (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(square.resampled(1, 1).pixel(0, 0), (Rgba{50, 25, 10, 255}));
}

// Noise in every channel, alpha too.
Image randomPicture(int width, int height, std::uint32_t seed) {
    Canvas canvas(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Unsigned overflow wraps by definition, so a seed gives the same picture on each run
            // and a failure can be repeated.
            seed = seed * 1664525u + 1013904223u;
            canvas.set(x, y,
                       {static_cast<std::uint8_t>(seed >> 24),
                        static_cast<std::uint8_t>(seed >> 16), static_cast<std::uint8_t>(seed >> 8),
                        static_cast<std::uint8_t>(seed)});
        }
    return std::move(canvas).image();
}

// The exact area average of a p:q scale, straight from the overlaps of the two grids (in
// 1/q of a source pixel along each axis), rounded half up.
Rgba exactAverage(const Image& source, int x, int y, int width, int height) {
    // Reduces each axis to its smallest whole ratio p:q. From 30 to 20 the divisor is 10, so p is
    // 3 and q is 2.
    const int gx = std::gcd(source.width(), width), gy = std::gcd(source.height(), height);
    const int px = source.width() / gx, qx = width / gx, py = source.height() / gy,
              qy = height / gy;
    // Length shared by source pixel `s`, which spans q units, and output pixel `i`, which spans p
    // units; 0 when they do not touch. At 3:2, source 1 spans 2 to 4 and output 0 spans 0 to 3, so
    // they share 1.
    const auto overlap = [](int s, int q, int i, int p) {
        return std::max(0, std::min((s + 1) * q, (i + 1) * p) - std::max(s * q, i * p));
    };
    unsigned sum[4] = {0, 0, 0, 0};
    for (int sy = 0; sy < source.height(); ++sy)
        for (int sx = 0; sx < source.width(); ++sx) {
            const int w = overlap(sx, qx, x, px) * overlap(sy, qy, y, py);
            const Rgba p = source.pixel(sx, sy);
            sum[0] += w * p.r, sum[1] += w * p.g, sum[2] += w * p.b, sum[3] += w * p.a;
        }
    // The weights of one output pixel add up to its own area, p units along each axis, so this is
    // the divisor. At 3:2 both ways it is 9, and adding 4 before the division rounds to the
    // nearest value.
    const unsigned d = static_cast<unsigned>(px * py);
    const auto mean = [d](unsigned s) { return static_cast<std::uint8_t>((s + d / 2) / d); };
    return {mean(sum[0]), mean(sum[1]), mean(sum[2]), mean(sum[3])};
}

TEST(Image, WholeRatioScalesAreExactAreaAverages) {
    // Cropped so rows start inside the buffer; widths that leave a remainder after groups of
    // four outputs.
    const Image noise = randomPicture(44, 32, 7);
    struct Case {
        int sourceWidth, sourceHeight, width, height;
    };
    const Case cases[] = {
        {36, 18, 12, 6},  // 3:1 both ways
        {39, 27, 13, 9},  // 3:1 with a remainder of one
        {30, 24, 20, 16}, // 3:2
        {33, 12, 22, 4},  // 3:2 across, 3:1 down
        {22, 8, 11, 4},   // 2:1
        {40, 24, 10, 16}, // 4:1 across, 3:2 down
        {35, 14, 7, 5},   // 5:1 and 14:5: the general path, within a level
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sourceWidth) + "x" + std::to_string(c.sourceHeight) + " to " +
                     std::to_string(c.width) + "x" + std::to_string(c.height));
        const Image source = *noise.cropped({1, 2, c.sourceWidth, c.sourceHeight});
        const Image out = source.resampled(c.width, c.height);
        // The output width marks the one case that may be off by one. Another case 7 pixels wide
        // would be loosened too.
        const bool exact = c.width != 7;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const Rgba got = out.pixel(x, y),
                           want = exactAverage(source, x, y, c.width, c.height);
                if (exact) {
                    // An assertion, so the test stops at the first wrong pixel instead of
                    // reporting thousands.
                    ASSERT_EQ(got, want) << x << "," << y;
                } else {
                    ASSERT_NEAR(got.r, want.r, 1) << x << "," << y;
                    ASSERT_NEAR(got.a, want.a, 1) << x << "," << y;
                }
            }
    }
}

TEST(Image, GreyUsesFixedWeights) {
    EXPECT_EQ(Image::grey(255, 255, 255), 255);
    EXPECT_EQ(Image::grey(0, 0, 0), 0);
    EXPECT_EQ(Image::grey(255, 0, 0), 77);
    EXPECT_EQ(Image::grey(0, 255, 0), 149);
    EXPECT_EQ(Image::grey(0, 0, 255), 29);
    // Equal channels keep their value, which the cell-mean tests rely on when they expect a grey
    // of 100 to average to 100.
    EXPECT_EQ(Image::grey(51, 51, 51), 51);
}

TEST(Image, CellMeansRunFromTheTopRowAndAreExactForSmallCells) {
    // 4 × 2 cells of 2 × 3 pixels: the top-left cell is black, one pixel of the bottom-right
    // cell is white.
    Canvas canvas(8, 6, {100, 100, 100, 255});
    canvas.fill({0, 0, 2, 3}, {0, 0, 0, 255});
    canvas.set(7, 5, {255, 255, 255, 255});
    const std::vector<double> means = std::move(canvas).image().greyCellMeans(4, 2);
    ASSERT_EQ(means.size(), 8u);
    EXPECT_EQ(means[0], 0);
    EXPECT_EQ(means[1], 100);
    // Cells run row by row, so index 7 is the last column of the second row. Five pixels of 100
    // and one of 255 average 125.83, and the result is the whole number 126.
    EXPECT_EQ(means[7], std::round((5 * 100 + 255) / 6.0));

    // Large cells are sampled: a uniform cell stays exact, a half-and-half cell lands in the
    // middle.
    Canvas large(400, 200, {0, 0, 0, 255});
    // White fills the left half of the first cell and the right half of the second, so samples
    // that lean to one side push the two means in opposite directions.
    large.fill({0, 0, 100, 200}, {255, 255, 255, 255});
    large.fill({300, 0, 100, 200}, {255, 255, 255, 255});
    const std::vector<double> sampled = std::move(large).image().greyCellMeans(2, 1);
    EXPECT_NEAR(sampled[0], 127.5, 1.0);
    EXPECT_NEAR(sampled[1], 127.5, 1.0);
    const std::vector<double> four = greyRow({9, 9, 9, 9}).greyCellMeans(4, 1);
    EXPECT_EQ(four, (std::vector<double>{9, 9, 9, 9}));
    // More cells than pixels: each cell takes the pixel under its centre.
    EXPECT_EQ(greyRow({0, 200}).greyCellMeans(4, 1), (std::vector<double>{0, 0, 200, 200}));
}

TEST(Image, OnePassGivesTheScaleAndTheCellMeansOfTheirOwnCalls) {
    const Image picture = *randomPicture(61, 47, 3).cropped({1, 2, 60, 45});
    struct Case {
        int width, height, columns, rows, samples;
    };
    const Case cases[] = {
        {20, 15, 16, 9, 4},  // the whole-ratio scale
        {40, 30, 7, 5, 8},   // 3:2
        {17, 11, 16, 9, 2},  // the general scale
        {60, 45, 5, 4, 8},   // the same size
        {20, 15, 90, 60, 2}, // more cells than rows: rows sampled twice
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const Image::Resampled both =
            picture.resampledWithGreyCellMeans(c.width, c.height, c.columns, c.rows, c.samples);
        EXPECT_TRUE(both.picture.samePixels(picture.resampled(c.width, c.height)));
        // Compared without a tolerance: sharing one pass must not change even the last bit of a
        // mean.
        EXPECT_EQ(both.means, picture.greyCellMeans(c.columns, c.rows, c.samples));
    }
}

TEST(Image, RefusesUnusableSizes) {
    // Four RGBA pixels need 16 bytes, so 15 is one short.
    EXPECT_THROW(Image::fromRGBA(2, 2, std::vector<std::uint8_t>(15)), std::invalid_argument);
    EXPECT_THROW(Image::fromRGBA(0, 2, {}), std::invalid_argument);
    EXPECT_THROW(Canvas(0, 1), std::invalid_argument);
    // A default picture has no pixels to average, yet the grid keeps its size and each cell is 0.
    EXPECT_TRUE(Image().greyCellMeans(2, 2) == std::vector<double>(4, 0.0));
}

} // namespace
} // namespace korvu::image
