#include "call/MeetPixels.h"

#include <cmath>
#include <gtest/gtest.h>

namespace korvu::call {
namespace {

using platform::Rect;

// A picture of one colour with rectangle outlines drawn in another.
struct Picture {
    MeetPixels::Pixels pixels;
    Picture(int width, int height, image::Rgba fill = {40, 40, 40, 255}) {
        pixels.width = width;
        pixels.height = height;
        pixels.bytes.resize(static_cast<std::size_t>(width) * height * 4);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                set(x, y, fill);
    }
    void set(int x, int y, image::Rgba c) {
        if (x < 0 || y < 0 || x >= pixels.width || y >= pixels.height)
            return;
        std::uint8_t* p = pixels.bytes.data() + (x + y * pixels.width) * 4;
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
    // The outline `inset` pixels inside (negative: outside) the rectangle's edge.
    void outline(Rect r, int inset, image::Rgba c) {
        const int left = int(r.minX()) + inset, top = int(r.minY()) + inset;
        const int right = int(r.maxX()) - inset - 1, bottom = int(r.maxY()) - inset - 1;
        for (int x = left; x <= right; ++x)
            set(x, top, c), set(x, bottom, c);
        for (int y = top; y <= bottom; ++y)
            set(left, y, c), set(right, y, c);
    }
};

constexpr image::Rgba green{30, 200, 60, 255};
constexpr image::Rgba blue{20, 60, 230, 255};

TEST(MeetPixels, ColourTestsIncludeTheirThresholds) {
    struct Case {
        const char* what;
        image::Rgba colour;
        bool teams;
        bool lit;
    } cases[] = {
        {"green exactly at both thresholds", {0, 115, 0, 255}, false, true}, // 115/255 ≈ 0.451
        {"green excess just short", {77, 115, 0, 255}, false, false},
        {"green too dark", {0, 114, 0, 255}, false, false},
        {"blue", {20, 60, 230, 255}, true, true},
        {"blue over red but not over green", {0, 160, 230, 255}, true, false},
        {"green under the blue rules", {30, 200, 60, 255}, true, false},
    };
    for (const Case& c : cases) {
        Picture picture(2, 1, c.colour);
        const MeetPixels::Rules rules =
            c.teams ? MeetPixels::teamsRules() : MeetPixels::defaultRules();
        EXPECT_EQ(picture.pixels.lit(0, 0, rules), c.lit) << c.what;
        EXPECT_EQ(picture.pixels.lit(2, 0, rules), std::nullopt) << c.what;
        EXPECT_EQ(picture.pixels.lit(0, -1, rules), std::nullopt) << c.what;
    }
    MeetPixels::Rules exact;
    // Thresholds met exactly pass (0.15 and 0.45 are no byte values; these are).
    exact.greenExcess = 102 / 255.0;
    exact.minimumGreen = 102 / 255.0;
    EXPECT_EQ(Picture(1, 1, {0, 102, 0, 255}).pixels.lit(0, 0, exact), true);
    EXPECT_EQ(Picture(1, 1, {0, 101, 0, 255}).pixels.lit(0, 0, exact), false);
}

TEST(MeetPixels, RingsAreMeasuredOnTheirOutlines) {
    const Rect tile{{20, 20}, {100, 60}};
    struct Case {
        const char* what;
        Rect frame;
        std::vector<int> greenInsets;
        MeetPixels::Ring ring;
        bool lit;
        int pictureSize = 200;
    } cases[] = {
        {"one pixel inside", tile, {1}, {1.0, 308}, true},
        {"three outside decides alone", tile, {-3}, {1.0, 2 * 106 + 2 * 64}, true},
        {"no ring: the first of equal shares", tile, {}, {0.0, 2 * 98 + 2 * 56}, false},
        {"half outside the picture", Rect{{-50, 20}, {100, 60}}, {1}, {1.0, 2 * 49 + 56}, true},
        {"too few pixels: the largest ring, never lit",
         Rect{{0, 0}, {12, 12}},
         {1},
         {1.0, 2 * 10 + 2 * 8},
         false,
         12},
    };
    for (const Case& c : cases) {
        Picture picture(c.pictureSize, 120);
        for (int inset : c.greenInsets)
            picture.outline(c.frame, inset, green);
        const MeetPixels::Ring ring =
            MeetPixels::ringShare(c.frame, picture.pixels, MeetPixels::defaultRules());
        EXPECT_EQ(ring, c.ring) << c.what;
        EXPECT_EQ(
            MeetPixels::lit({{"A", c.frame}}, picture.pixels, MeetPixels::defaultRules()).size(),
            c.lit ? 1u : 0u)
            << c.what;
    }
    // A frame two pixels high at inset 0: its two rows, no sides; insets that leave nothing.
    MeetPixels::Rules flat;
    flat.insetGroups = {{0}, {1}};
    flat.minimumRingPixels = 0;
    Picture picture(50, 10);
    EXPECT_EQ(MeetPixels::ringShare(Rect{{5, 5}, {10, 2}}, picture.pixels, flat).pixels, 20);
    flat.insetGroups = {{1}};
    EXPECT_EQ(MeetPixels::ringShare(Rect{{5, 5}, {10, 2}}, picture.pixels, flat),
              (MeetPixels::Ring{0, 0}));
    flat.insetGroups = {};
    EXPECT_EQ(MeetPixels::ringShare(Rect{{5, 5}, {10, 2}}, picture.pixels, flat),
              (MeetPixels::Ring{0, 0}));

    // Frames from outside: a huge one measures its visible outline only, a broken one nothing.
    Picture wide(200, 120);
    wide.outline(Rect{{10, 10}, {100, 50}}, 0, green);
    MeetPixels::Rules edge = flat;
    edge.insetGroups = {{0}};
    EXPECT_EQ(MeetPixels::ringShare(Rect{{10, 10}, {1e12, 1e12}}, wide.pixels, edge),
              (MeetPixels::Ring{149.0 / 299, 190 + 109}));
    EXPECT_EQ(MeetPixels::ringShare(Rect{{std::nan(""), 0}, {10, 10}}, wide.pixels, edge),
              (MeetPixels::Ring{0, 0}));

    Picture teams(200, 120);
    teams.outline(tile, 4, blue);
    EXPECT_EQ(MeetPixels::lit({{"B", tile}, {"C", Rect{{130, 20}, {60, 60}}}}, teams.pixels,
                              MeetPixels::teamsRules()),
              std::vector<std::string>{"B"});
    EXPECT_TRUE(MeetPixels::lit({}, teams.pixels, MeetPixels::teamsRules()).empty());
}

TEST(MeetPixels, MapsScreenFramesIntoThePicture) {
    EXPECT_EQ(MeetPixels::imageFrame(Rect{{110, 120}, {200, 100}}, Rect{{10, 20}, {800, 600}}, 1600,
                                     1200),
              (Rect{{200, 200}, {400, 200}}));
    EXPECT_EQ(
        MeetPixels::imageFrame(Rect{{110, 120}, {200, 100}}, Rect{{10, 20}, {0, 600}}, 1600, 1200),
        Rect{});
    EXPECT_EQ(MeetPixels::Pixels::from(image::Image{}), std::nullopt);
    const auto copied =
        MeetPixels::Pixels::from(image::Image::fromRGBA(2, 1, {1, 2, 3, 255, 4, 5, 6, 255}));
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->width, 2);
    EXPECT_EQ(copied->bytes[4], 4);
}

} // namespace
} // namespace korvu::call
