/*
 * Builds synthetic images for tests: grey grids and flat fills are drawn through a canvas, while
 * noise is written straight into an RGBA buffer.
 */
#include "screen/testing/ScreenPictures.h"

#include <random>

namespace korvu::screen::testing {

image::Image cellPicture(int columns, int rows, const std::vector<double>& greys, int cellSize) {
    image::Canvas canvas(columns * cellSize, rows * cellSize);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            // Cells are indexed row by row, so greys needs columns * rows entries from 0 to 255.
            // The cast drops the fraction: 127.9 becomes 127.
            const auto g =
                static_cast<std::uint8_t>(greys[static_cast<std::size_t>(r) * columns + c]);
            canvas.fill({c * cellSize, r * cellSize, cellSize, cellSize}, {g, g, g, 255});
        }
    return std::move(canvas).image();
}

image::Image solid(int width, int height, std::uint8_t grey) {
    return image::Canvas(width, height, {grey, grey, grey, 255}).image();
}

image::Image noise(int width, int height, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        // One 32-bit draw fills three colour channels from its low 24 bits. The standard fixes
        // this generator's sequence, so a seed gives the same pixels everywhere.
        const std::uint32_t v = random();
        pixels[i] = static_cast<std::uint8_t>(v);
        pixels[i + 1] = static_cast<std::uint8_t>(v >> 8);
        pixels[i + 2] = static_cast<std::uint8_t>(v >> 16);
        pixels[i + 3] = 255;
    }
    return image::Image::fromRGBA(width, height, std::move(pixels));
}

} // namespace korvu::screen::testing
