#include "core/image/Image.h"

#include <cmath>
#include <gtest/gtest.h>

namespace korvu::image {
namespace {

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
    EXPECT_EQ(part->pixel(1, 1), (Rgba{10, 20, 30, 255}));
    EXPECT_EQ(part->pixel(0, 0), (Rgba{255, 255, 255, 255}));
    // A crop of a crop counts from its own corner.
    const std::optional<Image> inner = part->cropped({1, 1, 1, 1});
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->pixel(0, 0), (Rgba{10, 20, 30, 255}));

    const std::optional<Image> clipped = image.cropped({8, 4, 10, 10});
    ASSERT_TRUE(clipped);
    EXPECT_EQ(clipped->bounds(), (PixelRect{0, 0, 2, 2}));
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
    const Image square = *std::move(canvas).image().cropped({2, 2, 4, 4});
    const Image one = square.resampled(2, 2);
    EXPECT_EQ(one.pixel(0, 0), (Rgba{200, 100, 40, 255}));
    EXPECT_EQ(one.pixel(1, 1), (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(square.resampled(1, 1).pixel(0, 0), (Rgba{50, 25, 10, 255}));
}

TEST(Image, GreyUsesFixedWeights) {
    EXPECT_EQ(Image::grey(255, 255, 255), 255);
    EXPECT_EQ(Image::grey(0, 0, 0), 0);
    EXPECT_EQ(Image::grey(255, 0, 0), 77);
    EXPECT_EQ(Image::grey(0, 255, 0), 149);
    EXPECT_EQ(Image::grey(0, 0, 255), 29);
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
    EXPECT_EQ(means[7], std::round((5 * 100 + 255) / 6.0));

    // Large cells are sampled: a uniform cell stays exact, a half-and-half cell lands in the
    // middle.
    Canvas large(400, 200, {0, 0, 0, 255});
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

TEST(Image, RefusesUnusableSizes) {
    EXPECT_THROW(Image::fromRGBA(2, 2, std::vector<std::uint8_t>(15)), std::invalid_argument);
    EXPECT_THROW(Image::fromRGBA(0, 2, {}), std::invalid_argument);
    EXPECT_THROW(Canvas(0, 1), std::invalid_argument);
    EXPECT_TRUE(Image().greyCellMeans(2, 2) == std::vector<double>(4, 0.0));
}

} // namespace
} // namespace korvu::image
