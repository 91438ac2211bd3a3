/*
 * Checks the pill button through what it leaves on its layer, its size constraints and the clicks
 * it lets through. The fixture installs a manual loop, a fake desktop and a fake text measurer, so
 * animation time moves when a test advances it and widths are simple sums. The last test draws
 * pills with the real text engine instead and scans the bitmap, because the gap it guards depends
 * on how text is laid out in each direction.
 */
#include "bar/Palette.h"
#include "bar/PillButton.h"
#include "core/async/ManualLoop.h"
#include "platform/ui/FakeDesktop.h"
#include "platform/ui/FakeTextMeasurer.h"
#include "platform/ui/PangoTextMeasurer.h"
#include "platform/ui/ViewRenderer.h"

#include <gtest/gtest.h>

namespace korvu::bar {
namespace {

using namespace platform;
using Role = PillButton::Role;

class PillButtonTest : public ::testing::Test {
protected:
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    // Held here as well as in the scope, so that a test can turn on reduced motion later.
    std::shared_ptr<FakeDesktop> fakeDesktop = std::make_shared<FakeDesktop>();
    ScopedDesktop desktopScope{fakeDesktop};
    ScopedTextMeasurer textScope{std::make_shared<FakeTextMeasurer>()};

    // Lays the button out in its 26-point circle first, so that scaling is about (13, 13) and not
    // the middle of an empty frame.
    std::shared_ptr<PillButton> make(Role role) {
        auto b = std::make_shared<PillButton>("record.circle", "Record", "Record this call", role);
        b->setFrame(makeRect(0, 0, 26, 26));
        b->layoutSubtreeIfNeeded();
        return b;
    }
    // The scale is uniform and has no rotation, so the matrix entry a is the factor itself.
    static double scaleOf(const Layer& l) { return l.model().transform.a; }
};

TEST_F(PillButtonTest, EachRoleHasItsLookAtRestHoveredAndPressed) {
    const Color white = Color::white(1);
    struct Case {
        Role role;
        Color restBackground, restForeground, litBackground, litForeground;
    };
    // Primary and confirm share one look, and neutral and destructive differ only when lit.
    const Case cases[] = {
        {Role::neutral, Color::white(1, 0.08), Color::white(1, 0.9), Color::white(1, 0.16), white},
        {Role::destructive, Color::white(1, 0.08), Color::white(1, 0.9),
         Palette::coral.withAlpha(0.55), white},
        {Role::primary, Palette::mint.withAlpha(0.18), Color::white(1, 0.92), Palette::mint,
         Palette::deep},
        {Role::confirm, Palette::mint.withAlpha(0.18), Color::white(1, 0.92), Palette::mint,
         Palette::deep},
        {Role::armed, Palette::coral, white, Color{0.784, 0.365, 0.251, 1}, white},
        {Role::following, Palette::purple, white, Palette::purple.blended(0.15, white), white},
    };
    fakeDesktop->reduceMotionOn = true;
    for (const Case& c : cases) {
        auto b = make(c.role);
        const auto expect = [&](const Color& bg, const Color& fg, double scale, const char* state) {
            EXPECT_EQ(*b->layer().model().backgroundColor, bg) << int(c.role) << " " << state;
            EXPECT_EQ(b->foreground(), fg) << int(c.role) << " " << state;
            EXPECT_DOUBLE_EQ(scaleOf(b->layer()), scale) << int(c.role) << " " << state;
        };
        expect(c.restBackground, c.restForeground, 1.0, "at rest");
        b->mouseEntered();
        expect(c.litBackground, c.litForeground, 1.05, "hovered");
        // Pressed wins over hovered for the scale, 0.96 against 1.05, while the colours stay lit
        // as before.
        b->highlight(true);
        expect(c.litBackground, c.litForeground, 0.96, "pressed while hovered");
        // A press alone still counts as lit, so leaving changes neither colour nor scale until the
        // highlight ends.
        b->mouseExited();
        expect(c.litBackground, c.litForeground, 0.96, "pressed");
        b->highlight(false);
        expect(c.restBackground, c.restForeground, 1.0, "at rest again");
        // Reduce motion: every change lands at once.
        EXPECT_FALSE(b->layer().hasAnimations());
    }
}

TEST_F(PillButtonTest, HoverAndPressAnimateFromWhatShows) {
    auto b = make(Role::neutral);
    std::vector<bool> hovers;
    b->onHover = [&](bool inside) { hovers.push_back(inside); };
    b->mouseEntered();
    ASSERT_NE(b->layer().animation("hover-color"), nullptr);
    ASSERT_NE(b->layer().animation("hover-scale"), nullptr);
    EXPECT_DOUBLE_EQ(b->layer().animation("hover-color")->duration, 0.22);
    EXPECT_EQ(std::get<Color>(*b->layer().animation("hover-color")->from), Color::white(1, 0.08));
    EXPECT_EQ(b->layer().animation("hover-scale")->timing, (TimingCurve{0.2, 0.8, 0.2, 1.0}));
    // The scale is about the centre: the middle stays put.
    const AffineTransform t = b->layer().model().transform;
    EXPECT_EQ(t.apply({13, 13}), (Point{13, 13}));

    // Halfway through the 0.22 s hover animation, so the scale on screen is still on its way to
    // 1.05.
    loop.advance(std::chrono::milliseconds(110));
    b->highlight(true);
    const BasicAnimation* press = b->layer().animation("hover-scale");
    ASSERT_NE(press, nullptr);
    EXPECT_DOUBLE_EQ(press->duration, 0.08);
    // It starts from the half-grown scale on screen, not from the model's 1.05.
    const double from = std::get<AffineTransform>(*press->from).a;
    EXPECT_GT(from, 1.0);
    EXPECT_LT(from, 1.05);
    // The model takes its final value at once, while the animation is still running.
    EXPECT_DOUBLE_EQ(scaleOf(b->layer()), 0.96);
    loop.advance(std::chrono::seconds(1));
    EXPECT_FALSE(b->layer().hasAnimations());
    b->mouseExited();
    // The press adds no entry, since only a hover change calls onHover; the exit is reported
    // although the button is still highlighted.
    EXPECT_EQ(hovers, (std::vector<bool>{true, false}));
}

TEST_F(PillButtonTest, ATitleMakesACapsuleAndTheSameTitleChangesNothing) {
    auto b = make(Role::neutral);
    EXPECT_EQ(b->fittingSize(), (Size{26, 26}));
    b->setTitleText("Record");
    // With a title the fixed width is lifted, so the words decide it.
    EXPECT_FALSE(b->sizeConstraints().width.has_value());
    EXPECT_EQ(b->sizeConstraints().height, 26);
    // Icon, gap, a kerned space and the words, and 20 to spare; the height stays the circle's.
    const double words = 0.5 * 12 + 4 + 6 * 0.5 * 12;
    // The words come to 6 + 4 + 36 = 46, so the width is 13.2 + 2 + 46 + 20 = 81.2.
    EXPECT_EQ(b->intrinsicContentSize(), (Size{13.2 + 2 + words + 20, 34}));
    // The height constraint of 26 overrides the intrinsic 34.
    EXPECT_EQ(b->fittingSize().height, 26);
    ASSERT_TRUE(b->attributedTitle());
    EXPECT_EQ(b->attributedTitle()->runs.size(), 2u);
    EXPECT_EQ(b->attributedTitle()->runs[0].text, " ");
    EXPECT_EQ(b->attributedTitle()->runs[0].kerning, 4);
    EXPECT_EQ(b->attributedTitle()->runs[1].font, Font::system(12, Font::Weight::semibold));

    b->sizeConstraints().height = 30; // a mark the next set would overwrite
    // An equal title returns before refresh, so the count of display requests must not move.
    const auto draws = b->displayRequests();
    b->setTitleText("Record");
    EXPECT_EQ(b->displayRequests(), draws);
    EXPECT_EQ(b->sizeConstraints().height, 30);
    b->setTitleText(std::nullopt);
    EXPECT_EQ(b->sizeConstraints().width, 26);
    EXPECT_EQ(b->sizeConstraints().height, 26);
}

TEST_F(PillButtonTest, AClickReachesTheActionOnlyWhenEnabled) {
    auto b = make(Role::neutral);
    int clicks = 0;
    b->setAction([&] { ++clicks; });
    b->performClick();
    b->setEnabled(false);
    b->performClick();
    b->setEnabled(true);
    b->setKeyEquivalent("r");
    // A matching key equivalent runs the action too, and so counts as a click.
    EXPECT_TRUE(b->performKeyEquivalent("r"));
    EXPECT_FALSE(b->performKeyEquivalent("x"));
    // A press released outside the button does not click.
    b->mouseDown({{5, 5}});
    EXPECT_TRUE(b->isHighlighted());
    b->mouseUp({{50, 50}});
    EXPECT_FALSE(b->isHighlighted());
    b->mouseDown({{5, 5}});
    b->mouseUp({{6, 6}});
    // The three are the first performClick, the key equivalent and the press released inside; the
    // disabled click and the release outside add nothing.
    EXPECT_EQ(clicks, 3);
    EXPECT_EQ(b->cursor(), Cursor::pointingHand);
}

// The blank columns between the icon's ink and the title's, in points, of a pill drawn with the
// real text engine.
double iconGap(const std::string& title) {
    ScopedTextMeasurer real{PangoTextMeasurer::shared()};
    auto pill = std::make_shared<PillButton>("record.circle", "", "", Role::neutral);
    pill->setTitleText(title);
    const Size size = *pill->intrinsicContentSize();
    // The frame is the full intrinsic size, which leaves room for the whole title, so it is drawn
    // uncut.
    pill->setFrame(makeRect(0, 0, size.width, size.height));
    pill->layoutSubtreeIfNeeded();
    constexpr double scale = 2;
    const Bitmap picture = viewRenderer().render(*pill, scale);
    // The neutral pill is clear at rest: ink is what is drawn on it.
    std::vector<bool> ink(static_cast<std::size_t>(picture.width), false);
    // One pixel with alpha above 80 of 255 marks its column. A background at 0.08 would reach only
    // about 20, while the foreground at 0.9 gives about 230.
    for (int x = 0; x < picture.width; ++x)
        for (int y = 0; y < picture.height; ++y)
            if ((picture.argb(x, y) >> 24) > 80)
                ink[static_cast<std::size_t>(x)] = true;
    // The first run of ink is the icon; the blank after it ends where the title begins.
    std::size_t x = 0;
    while (x < ink.size() && !ink[x])
        ++x;
    while (x < ink.size() && ink[x])
        ++x;
    std::size_t blank = 0;
    while (x < ink.size() && !ink[x])
        ++x, ++blank;
    // Two columns make a point, so 8 blank columns give 4. Reaching the edge without a second run
    // of ink gives 0, so a missing title fails the test instead of passing as a wide gap.
    return x < ink.size() ? blank / scale : 0;
}

TEST(PillButtonDrawing, TheIconKeepsItsGapFromTheTitleInEitherDirection) {
    // One title runs left to right, one right to left, and one mixes both directions.
    for (const std::string title : {"Record", "تسجيل", "تتم متابعة: Google Meet"}) {
        SCOPED_TRACE(title);
        EXPECT_GE(iconGap(title), 4);
    }
}

} // namespace
} // namespace korvu::bar
