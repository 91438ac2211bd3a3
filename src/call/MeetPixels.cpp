#include "call/MeetPixels.h"

#include <algorithm>
#include <cmath>

namespace korvu::call::MeetPixels {

Rules defaultRules() {
    return Rules{};
}

Rules teamsRules() {
    Rules rules;
    rules.insetGroups = {{1}, {2}, {3}, {4}, {5}};
    rules.colour = Colour::blueOverRedAndGreen;
    return rules;
}

std::optional<Pixels> Pixels::from(const image::Image& picture) {
    if (picture.isEmpty())
        return std::nullopt;
    return Pixels{picture.width(), picture.height(), picture.packedRGBA()};
}

std::optional<bool> Pixels::lit(std::int64_t x, std::int64_t y, const Rules& rules) const {
    if (x < 0 || y < 0 || x >= width || y >= height)
        return std::nullopt;
    const std::uint8_t* p = bytes.data() + (x + y * width) * 4;
    const double r = p[0] / 255.0;
    const double g = p[1] / 255.0;
    const double b = p[2] / 255.0;
    switch (rules.colour) {
    case Colour::greenOverRed:
        return g - r >= rules.greenExcess && g >= rules.minimumGreen;
    case Colour::blueOverRedAndGreen:
        return b - r >= rules.blueExcess && b - g >= rules.blueExcess && b >= rules.minimumBlue;
    }
    return false;
}

Ring ringShare(const platform::Rect& frame, const Pixels& pixels, const Rules& rules) {
    // Frames come from other applications and from files: one that is not finite measures
    // nothing, and outlines are walked only where they cross the picture.
    if (!std::isfinite(frame.minX()) || !std::isfinite(frame.minY()) ||
        !std::isfinite(frame.maxX()) || !std::isfinite(frame.maxY()))
        return Ring{};
    const auto whole = [](double v) {
        return static_cast<std::int64_t>(std::round(std::clamp(v, -1e15, 1e15)));
    };
    const std::int64_t minX = whole(frame.minX()), minY = whole(frame.minY());
    const std::int64_t maxX = whole(frame.maxX()), maxY = whole(frame.maxY());
    std::optional<Ring> bestQualifying;
    std::optional<Ring> largest;
    for (const std::vector<int>& group : rules.insetGroups) {
        std::int64_t measured = 0;
        std::int64_t litCount = 0;
        const auto count = [&](std::int64_t x, std::int64_t y) {
            if (auto lit = pixels.lit(x, y, rules)) {
                ++measured;
                litCount += *lit ? 1 : 0;
            }
        };
        for (int d : group) {
            const std::int64_t left = minX + d, top = minY + d;
            const std::int64_t right = maxX - d - 1, bottom = maxY - d - 1;
            if (left >= right || top >= bottom)
                continue;
            const std::int64_t firstX = std::max<std::int64_t>(left, 0);
            const std::int64_t lastX = std::min(right, pixels.width - 1);
            for (std::int64_t x = firstX; x <= lastX; ++x) {
                count(x, top);
                count(x, bottom);
            }
            const std::int64_t firstY = std::max<std::int64_t>(top + 1, 0);
            const std::int64_t lastY = std::min(bottom - 1, pixels.height - 1);
            for (std::int64_t y = firstY; y <= lastY; ++y) {
                count(left, y);
                count(right, y);
            }
        }
        const Ring ring{measured > 0 ? static_cast<double>(litCount) / measured : 0, measured};
        if (measured >= rules.minimumRingPixels &&
            (!bestQualifying || ring.share > bestQualifying->share))
            bestQualifying = ring;
        if (!largest || ring.pixels > largest->pixels)
            largest = ring;
    }
    return bestQualifying ? *bestQualifying : largest.value_or(Ring{});
}

std::vector<std::string> lit(const std::vector<Tile>& tiles, const Pixels& pixels,
                             const Rules& rules) {
    std::vector<std::string> names;
    for (const Tile& tile : tiles) {
        const Ring ring = ringShare(tile.frame, pixels, rules);
        if (ring.pixels >= rules.minimumRingPixels && ring.share >= rules.litShare)
            names.push_back(tile.name);
    }
    return names;
}

platform::Rect imageFrame(const platform::Rect& rect, const platform::Rect& window,
                          double imageWidth, double imageHeight) {
    if (window.width() <= 0 || window.height() <= 0)
        return {};
    const double sx = imageWidth / window.width();
    const double sy = imageHeight / window.height();
    return {{sx * (rect.minX() - window.minX()), sy * (rect.minY() - window.minY())},
            {sx * rect.width(), sy * rect.height()}};
}

} // namespace korvu::call::MeetPixels
