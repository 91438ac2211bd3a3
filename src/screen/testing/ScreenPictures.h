#pragma once

#include "core/image/Image.h"

#include <cstdint>
#include <vector>

namespace korvu::screen::testing {

// A picture made of a grid of uniform grey cells, `cellSize` pixels square, row by row.
image::Image cellPicture(int columns, int rows, const std::vector<double>& greys, int cellSize);
// A uniform grey picture.
image::Image solid(int width, int height, std::uint8_t grey);
// Reproducible colour noise: large as JPEG, different for each seed.
image::Image noise(int width, int height, std::uint32_t seed);

} // namespace korvu::screen::testing
