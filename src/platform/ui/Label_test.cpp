/*
 * Checks label sizes against the fake measurer, whose plain rules let every expected number be
 * worked out by hand.
 */
#include "platform/ui/FakeTextMeasurer.h"
#include "platform/ui/Label.h"
#include "platform/ui/StackView.h"

#include <gtest/gtest.h>

namespace korvu::platform {
namespace {

class LabelTest : public ::testing::Test {
protected:
    // Declared before the label, so it is made first and destroyed last.
    ScopedTextMeasurer fake{std::make_shared<FakeTextMeasurer>()};
    std::shared_ptr<Label> label = std::make_shared<Label>();
    // Characters of 5.5 points, lines 13.75 high.
    void SetUp() override { label->setFont(Font::system(11)); }
};

TEST_F(LabelTest, OneLineByDefaultRoundedUpToWholePoints) {
    label->setText("Korvu");
    // Five characters of 5.5 make 27.5, and 11 × 1.25 makes 13.75; the intrinsic size rounds both
    // up, the natural size neither.
    EXPECT_EQ(label->intrinsicContentSize(), (Size{28, 14}));
    EXPECT_EQ(label->naturalSize(), (Size{27.5, 13.75}));
    EXPECT_EQ(label->accessibilityLabel(), "Korvu");
    // A width limit truncates a one-line label instead of wrapping it.
    label->setText("a long notice that does not fit");
    // The 31 characters need 170.5 points, so the limit decides the width while the height stays
    // one line.
    label->sizeConstraints().maxWidth = 50;
    EXPECT_EQ(label->fittingSize(), (Size{50, 14}));
    EXPECT_EQ(label->sizeThatFits(50).height, 14);
}

TEST_F(LabelTest, AWrappingLabelWrapsInItsPreferredWidthUpToItsLineLimit) {
    label->setText("aaaa bbbb cccc dddd");
    label->setLineBreak(LineBreak::wordWrap);
    label->setMaxLines(0);
    label->setPreferredMaxLayoutWidth(30); // "aaaa " is 27.5 wide: one word a line
    // A second word would bring a line to 27.5 + 22 = 49.5, past 30, hence four lines.
    EXPECT_EQ(label->intrinsicContentSize()->height, std::ceil(4 * 13.75));
    label->setMaxLines(2);
    EXPECT_EQ(label->intrinsicContentSize()->height, std::ceil(2 * 13.75));
    label->setLineSpacing(2);
    // The spacing counts once between two lines: 29.5, raised to 30.
    EXPECT_EQ(label->intrinsicContentSize()->height, std::ceil(2 * 13.75 + 2));
    // All 19 characters take 104.5 points, and the width passed here replaces the preferred 30.
    EXPECT_EQ(label->sizeThatFits(200).height, 14); // one line in a wide bounds
}

TEST_F(LabelTest, AttributedTextTakesPrecedenceAndResizesItsStack) {
    StackView column;
    column.setOrientation(StackView::Orientation::vertical);
    column.addArrangedSubview(label);
    label->setText("ab");
    EXPECT_EQ(column.fittingSize(), (Size{11, 14}));
    label->setAttributedText(AttributedText{
        {{"Weekly", Font::system(14), {}, 0}, {" planning", Font::system(12), {}, 0}}});
    EXPECT_EQ(label->shownText().string(), "Weekly planning");
    // The new text must reach the parent stack through the dropped intrinsic size, without a call
    // on the stack itself.
    EXPECT_TRUE(column.needsLayout());
    // Six characters advance 7 and nine advance 6, 96 in all; the larger font sets the height, 14
    // × 1.25 = 17.5, raised to 18.
    EXPECT_EQ(column.fittingSize(), (Size{6 * 7 + 9 * 6, 18}));
    label->setAttributedText(std::nullopt);
    EXPECT_EQ(label->shownText().string(), "ab");
}

} // namespace
} // namespace korvu::platform
