#pragma once

#include <cstdint>
#include <string>

namespace korvu::platform {

// One display of the shareable content: what a capture stream's filter names, and where it
// lies on the desktop (global points, as window bounds are given: origin the bottom-left
// corner of the whole screen, y up).
class Display {
public:
    Display(std::uint32_t displayId, int width, int height, int x = 0, int y = 0)
        : displayId_(displayId), width_(width), height_(height), x_(x), y_(y) {}

    std::uint32_t displayId() const { return displayId_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // The frame's bottom-left corner.
    int x() const { return x_; }
    int y() const { return y_; }

private:
    std::uint32_t displayId_;
    int width_;
    int height_;
    int x_;
    int y_;
};

} // namespace korvu::platform
