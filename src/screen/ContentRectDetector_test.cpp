/*
 * Feeds synthetic frames to detectors and checks the resulting rectangles and cell means against
 * fixed values. The trimming tests swap chosen cells between two greys, so that neighbouring
 * frames differ there, and look at the fourth result, the first with three comparisons behind it.
 * Each case gets its own detector, because the history of one would otherwise change the results
 * of the next.
 */
#include "screen/ContentRectDetector.h"
#include "screen/testing/ScreenPictures.h"

#include <gtest/gtest.h>

namespace korvu::screen {
namespace {

using image::PixelRect;

// Frames of 64 × 36 pixels: the default 32 × 18 grid, 2 pixels a cell.
image::Image frame(const std::vector<double>& greys) {
    return testing::cellPicture(32, 18, greys, 2);
}

// Frame `i` of a sequence whose cells in `changing` swap between 100 and 100 + delta.
image::Image flicker(int i, const std::function<bool(int row, int column)>& changing,
                     double delta = 50) {
    // Only odd frames are raised, so any two neighbouring frames differ by delta in the chosen
    // cells and nowhere else.
    std::vector<double> greys(576, 100);
    for (int r = 0; r < 18; ++r)
        for (int c = 0; c < 32; ++c)
            if (changing(r, c) && i % 2 == 1)
                greys[static_cast<std::size_t>(r * 32 + c)] = 100 + delta;
    return frame(greys);
}

std::vector<PixelRect> run(ContentRectDetector& detector, int frames,
                           const std::function<image::Image(int)>& make) {
    std::vector<PixelRect> out;
    // One detector sees the frames in order, so the results depend on the frames before them;
    // out[3] is the first that can be trimmed.
    for (int i = 0; i < frames; ++i)
        out.push_back(detector.contentRect(make(i)));
    return out;
}

TEST(ContentRectDetector, StaticMasksCutTheKnownApplicationsEdges) {
    const ScreenConfig config;
    struct Case {
        const char* name;
        std::optional<std::string> app;
        int width, height;
        PixelRect expected;
    };
    const Case cases[] = {
        {"meet", "meet", 1280, 720, {0, 50, 1280, 598}},
        {"teams", "teams", 1000, 100, {0, 9, 1000, 81}},
        {"no application", std::nullopt, 1280, 720, {0, 0, 1280, 720}},
        {"an unknown key", "webex", 640, 360, {0, 0, 640, 360}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three frames make only two comparisons, one too few for trimming, so the masks alone
        // decide these results.
        ContentRectDetector detector(config, c.app);
        // The first three frames give the static rectangle whatever they show.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(detector.contentRect(testing::noise(c.width, c.height, i)), c.expected);
    }
}

TEST(ContentRectDetector, TrimsEdgesThatKeepChanging) {
    // On a height of 36 each strip takes 12.6 pixels. That leaves 12.6 to 23.4, which widens to y
    // 12 and height 12.
    ScreenConfig strongMasks;
    strongMasks.masks["tight"] = {ScreenConfig::StaticMask::top(0.35),
                                  ScreenConfig::StaticMask::bottom(0.35)};
    struct Case {
        const char* name;
        ScreenConfig config;
        std::optional<std::string> app;
        std::function<bool(int, int)> changing;
        double delta;
        PixelRect fourth;
    };
    // Columns 0 to 7 fill 8 of a row's 32 cells, 0.25, which is under the noisy fraction of 0.3,
    // so no row goes; the 8 columns of 2 pixels move x to 16. When everything changes, 11 rows and
    // 20 columns remain, which is 40 × 22 pixels from (12, 8).
    const Case cases[] = {
        {"nothing changes",
         ScreenConfig(),
         std::nullopt,
         [](int, int) { return false; },
         50,
         {0, 0, 64, 36}},
        {"columns 0 to 7 flicker: only they go",
         ScreenConfig(),
         std::nullopt,
         [](int, int c) { return c < 8; },
         50,
         {16, 0, 48, 36}},
        {"a change of exactly the threshold counts",
         ScreenConfig(),
         std::nullopt,
         [](int, int c) { return c < 8; },
         12,
         {16, 0, 48, 36}},
        {"just below the threshold does not",
         ScreenConfig(),
         std::nullopt,
         [](int, int c) { return c < 8; },
         11,
         {0, 0, 64, 36}},
        {"everything changes: the budgets leave rows 4-14, columns 6-25",
         ScreenConfig(),
         std::nullopt,
         [](int, int) { return true; },
         50,
         {12, 8, 40, 22}},
        {"intersected with the static masks",
         ScreenConfig(),
         "meet",
         [](int, int c) { return c < 8; },
         50,
         {16, 2, 48, 31}},
        {"less than a quarter left: the static rectangle",
         strongMasks,
         "tight",
         [](int, int) { return true; },
         50,
         {0, 12, 64, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContentRectDetector detector(c.config, c.app);
        const std::vector<PixelRect> rects =
            run(detector, 5, [&](int i) { return flicker(i, c.changing, c.delta); });
        // The first result has no comparison behind it, so it is the static rectangle, and the
        // next two must still equal it. The fifth frame pushes out the oldest comparison, and a
        // steady flicker must give the fourth result again.
        const PixelRect fallback = rects[0];
        EXPECT_EQ(rects[1], fallback);
        EXPECT_EQ(rects[2], fallback);
        EXPECT_EQ(rects[3], c.fourth);
        EXPECT_EQ(rects[4], c.fourth);
    }
}

TEST(ContentRectDetector, AnEdgeAtExactlyTheNoisyFractionIsTrimmed) {
    // 3 of the top row's 10 cells flicker: exactly the noisy fraction, so the row goes.
    ScreenConfig config;
    // Each flickering column has one noisy cell in 10, well under the fraction, so only the top
    // row goes. It is 4 pixels high, hence y 4 and height 36.
    config.gridColumns = 10;
    config.gridRows = 10;
    ContentRectDetector detector(config, std::nullopt);
    PixelRect last;
    for (int i = 0; i < 4; ++i) {
        std::vector<double> greys(100, 100);
        if (i % 2 == 1)
            for (int c = 0; c < 3; ++c) // 3 of 10: exactly 0.3
                greys[static_cast<std::size_t>(c)] = 200;
        last = detector.contentRect(testing::cellPicture(10, 10, greys, 4));
    }
    EXPECT_EQ(last, (PixelRect{0, 4, 40, 36}));
}

TEST(ContentRectDetector, CellMeansListRowsFromTheTop) {
    std::vector<double> greys(576, 10);
    greys[0] = 250;   // top-left cell
    greys[575] = 130; // bottom-right cell
    // Each cell is 2 × 2 pixels of one grey, so its mean is exact and the doubles can be compared
    // for equality.
    const std::vector<double> means = ContentRectDetector::cellMeans(frame(greys), 32, 18);
    EXPECT_EQ(means, greys);
    EXPECT_EQ(ContentRectDetector::cellMeans(image::Image(), 4, 2), std::vector<double>(8, 0.0));
}

} // namespace
} // namespace korvu::screen
