#pragma once

#include "core/image/Image.h"
#include "screen/ScreenConfig.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace korvu::screen {

// Finds the part of each frame that holds the stable content: fixed edge strips of the known
// meeting application cut off first, then edge rows and columns of the cell grid that kept
// changing over the last three frame pairs. Keeps a history; used from one queue.
//
// Grid rows are counted from the picture's top edge, like the rectangles here and the crops
// made with them, so a trimmed grid row is the same strip of the picture as the rectangle's.
class ContentRectDetector {
public:
    ContentRectDetector(ScreenConfig config, const std::optional<std::string>& app);

    // The content rectangle of `picture` (origin top-left); advances the history.
    image::PixelRect contentRect(const image::Image& picture);

    // The grey means of a columns × rows grid over the whole picture, row by row from the top,
    // each row from the left; all 0 for an empty picture. Every grid of the screen context is
    // made here. Each cell's mean is taken over evenly spread samples, fewer a cell the more
    // cells there are (exact for cells of at most 4 × 4 whole pixels).
    static std::vector<double> cellMeans(const image::Image& picture, int columns, int rows);
    // The samples a cell takes along each axis in such a grid.
    static int samplesPerAxis(int columns, int rows);

    // The grid the last contentRect call made of its whole picture; none before the first.
    const std::optional<std::vector<double>>& lastGrid() const { return previousGrid_; }

    const std::vector<ScreenConfig::StaticMask>& masks() const { return masks_; }

private:
    image::PixelRect staticRect(int width, int height) const;

    ScreenConfig config_;
    std::vector<ScreenConfig::StaticMask> masks_;
    std::optional<std::vector<double>> previousGrid_;
    std::deque<std::vector<bool>> recentChanges_;
};

} // namespace korvu::screen
