/*
 * Checks the dismiss button twice: through the values on its layer as hover and press change, and
 * through the pixels of a rendering. The fixture puts a manual loop and a fake desktop in place
 * before it builds the button, then gives it a 22 point square frame and lays it out.
 */
#include "bar/DismissButton.h"
#include "bar/Palette.h"
#include "core/async/ManualLoop.h"
#include "platform/ui/FakeDesktop.h"
#include "platform/ui/ViewRenderer.h"

#include <cmath>
#include <gtest/gtest.h>

namespace korvu::bar {
namespace {

using namespace platform;

class DismissButtonTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the button goes first, while
    // the executor and desktop scopes still stand.
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    std::shared_ptr<FakeDesktop> fakeDesktop = std::make_shared<FakeDesktop>();
    ScopedDesktop desktopScope{fakeDesktop};
    std::shared_ptr<DismissButton> button = std::make_shared<DismissButton>(22, "Dismiss");

    void SetUp() override {
        button->setFrame(makeRect(0, 0, 22, 22));
        button->layoutSubtreeIfNeeded();
    }
};

TEST_F(DismissButtonTest, HoverAndPressLightItAndScaleIt) {
    EXPECT_EQ(button->toolTip(), "Dismiss");
    EXPECT_EQ(button->accessibilityLabel(), "Dismiss");
    EXPECT_EQ(button->layer().model().cornerRadius, 11);
    EXPECT_EQ(button->layer().model().borderWidth, 1.5);
    EXPECT_EQ(*button->layer().model().backgroundColor, Palette::deep);
    EXPECT_EQ(*button->layer().model().borderColor, Color::white(1, 0.32));
    EXPECT_EQ(button->crossColor(), Color::white(1, 0.85));

    button->mouseEntered();
    EXPECT_EQ(*button->layer().model().backgroundColor, Palette::forest);
    EXPECT_EQ(*button->layer().model().borderColor, Color::white(1, 0.75));
    EXPECT_EQ(button->crossColor(), Color::white(1, 1));
    // The a entry of the transform is the horizontal scale.
    EXPECT_DOUBLE_EQ(button->layer().model().transform.a, 1.12);
    for (const char* key : {"hover-backgroundColor", "hover-borderColor", "hover-transform"})
        EXPECT_NE(button->layer().animation(key), nullptr) << key;
    // The pointer is still inside, so this also checks that pressed takes precedence over hovered.
    button->highlight(true);
    EXPECT_DOUBLE_EQ(button->layer().model().transform.a, 0.92);
    EXPECT_DOUBLE_EQ(button->layer().animation("hover-transform")->duration, 0.08);
}

// The check the bar's self-test makes of the dismiss circle: bright pixels of the cross,
// centred in the circle both ways.
TEST_F(DismissButtonTest, ItsRenderedCrossIsBrightAndCentred) {
    ViewRenderer& renderer = viewRenderer();
    // Two pixels to the point: the 22 point button becomes 44 pixels wide.
    const Bitmap b = renderer.render(*button, 2);
    ASSERT_EQ(b.width, 44);
    const double half = b.width / 2.0;
    double sum = 0, sx = 0, sy = 0;
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            // Pixel centres lie at half coordinates, so a symmetric cross averages to exactly 22
            // and not 21.5.
            const double cx = x + 0.5, cy = y + 0.5;
            // Keeps pixels within 15.4 of the centre. The border takes up the outer 3 pixels of
            // the 22 pixel radius, so it adds nothing to the sums.
            if (std::hypot(cx - half, cy - b.height / 2.0) > 0.7 * half)
                continue;
            const Color c = b.color(x, y);
            const double bright = c.alpha * (0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue);
            // Brightness of 0.2 or less weighs nothing, which keeps a dark fill from diluting the
            // centre of mass.
            const double w = std::max(0.0, bright - 0.2);
            sum += w, sx += w * cx, sy += w * cy;
        }
    ASSERT_GT(sum, 0);
    EXPECT_NEAR(sx / sum, half, 0.1);
    EXPECT_NEAR(sy / sum, b.height / 2.0, 0.1);

    // The middle is the cross, the ring between cross and border the circle's own colour.
    const Color middle = b.color(22, 22);
    EXPECT_GT(middle.red, 0.8);
    // This pixel is about 13.5 pixels above or below the centre: beyond the cross, whose ends lie
    // 6 pixels off on each axis, and inside the border, which begins at 19.
    const Color ring = b.color(22, 8);
    EXPECT_NEAR(ring.red, Palette::deep.red, 0.02);
    EXPECT_NEAR(ring.green, Palette::deep.green, 0.02);
    EXPECT_EQ(b.color(0, 0).alpha, 0); // outside the circle
}

} // namespace
} // namespace korvu::bar
