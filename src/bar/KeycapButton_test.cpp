/*
 * Checks the key's size, its busy state and its drawing. The first two are read from the control's
 * own properties, the drawing from single pixels of a rendered bitmap. Sizes use a fake text
 * measurer only where exact widths matter.
 */
#include "bar/KeycapButton.h"
#include "bar/Palette.h"
#include "core/async/ManualLoop.h"
#include "platform/ui/FakeDesktop.h"
#include "platform/ui/FakeTextMeasurer.h"
#include "platform/ui/ViewRenderer.h"

#include <gtest/gtest.h>

namespace korvu::bar {
namespace {

using namespace platform;

class KeycapButtonTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the key goes before the desktop and the main
    // executor it was made under.
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    ScopedDesktop desktopScope{std::make_shared<FakeDesktop>()};
    std::shared_ptr<KeycapButton> key = std::make_shared<KeycapButton>();
    int presses = 0;

    void SetUp() override {
        key->onPress = [this] { ++presses; };
    }
};

TEST_F(KeycapButtonTest, ItsSizeHoldsItsWord) {
    ScopedTextMeasurer fake{std::make_shared<FakeTextMeasurer>()};
    // No text is set yet, so 0 + 40 falls below the minimum of 112; the height is 32 + 4.
    EXPECT_EQ(key->intrinsicContentSize(), (Size{112, 36}));
    key->setText("Open Dictation in the app"); // 25 characters of 7 points
    EXPECT_EQ(key->intrinsicContentSize(), (Size{std::ceil(25 * 7.0) + 40, 36}));
    EXPECT_EQ(key->accessibilityLabel(), "Open Dictation in the app");
}

TEST_F(KeycapButtonTest, ABusyKeySpinsOnceTakesNoPressAndComesBack) {
    key->setText("Try again");
    key->setBusyLabel("Trying to reach Korvu…");
    key->performClick();
    EXPECT_EQ(presses, 1);
    EXPECT_FALSE(key->showsSpinner());

    key->setBusy(true);
    // The second call must change nothing, which the count of one start below proves.
    key->setBusy(true);
    EXPECT_EQ(key->spinner().starts(), 1);
    EXPECT_TRUE(key->spinner().isAnimating());
    EXPECT_TRUE(key->showsSpinner());
    EXPECT_FALSE(key->isEnabled());
    EXPECT_EQ(key->accessibilityLabel(), "Trying to reach Korvu…");
    EXPECT_EQ(key->lift(), 2);
    // Disabled while busy, the key ignores this click and the count stays at 1.
    key->performClick();
    EXPECT_EQ(presses, 1);

    key->setBusy(false);
    EXPECT_FALSE(key->showsSpinner());
    EXPECT_FALSE(key->spinner().isAnimating());
    EXPECT_TRUE(key->isEnabled());
    EXPECT_EQ(key->accessibilityLabel(), "Try again");
    key->performClick();
    EXPECT_EQ(presses, 2);

    // Busy without a busy label keeps the word.
    key->setBusyLabel(std::nullopt);
    key->setBusy(true);
    EXPECT_EQ(key->accessibilityLabel(), "Try again");
}

TEST_F(KeycapButtonTest, TheSpinnerSitsOnTheFaceAndTheFaceSinksWhenBusy) {
    key->setText("Try again");
    key->setFrame({{}, key->fittingSize()});
    key->layoutSubtreeIfNeeded();
    const Rect spin = key->spinner().frame();
    EXPECT_EQ(spin.size, (Size{16, 16}));
    // (32 - 16) / 2 + 2 = 10 puts the spinner in the middle of the lowered face.
    EXPECT_EQ(spin.origin, (Point{std::round((key->frame().width() - 16) / 2), 10}));

    ViewRenderer& renderer = viewRenderer();
    const auto faceAt = [&](double yPoints) {
        const Bitmap b = renderer.render(*key, 1);
        // Bitmap rows run downwards, so the height is flipped: 35 points up in a 36-point key is
        // row 0. The column lies 40 pixels left of the middle, clear of the spinner, and at the
        // minimum width still 16 from the edge, past the rounded corner.
        return b.color(b.width / 2 - 40, b.height - 1 - static_cast<int>(yPoints));
    };
    // The face reaches 36 points up at rest, 34 while busy; the base shows below it.
    EXPECT_NEAR(faceAt(35).green, Palette::mint.green, 0.02);
    key->setBusy(true);
    EXPECT_EQ(faceAt(35).alpha, 0);
    EXPECT_NEAR(faceAt(33).green, Palette::mint.green, 0.02);
    // The busy face starts 2 points up, so at 1 the base colour is what shows.
    EXPECT_NEAR(faceAt(1).green, Palette::forest.blended(0.35, Palette::mint).green, 0.02);
}

} // namespace
} // namespace korvu::bar
