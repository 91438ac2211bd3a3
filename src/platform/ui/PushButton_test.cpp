/*
 * Checks a button's size, accessibility label and face colours, using a fake measurer so that the
 * numbers need no fonts.
 */
#include "platform/ui/FakeTextMeasurer.h"
#include "platform/ui/PushButton.h"

#include <gtest/gtest.h>

namespace korvu::platform {
namespace {

TEST(PushButton, SizesToItsTitleAndShowsHoverAndPress) {
    // Must come before the button, whose sizing asks for the current measurer.
    ScopedTextMeasurer fake{std::make_shared<FakeTextMeasurer>()};
    PushButton follow("Follow");
    EXPECT_EQ(follow.accessibilityLabel(), "Follow");
    // Six characters of 5.5 points, 11 × 1.25 high, with the padding.
    EXPECT_EQ(follow.fittingSize(), (Size{33 + 20, 14 + 6}));
    follow.setTitle("Not now");
    EXPECT_EQ(follow.fittingSize().width, std::ceil(7 * 5.5) + 20);

    const Color rest = follow.shownFace();
    follow.mouseEntered();
    const Color hovered = follow.shownFace();
    EXPECT_GT(hovered.alpha, rest.alpha);
    follow.highlight(true);
    EXPECT_LT(follow.shownFace().red, rest.red);
    follow.highlight(false);
    follow.setEnabled(false);
    // The pointer has not left, yet a disabled button shows its resting face.
    EXPECT_EQ(follow.shownFace(), rest);
}

} // namespace
} // namespace korvu::platform
