#include "bar/Palette.h"
#include "bar/TextLinkButton.h"
#include "core/async/ManualLoop.h"
#include "platform/ui/FakeDesktop.h"
#include "platform/ui/FakeTextMeasurer.h"

#include <gtest/gtest.h>

namespace korvu::bar {
namespace {

using namespace platform;

TEST(TextLinkButton, ItsCapsuleReachesBeyondItsWordsAndForgetsHoverWhenHidden) {
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    ScopedDesktop desktopScope{std::make_shared<FakeDesktop>()};
    ScopedTextMeasurer fake{std::make_shared<FakeTextMeasurer>()};
    auto link = std::make_shared<TextLinkButton>();
    link->setText("Notes from last time");
    EXPECT_EQ(link->accessibilityLabel(), "Notes from last time");
    EXPECT_EQ(link->intrinsicContentSize(), (Size{120, 15}));
    // The words' 120 × 15 plus 8 on each side and 3 above and below.
    EXPECT_EQ(link->fittingSize(), (Size{136, 21}));
    link->setFrameFromAlignmentRect(makeRect(20, 10, 120, 15));
    // The origin moves out by the same insets: 20 - 8 = 12 and 10 - 3 = 7.
    EXPECT_EQ(link->frame(), makeRect(12, 7, 136, 21));
    link->layoutSubtreeIfNeeded();
    EXPECT_EQ(link->layer().model().cornerRadius, 10.5);

    EXPECT_EQ(*link->layer().model().backgroundColor, Color::clear());
    link->mouseEntered();
    EXPECT_EQ(*link->layer().model().backgroundColor, Palette::mint.withAlpha(0.18));
    EXPECT_NE(link->layer().animation("hover-color"), nullptr);
    link->highlight(true);
    EXPECT_EQ(*link->layer().model().backgroundColor, Palette::mint.withAlpha(0.28));
    link->highlight(false);
    // The link is still hovered here, as the press has ended but the pointer never left, so it is
    // the hiding that clears it.
    link->setHidden(true);
    EXPECT_FALSE(link->isHovered());
    link->setHidden(false);
    EXPECT_EQ(*link->layer().model().backgroundColor, Color::clear());
}

} // namespace
} // namespace korvu::bar
