#pragma once

#include "core/image/Image.h"
#include "platform/window/Geometry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvu::call {

// The speaking-ring test: Google Meet draws a green ring round the speaker's tile, Teams a
// blue one; a tile is lit when enough of one of its candidate rings has the colour.
namespace MeetPixels {

enum class Colour { greenOverRed, blueOverRedAndGreen };

struct Rules {
    // One group of insets per candidate ring; positive insets lie inside the tile's edge.
    std::vector<std::vector<int>> insetGroups{{1}, {2}, {-1}, {-2}, {-3}, {-4}};
    double greenExcess = 0.15;
    double minimumGreen = 0.45;
    Colour colour = Colour::greenOverRed;
    double blueExcess = 0.3;
    double minimumBlue = 0.55;
    double litShare = 0.5;
    std::int64_t minimumRingPixels = 64;

    friend bool operator==(const Rules&, const Rules&) = default;
};

// Google Meet's rules.
Rules defaultRules();
// Teams: five rings inside the edge, blue.
Rules teamsRules();

struct Tile {
    std::string name;
    platform::Rect frame; // screen points from a reader, picture pixels for lit()
    friend bool operator==(const Tile&, const Tile&) = default;
};

// A picture as RGBA bytes, rows from the top.
struct Pixels {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> bytes;

    // None for an empty picture.
    static std::optional<Pixels> from(const image::Image& picture);
    // The colour test of one pixel; none outside the picture.
    std::optional<bool> lit(std::int64_t x, std::int64_t y, const Rules& rules) const;
};

struct Ring {
    double share = 0;
    std::int64_t pixels = 0;
    friend bool operator==(const Ring&, const Ring&) = default;
};

// The best ring of a tile (frame in picture pixels).
Ring ringShare(const platform::Rect& frame, const Pixels& pixels, const Rules& rules);
// The names of the lit tiles, in tile order.
std::vector<std::string> lit(const std::vector<Tile>& tiles, const Pixels& pixels,
                             const Rules& rules);
// A screen rectangle in the pixels of a picture taken of `window`.
platform::Rect imageFrame(const platform::Rect& rect, const platform::Rect& window,
                          double imageWidth, double imageHeight);

} // namespace MeetPixels
} // namespace korvu::call
