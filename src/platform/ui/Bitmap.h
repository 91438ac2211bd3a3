#pragma once

#include "platform/window/Geometry.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvu::platform {

// A picture in pixels: 32-bit premultiplied ARGB (0xAARRGGBB in native byte order), rows packed,
// the first row at the top. `scale` is pixels per point.
struct Bitmap {
    int width = 0;
    int height = 0;
    double scale = 1;
    std::vector<std::uint32_t> pixels;

    Bitmap() = default;
    Bitmap(int width, int height, double scale = 1)
        : width(width), height(height), scale(scale),
          pixels(static_cast<std::size_t>(width) * height, 0) {}

    bool empty() const { return width <= 0 || height <= 0; }
    std::uint32_t argb(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * width + x];
    }
    // The pixel as a colour, not premultiplied; (x, y) counted from the top-left.
    Color color(int x, int y) const;
    // The size in points.
    Size pointSize() const { return {width / scale, height / scale}; }

    // Writes a PNG; throws korvu::Error when it cannot.
    void writePng(const std::string& path) const;
};

} // namespace korvu::platform
