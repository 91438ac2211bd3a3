/*
 * Cuts fixed strips off a picture, then trims outer rows and columns whose cells kept changing
 * between frames. Each contentRect call compares its grid of grey means with the grid the previous
 * call left and keeps the last three comparisons, so trimming can begin with the fourth call. The
 * trimmed area is intersected with the static rectangle, which is itself the answer when the
 * history is short, no cell is noisy or too little would be left.
 */
#include "screen/ContentRectDetector.h"

#include <algorithm>
#include <cmath>

namespace korvu::screen {

namespace {

struct RealRect {
    double x, y, width, height;
};

// Floor of the origin, ceiling of the far edges.
image::PixelRect widened(const RealRect& r) {
    // Rounding outward keeps partly covered pixels: a top of 50.4 and a bottom of 648 give y 50
    // and height 598.
    const double left = std::floor(r.x);
    const double top = std::floor(r.y);
    const double right = std::ceil(r.x + r.width);
    const double bottom = std::ceil(r.y + r.height);
    return {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
            static_cast<int>(bottom - top)};
}

} // namespace

ContentRectDetector::ContentRectDetector(ScreenConfig config, const std::optional<std::string>& app)
    : config_(std::move(config)) {
    // The lookup reads config_ because config has been moved from by now. A missing or unknown
    // application leaves masks_ empty, so nothing is cut.
    if (app)
        if (auto found = config_.masks.find(*app); found != config_.masks.end())
            masks_ = found->second;
}

int ContentRectDetector::samplesPerAxis(int columns, int rows) {
    // At most about 2^18 samples a grid: the store's 160 × 90 grid takes 4 × 4 a cell, the
    // classifier's 32 × 18 grid the full 8 × 8.
    constexpr double budget = 262144;
    // The floor of 1 keeps the division defined for an empty grid. For 160 × 90 = 14400 cells the
    // root of 262144 / 14400 is 4.27, cut to 4.
    const double cells = std::max(1.0, static_cast<double>(columns) * rows);
    return std::clamp(static_cast<int>(std::sqrt(budget / cells)), 2,
                      image::Image::defaultSamplesPerAxis);
}

std::vector<double> ContentRectDetector::cellMeans(const image::Image& picture, int columns,
                                                   int rows) {
    return picture.greyCellMeans(columns, rows, samplesPerAxis(columns, rows));
}

image::PixelRect ContentRectDetector::staticRect(int width, int height) const {
    RealRect r{0, 0, static_cast<double>(width), static_cast<double>(height)};
    // Fractions are of the full picture, not of what earlier masks left, so the masks may come in
    // any order. Top and left also move the origin, which keeps the opposite edge in place.
    for (const ScreenConfig::StaticMask& m : masks_) {
        switch (m.edge) {
        case ScreenConfig::StaticMask::Edge::top:
            r.y += m.fraction * height;
            r.height -= m.fraction * height;
            break;
        case ScreenConfig::StaticMask::Edge::bottom:
            r.height -= m.fraction * height;
            break;
        case ScreenConfig::StaticMask::Edge::left:
            r.x += m.fraction * width;
            r.width -= m.fraction * width;
            break;
        case ScreenConfig::StaticMask::Edge::right:
            r.width -= m.fraction * width;
            break;
        }
    }
    return widened(r);
}

image::PixelRect ContentRectDetector::contentRect(const image::Image& picture) {
    const int width = picture.width();
    const int height = picture.height();
    const int columns = static_cast<int>(config_.gridColumns);
    const int rows = static_cast<int>(config_.gridRows);
    std::vector<double> grid = cellMeans(picture, columns, rows);
    if (previousGrid_) {
        const std::size_t n = std::min(previousGrid_->size(), grid.size());
        std::vector<bool> changed(n);
        for (std::size_t i = 0; i < n; ++i)
            changed[i] = std::abs((*previousGrid_)[i] - grid[i]) >= config_.noisyCellDelta;
        recentChanges_.push_back(std::move(changed));
        if (recentChanges_.size() > 3)
            recentChanges_.pop_front();
    }
    // Stored on every call, even one that returns the fallback, and only after the comparison that
    // needs the old grid.
    previousGrid_ = std::move(grid);

    const image::PixelRect fallback = staticRect(width, height);
    if (recentChanges_.size() != 3 || columns <= 0 || rows <= 0)
        return fallback;

    const std::size_t cells = static_cast<std::size_t>(columns) * rows;
    std::vector<bool> noisy(cells, false);
    bool any = false;
    for (std::size_t i = 0; i < cells; ++i) {
        bool all = true;
        // A cell is noisy only if it changed in all three comparisons; a cell beyond the end of a
        // mask counts as unchanged.
        for (const std::vector<bool>& mask : recentChanges_)
            all = all && i < mask.size() && mask[i];
        noisy[i] = all;
        any = any || all;
    }
    if (!any)
        return fallback;

    int firstRow = 0, lastRow = rows - 1, firstCol = 0, lastCol = columns - 1;
    int rowTrims = 0, colTrims = 0;
    // Opposite edges share one budget: 7 rows go as 4 from the top and 3 from the bottom, since
    // the top is tried first. A fraction below 1 leaves at least one row and column, so the
    // divisors below stay above 0.
    const int maxRowTrim = static_cast<int>(rows * config_.maxTrimFraction);
    const int maxColTrim = static_cast<int>(columns * config_.maxTrimFraction);
    const auto rowNoisy = [&](int r) {
        int n = 0;
        for (int c = firstCol; c <= lastCol; ++c)
            n += noisy[static_cast<std::size_t>(r) * columns + c] ? 1 : 0;
        return static_cast<double>(n) / (lastCol - firstCol + 1) >= config_.noisyRowFraction;
    };
    const auto columnNoisy = [&](int c) {
        int n = 0;
        for (int r = firstRow; r <= lastRow; ++r)
            n += noisy[static_cast<std::size_t>(r) * columns + c] ? 1 : 0;
        return static_cast<double>(n) / (lastRow - firstRow + 1) >= config_.noisyRowFraction;
    };
    // Each cut shortens the span over which the crossing lines are measured, so an edge that was
    // quiet can become noisy. The passes repeat until one cuts nothing.
    for (bool changed = true; changed;) {
        changed = false;
        if (rowTrims < maxRowTrim && rowNoisy(firstRow)) {
            ++firstRow;
            ++rowTrims;
            changed = true;
        }
        if (rowTrims < maxRowTrim && rowNoisy(lastRow)) {
            --lastRow;
            ++rowTrims;
            changed = true;
        }
        if (colTrims < maxColTrim && columnNoisy(firstCol)) {
            ++firstCol;
            ++colTrims;
            changed = true;
        }
        if (colTrims < maxColTrim && columnNoisy(lastCol)) {
            --lastCol;
            ++colTrims;
            changed = true;
        }
    }

    const double cellWidth = static_cast<double>(width) / columns;
    const double cellHeight = static_cast<double>(height) / rows;
    const RealRect trimmed{firstCol * cellWidth, firstRow * cellHeight,
                           (lastCol - firstCol + 1) * cellWidth,
                           (lastRow - firstRow + 1) * cellHeight};
    // Intersect in real numbers, then widen to whole pixels.
    const double left = std::max(trimmed.x, static_cast<double>(fallback.x));
    const double top = std::max(trimmed.y, static_cast<double>(fallback.y));
    const double right =
        std::min(trimmed.x + trimmed.width, static_cast<double>(fallback.x + fallback.width));
    const double bottom =
        std::min(trimmed.y + trimmed.height, static_cast<double>(fallback.y + fallback.height));
    if (right <= left || bottom <= top)
        return fallback;
    const image::PixelRect result = widened({left, top, right - left, bottom - top});
    // For 64 × 36 pixels the minimum is 576, so a remainder of 40 × 12 = 480 is refused. The
    // static rectangle has no such minimum.
    if (static_cast<double>(result.area()) >= 0.25 * width * height)
        return result;
    return fallback;
}

} // namespace korvu::screen
