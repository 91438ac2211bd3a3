#pragma once

#include <cstdint>
#include <string>

namespace korvu::platform {

// One display of the shareable content: what a capture stream's filter names.
class Display {
public:
    Display(std::uint32_t displayId, int width, int height)
        : displayId_(displayId), width_(width), height_(height) {}

    std::uint32_t displayId() const { return displayId_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    std::uint32_t displayId_;
    int width_;
    int height_;
};

} // namespace korvu::platform
