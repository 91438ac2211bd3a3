/*
 * Checks the stack's fitting size and the frames it gives, with boxes of fixed size in place of
 * real controls. Each test builds a stack, compares its fitting size with a sum written out term
 * by term, and most then give it a frame and run the layout. Some boxes have alignment insets,
 * which tell a view's frame apart from the rectangle that is lined up.
 */
#include "platform/ui/StackView.h"

#include <gtest/gtest.h>

namespace korvu::platform {
namespace {

// A view with a content size and alignment insets, like a capsule around words.
struct Box final : View {
    Box(Size s, EdgeInsets insets = {}) : size(s), insets(insets) {}
    std::optional<Size> intrinsicContentSize() const override { return size; }
    EdgeInsets alignmentRectInsets() const override { return insets; }
    Size size;
    EdgeInsets insets;
};

std::shared_ptr<Box> box(double w, double h, EdgeInsets insets = {}) {
    return std::make_shared<Box>(Size{w, h}, insets);
}

TEST(StackView, ARowLinesUpAlignmentRectanglesWithSpacingInsetsAndCustomSpacing) {
    StackView row;
    row.setSpacing(5);
    // The insets are given as top, left, bottom, right, so the row starts at 11 and ends 5 before
    // its right edge.
    row.setEdgeInsets({3, 11, 3, 5});
    auto a = box(20, 16);
    auto link = box(40, 12, {3, 8, 3, 8}); // its capsule reaches beyond its words
    auto b = box(26, 26);
    row.addArrangedSubview(a);
    row.addArrangedSubview(link);
    row.addArrangedSubview(b);
    // Replaces the spacing of 5 after this view only; the gap after link stays 5.
    row.setCustomSpacing(8, *a);
    EXPECT_EQ(row.fittingSize(), (Size{11 + 20 + 8 + 40 + 5 + 26 + 5, 3 + 26 + 3}));

    row.setFrame({{}, row.fittingSize()});
    row.layoutSubtreeIfNeeded();
    EXPECT_EQ(a->frame(), makeRect(11, 3 + 5, 20, 16)); // centred across
    // x is 11 + 20 + 8 = 39. The tallest box makes the area 26 high, so link sits (26 - 12) / 2 =
    // 7 above its bottom.
    EXPECT_EQ(link->alignmentRect(), makeRect(39, 3 + 7, 40, 12));
    // The frame is the alignment rectangle grown by the insets: 39 - 8 = 31 across, 10 - 3 = 7 up,
    // 40 + 16 = 56 wide and 12 + 6 = 18 high.
    EXPECT_EQ(link->frame(), makeRect(31, 7, 56, 18));
    EXPECT_EQ(b->frame(), makeRect(84, 3, 26, 26));
}

TEST(StackView, HiddenViewsTakeNoSpaceNorTheirSpacing) {
    StackView row;
    row.setSpacing(5);
    auto first = box(10, 10), hidden = box(50, 50), last = box(10, 10);
    row.addArrangedSubview(first);
    row.addArrangedSubview(hidden);
    row.addArrangedSubview(last);
    row.setCustomSpacing(6, *hidden);
    EXPECT_EQ(row.fittingSize(), (Size{10 + 5 + 50 + 6 + 10, 50}));
    hidden->setHidden(true);
    EXPECT_TRUE(row.needsLayout());
    // The 6 set after the hidden view goes too, and the ordinary 5 after first is left: 10 + 5 +
    // 10.
    EXPECT_EQ(row.fittingSize(), (Size{25, 10}));
    row.setFrame({{}, row.fittingSize()});
    row.layoutSubtreeIfNeeded();
    EXPECT_EQ(last->frame().origin.x, 15);
    // A view moved elsewhere leaves the line as well.
    View elsewhere;
    elsewhere.addSubview(last);
    EXPECT_EQ(row.fittingSize(), (Size{10, 10}));
    // A plain addSubview is enough to bring it back, since it is still in the arranged list.
    row.addSubview(last);
    // Hiding every view leaves only the insets.
    first->setHidden(true);
    last->setHidden(true);
    row.setEdgeInsets({1, 2, 3, 4});
    // Left and right give 2 + 4, top and bottom 1 + 3.
    EXPECT_EQ(row.fittingSize(), (Size{6, 4}));
}

TEST(StackView, AColumnRunsFromTheTopDownAndAlignsAcross) {
    struct Case {
        StackView::Alignment alignment;
        double labelX, linkX;
    };
    // A 100-wide column, insets left 7 right 7: the area runs from 7 to 93.
    for (const Case c : {Case{StackView::Alignment::leading, 7, 7 - 8},
                         Case{StackView::Alignment::centerX, 50 - 30, 50 - 20 - 8},
                         Case{StackView::Alignment::trailing, 93 - 60, 93 - 40 - 8}}) {
        StackView column;
        column.setOrientation(StackView::Orientation::vertical);
        column.setAlignment(c.alignment);
        column.setSpacing(6);
        column.setEdgeInsets({12, 7, 7, 7});
        auto label = box(60, 14);
        auto link = box(40, 12, {3, 8, 3, 8});
        column.addArrangedSubview(label);
        column.addArrangedSubview(link);
        EXPECT_EQ(column.fittingSize(), (Size{7 + 60 + 7, 12 + 14 + 6 + 12 + 7}));
        // 51 is the fitting height, so the two views and their gap fill the column exactly.
        column.setFrame(makeRect(0, 0, 100, 51));
        column.layoutSubtreeIfNeeded();
        EXPECT_EQ(label->frame(), makeRect(c.labelX, 51 - 12 - 14, 60, 14));
        EXPECT_EQ(link->alignmentRect().maxY(), label->frame().minY() - 6);
        EXPECT_EQ(link->frame().minX(), c.linkX);
    }
}

TEST(StackView, NestedStacksFollowTheSizeOfWhatTheyHold) {
    StackView outer, inner;
    // The stack object is a local variable, so the shared pointer gets a deleter that does
    // nothing.
    auto innerShared = std::shared_ptr<StackView>(&inner, [](StackView*) {});
    auto word = box(30, 14);
    inner.addArrangedSubview(word);
    outer.addArrangedSubview(innerShared);
    outer.addArrangedSubview(box(26, 26));
    EXPECT_EQ(outer.fittingSize(), (Size{30 + 8 + 26, 26}));
    word->size = {80, 14};
    word->invalidateIntrinsicContentSize();
    // The change has to pass from the word through the inner stack to the outer one.
    EXPECT_TRUE(outer.needsLayout());
    EXPECT_EQ(outer.fittingSize(), (Size{80 + 8 + 26, 26}));
    // A constraint on an arranged view wins over its content.
    word->sizeConstraints().maxWidth = 50;
    EXPECT_EQ(outer.fittingSize(), (Size{50 + 8 + 26, 26}));
    outer.removeArrangedSubview(inner);
    // Removing it from the arrangement left it a subview. inner is destroyed before outer, which
    // would otherwise still hold a pointer to it.
    inner.removeFromSuperview();
}

} // namespace
} // namespace korvu::platform
