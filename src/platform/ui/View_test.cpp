/*
 * Checks the view tree without drawing anything: which window a view reports, how rectangles move
 * between coordinate spaces, which view a point hits and how a fitting size is worked out. Each
 * test builds its own small tree, and the window tests attach it to a panel's content view. Later
 * expectations in a test often depend on flags or constraints changed earlier in it, so their
 * order matters.
 */
#include "platform/ui/Panel.h"
#include "platform/window/View.h"

#include <gtest/gtest.h>

namespace korvu::platform {
namespace {

TEST(View, AHiddenViewOrAViewUnderAHiddenOneIsInNoWindow) {
    auto panel = Panel::make();
    auto parent = std::make_shared<View>();
    auto child = std::make_shared<View>();
    parent->addSubview(child);
    EXPECT_EQ(child->window(), nullptr); // not in a tree with a window yet
    panel->contentView()->addSubview(parent);
    EXPECT_EQ(child->window(), panel);
    parent->setHidden(true);
    EXPECT_EQ(child->window(), nullptr);
    EXPECT_TRUE(child->isHiddenOrHasHiddenAncestor());
    // The child's own flag stays clear; only the ancestor query sees the parent's.
    EXPECT_FALSE(child->isHidden());
    parent->setHidden(false);
    child->setHidden(true);
    EXPECT_EQ(child->window(), nullptr);
    EXPECT_EQ(parent->window(), panel);
}

TEST(View, ConvertsToWindowAndScreenCoordinates) {
    auto panel = Panel::make();
    panel->setFrame(makeRect(300, 100, 200, 60));
    auto card = std::make_shared<View>();
    card->setFrame(makeRect(12, 0, 188, 48));
    auto content = std::make_shared<View>();
    content->setFrame(makeRect(5, 3, 100, 40));
    card->addSubview(content);
    panel->contentView()->addSubview(card);
    // The origins add up on the way to the window: 12 + 5 = 17 and 0 + 3 = 3.
    EXPECT_EQ(content->convertToWindow(content->bounds()), makeRect(17, 3, 100, 40));
    EXPECT_EQ(content->convert(content->bounds(), card.get()), makeRect(5, 3, 100, 40));
    // The panel's origin is added on top: 300 + 17 = 317 and 100 + 3 = 103.
    EXPECT_EQ(panel->convertToScreen(content->convertToWindow(content->bounds())),
              makeRect(317, 103, 100, 40));
}

TEST(View, HitTestingSkipsHiddenViewsAndPrefersTheTopmost) {
    auto root = std::make_shared<View>();
    root->setFrame(makeRect(0, 0, 100, 100));
    auto below = std::make_shared<View>();
    below->setFrame(makeRect(0, 0, 50, 50));
    auto above = std::make_shared<View>();
    above->setFrame(makeRect(25, 25, 50, 50));
    root->addSubview(below);
    root->addSubview(above);
    // Both siblings contain (30, 30), and the one added later wins.
    EXPECT_EQ(root->hitTest({30, 30}), above.get());
    EXPECT_EQ(root->hitTest({10, 10}), below.get());
    above->setHidden(true);
    EXPECT_EQ(root->hitTest({30, 30}), below.get());
    EXPECT_EQ(root->hitTest({90, 90}), root.get());
    // x = 190 lies outside the root's width of 100, so not even the root is hit.
    EXPECT_EQ(root->hitTest({190, 90}), nullptr);
    // Adding below a sibling puts it under that sibling.
    auto middle = std::make_shared<View>();
    // The order becomes below, middle, above. Hiding a view does not take it out of its parent's
    // list.
    root->addSubview(middle, above.get());
    EXPECT_EQ(root->subviews()[1], middle);
}

TEST(View, FittingSizeAppliesConstraintsToTheAlignmentRectangle) {
    struct Inset final : View {
        std::optional<Size> intrinsicContentSize() const override { return Size{40, 10}; }
        EdgeInsets alignmentRectInsets() const override { return {3, 8, 3, 8}; }
    };
    Inset v;
    EXPECT_EQ(v.fittingAlignmentSize(), (Size{40, 10}));
    // The insets are added around the content: 40 + 8 + 8 = 56 and 10 + 3 + 3 = 16.
    EXPECT_EQ(v.fittingSize(), (Size{56, 16}));
    v.sizeConstraints().maxWidth = 30;
    v.sizeConstraints().minHeight = 16;
    EXPECT_EQ(v.fittingAlignmentSize(), (Size{30, 16}));
    v.setFrameFromAlignmentRect(makeRect(10, 10, 30, 16));
    // The frame grows outwards from the alignment rectangle: x 10 - 8, y 10 - 3, width 30 + 16,
    // height 16 + 6.
    EXPECT_EQ(v.frame(), makeRect(2, 7, 46, 22));
    EXPECT_EQ(v.alignmentRect(), makeRect(10, 10, 30, 16));
    View plain; // no content size: the constraints alone
    plain.sizeConstraints().width = 7;
    plain.sizeConstraints().minHeight = 16;
    EXPECT_EQ(plain.fittingSize(), (Size{7, 16}));
}

} // namespace
} // namespace korvu::platform
