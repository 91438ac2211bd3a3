/*
 * Checks rendered pixels: where layers, text and animated values land, and whether a picture
 * repainted piece by piece equals one drawn in a single go. Time stands still unless a test
 * advances the manual loop, so a picture taken half-way through an animation is repeatable. The
 * tests of the kept picture change a scene, update the picture and render the same scene afresh as
 * the reference. Their steps build on one another, so the order of the changes matters.
 */
#include "core/Error.h"
#include "core/async/ManualLoop.h"
#include "platform/ui/CairoRenderer.h"
#include "platform/ui/Canvas.h"
#include "platform/ui/Label.h"
#include "platform/ui/TextMeasurer.h"
#include "platform/window/View.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace korvu::platform {
namespace {

class CairoRendererTest : public ::testing::Test {
protected:
    // The order of these members matters: the executor is built on the loop and must be destroyed
    // before it, and the views go before both.
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    CairoRenderer renderer;
    std::shared_ptr<View> root = std::make_shared<View>();

    // The colour at a point of the root (points, y up) in a picture at `scale`.
    static Color at(const Bitmap& b, double x, double y) {
        // At scale 2 in a picture 120 pixels high the point (50, 10.5) reads column 100, row 99.
        // `y` must be above 0, since 0 itself would name the row below the last.
        return b.color(static_cast<int>(x * b.scale), static_cast<int>(b.height - y * b.scale));
    }
    static void expectColor(const Color& actual, const Color& expected, const char* where) {
        // The tolerance of 0.02 is about 5 of 255 levels, room for the rounding of 8-bit
        // premultiplied channels.
        EXPECT_NEAR(actual.red, expected.red, 0.02) << where;
        EXPECT_NEAR(actual.green, expected.green, 0.02) << where;
        EXPECT_NEAR(actual.blue, expected.blue, 0.02) << where;
        EXPECT_NEAR(actual.alpha, expected.alpha, 0.02) << where;
    }
};

TEST_F(CairoRendererTest, DrawsLayersAtTheirPlaceWithRoundingBordersAndOpacity) {
    root->setFrame(makeRect(500, 500, 100, 60)); // the root's own place does not matter
    const Color red{1, 0, 0, 1}, blue{0, 0, 1, 1}, green{0, 1, 0, 1};
    auto card = std::make_shared<View>();
    card->setFrame(makeRect(10, 10, 80, 40));
    card->layer().setBackgroundColor(red);
    // 20 is half the card's height, the largest radius that the renderer does not cut down.
    card->layer().setCornerRadius(20);
    card->layer().setBorderColor(blue);
    card->layer().setBorderWidth(2);
    root->addSubview(card);
    auto faint = std::make_shared<View>();
    faint->setFrame(makeRect(0, 0, 8, 8));
    faint->layer().setBackgroundColor(green);
    faint->setAlpha(0.5);
    root->addSubview(faint);
    auto hidden = std::make_shared<View>();
    hidden->setFrame(makeRect(92, 0, 8, 8));
    hidden->layer().setBackgroundColor(green);
    hidden->setHidden(true);
    root->addSubview(hidden);

    const Bitmap b = renderer.render(*root, 2);
    ASSERT_EQ(b.width, 200);
    ASSERT_EQ(b.height, 120);
    expectColor(at(b, 50, 30), red, "the card's middle");
    // The border takes the lowest 2 points of the card, from 10 to 12.
    expectColor(at(b, 50, 10.5), blue, "the card's bottom border");
    // The corner's arc is centred on (30, 30). The point (11, 11) is about 26.9 away from it,
    // beyond the radius of 20, though inside the card's frame.
    expectColor(at(b, 11, 11), Color::clear(), "outside the rounded corner");
    // The colour is read back not premultiplied, so the green stays full and just the alpha
    // halves.
    expectColor(at(b, 4, 4), Color{0, 1, 0, 0.5}, "a half-transparent view");
    expectColor(at(b, 96, 4), Color::clear(), "a hidden view");
    expectColor(at(b, 50, 55), Color::clear(), "above the card");
}

TEST_F(CairoRendererTest, DrawsPresentationValuesAndTransforms) {
    root->setFrame(makeRect(0, 0, 100, 20));
    auto dot = std::make_shared<View>();
    dot->setFrame(makeRect(80, 0, 20, 20));
    dot->layer().setBackgroundColor(Color{1, 1, 1, 1});
    root->addSubview(dot);
    BasicAnimation move;
    move.keyPath = "position";
    move.from = Point{0, 0};
    move.to = Point{80, 0};
    move.duration = 1;
    dot->layer().addAnimation(move, "position");
    // Half of the one-second move puts the dot's left edge at 40, while its own frame still says
    // 80.
    loop.advance(500ms);
    Bitmap b = renderer.render(*root, 1);
    EXPECT_GT(at(b, 50, 10).alpha, 0.9); // half-way: 40 … 60
    EXPECT_EQ(at(b, 90, 10).alpha, 0);
    // 1100 ms in total is past the animation's end, so the dot is back to its own frame, 80 to
    // 100.
    loop.advance(600ms);
    b = renderer.render(*root, 1);
    EXPECT_GT(at(b, 90, 10).alpha, 0.9);

    // A scale about the centre shrinks the square towards its middle.
    dot->layer().setTransform(AffineTransform::scale(0.5, Point{10, 10}));
    b = renderer.render(*root, 1);
    // At half size about (10, 10) the dot covers 85 to 95 across and 5 to 15 up, so its middle
    // stays lit and its old corner is clear.
    EXPECT_GT(at(b, 90, 10).alpha, 0.9);
    EXPECT_EQ(at(b, 82, 2).alpha, 0);
}

TEST_F(CairoRendererTest, DrawsTextAndWritesAPng) {
    auto label = std::make_shared<Label>();
    label->setText("Korvu");
    label->setFont(Font::system(14, Font::Weight::semibold));
    label->setTextColor(Color::white(1));
    label->setFrame({{}, label->fittingSize()});
    const Bitmap b = renderer.render(*label, 2);
    ASSERT_FALSE(b.empty());
    // Counts pixels that are more than half opaque. The limits are wide on purpose: they tell text
    // from an empty or a filled picture without depending on exact glyph shapes.
    int lit = 0;
    for (std::uint32_t p : b.pixels)
        lit += (p >> 24) > 128;
    EXPECT_GT(lit, 100);
    EXPECT_LT(lit, b.width * b.height / 2);

    const auto path = std::filesystem::temp_directory_path() / "korvu-renderer-test.png";
    b.writePng(path.string());
    std::ifstream in(path, std::ios::binary);
    // 24 bytes reach just far enough: the 8-byte PNG signature, the length and type of the first
    // chunk, then width and height as big-endian numbers at 16 and 20. Zeroed, so a failed read
    // fails the checks below.
    unsigned char head[24] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head + 1), 3), "PNG");
    const auto be32 = [&](int at) {
        return (head[at] << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) | head[at + 3];
    };
    EXPECT_EQ(be32(16), b.width);
    EXPECT_EQ(be32(20), b.height);
    std::filesystem::remove(path);
    // A default bitmap has no pixels to write, which must end in an exception.
    EXPECT_THROW(Bitmap().writePng(path.string()), Error);
}

// A view whose drawing follows a value of its own: a level meter.
class Meter final : public View {
public:
    // The filled share of the width: 0.5 of 90 points fills 45. Setting it tells nobody; a kept
    // picture sees the change after setNeedsDisplay or while `followsClock` is on.
    double level = 0.5;
    bool followsClock = false;
    void draw(Canvas& canvas) override {
        canvas.fillRoundedRect(makeRect(0, 0, bounds().width() * level, bounds().height()), 2,
                               Color{0, 1, 0, 1});
    }
    bool drawsOverTime() const override { return followsClock; }
};

TEST_F(CairoRendererTest, ARetainedPictureRedrawsOnlyWhatChangedAndMatchesAFullDrawing) {
    root->setFrame(makeRect(0, 0, 240, 60));
    root->layer().setBackgroundColor(Color{0.1, 0.1, 0.1, 1});
    auto card = std::make_shared<View>();
    card->setFrame(makeRect(4, 4, 120, 52));
    card->layer().setBackgroundColor(Color{0.3, 0.2, 0.6, 1});
    card->layer().setCornerRadius(12);
    card->layer().setMasksToBounds(true);
    root->addSubview(card);
    auto label = std::make_shared<Label>();
    label->setText("00:01");
    label->setTextColor(Color::white(1));
    label->setFrame(makeRect(8, 8, 70, 20));
    card->addSubview(label);
    auto meter = std::make_shared<Meter>();
    meter->setFrame(makeRect(140, 20, 90, 20));
    root->addSubview(meter);
    auto badge = std::make_shared<View>();
    // Overlaps the meter from 200 to 230 across and 30 to 40 up, so the order of the two shows in
    // the pixels.
    badge->setFrame(makeRect(200, 30, 30, 24));
    badge->layer().setBackgroundColor(Color{1, 0.5, 0, 1});
    root->addSubview(badge);
    // Outside its superview, which does not clip it: it moves with the badge all the same.
    auto dot = std::make_shared<View>();
    dot->setFrame(makeRect(-12, -8, 6, 6));
    dot->layer().setBackgroundColor(Color{1, 1, 1, 1});
    badge->addSubview(dot);

    RetainedPicture picture(std::make_shared<CairoRenderer>());
    const PixelRect whole{0, 0, 240, 60};
    // Nothing is kept yet, so the first update draws and answers the whole.
    ASSERT_EQ(picture.update(*root, Color::clear(), 1, 240, 60), whole);
    EXPECT_TRUE(picture.outlineChanged());
    EXPECT_EQ(picture.pixels(), renderer.render(*root, 1).pixels);
    EXPECT_TRUE(picture.update(*root, Color::clear(), 1, 240, 60).empty()) << "nothing changed";

    // How much of the picture a change may repaint: nothing reported, a limited piece, or the full
    // rectangle.
    enum class Reach { none, part, whole };
    // The cases run in order on one scene, and each change stays in force for those after it. The
    // meter already lies under the badge, so placing it there again must report nothing; the
    // reverse swaps two views that stayed and repaints the whole.
    const struct {
        const char* change;
        std::function<void()> apply;
        Reach reach;
    } cases[] = {
        {"a new second on the clock", [&] { label->setText("00:02"); }, Reach::part},
        {"a new level",
         [&] {
             meter->level = 0.8;
             meter->setNeedsDisplay();
         },
         Reach::part},
        {"a request that changes no pixel", [&] { meter->setNeedsDisplay(); }, Reach::none},
        {"the card half faded, its text with it", [&] { card->setAlpha(0.5); }, Reach::part},
        {"the badge half faded, the view outside it too", [&] { badge->setAlpha(0.5); },
         Reach::part},
        {"the card moved", [&] { card->setFrame(makeRect(10, 4, 120, 52)); }, Reach::part},
        {"a view scaled about its centre",
         [&] {
             badge->layer().setTransform(AffineTransform::scale(0.5, Point{15, 12}));
         },
         Reach::part},
        {"half-way through an animation",
         [&] {
             BasicAnimation fade;
             fade.keyPath = "backgroundColor";
             fade.to = AnimatedValue{Color{0, 0, 1, 1}};
             fade.duration = 1;
             card->layer().addAnimation(fade, "fade");
             // The clock is not advanced again, so the fade stays half-way and adds no damage of
             // its own to the later cases.
             loop.advance(500ms);
         },
         Reach::part},
        {"a view hidden", [&] { label->setHidden(true); }, Reach::part},
        {"a view shown again", [&] { label->setHidden(false); }, Reach::part},
        {"the meter moved under the badge", [&] { root->addSubview(meter, badge.get()); },
         Reach::none},
        {"the badge moved under the meter", [&] { root->addSubview(badge, meter.get()); },
         Reach::whole},
        {"a drawing that follows the clock",
         [&] {
             meter->followsClock = true;
             meter->level = 0.3; // no request: the clock is reason enough
         },
         Reach::part},
        {"on its next frame", [&] { meter->level = 0.6; }, Reach::part},
    };
    for (const auto& c : cases) {
        c.apply();
        const PixelRect changed = picture.update(*root, Color::clear(), 1, 240, 60);
        const Bitmap full = renderer.render(*root, 1);
        // Compared exactly, over the entire picture: this catches stale pixels outside the
        // answered rectangle as well as wrong ones within.
        EXPECT_EQ(picture.pixels(), full.pixels) << c.change;
        switch (c.reach) {
        case Reach::none:
            EXPECT_TRUE(changed.empty()) << c.change;
            break;
        case Reach::part:
            EXPECT_FALSE(changed.empty()) << c.change;
            // The limit is 10800 of 14400 pixels. An update that simply repainted everything would
            // match the reference and fail here.
            EXPECT_LT(changed.width * changed.height, 240 * 60 * 3 / 4) << c.change;
            break;
        case Reach::whole:
            EXPECT_EQ(changed, whole) << c.change;
            break;
        }
    }

    // The panel's own opacity and background reach every pixel.
    EXPECT_EQ(picture.update(*root, Color::clear(), 0.5, 240, 60), whole);
    // Row 30, column 60 lies within the card. Scaling rounds down, 255 to 127 for instance, hence
    // the tolerance of 1 around the exact half.
    const std::uint32_t faded = picture.pixels()[30 * 240 + 60];
    const std::uint32_t opaque = renderer.render(*root, 1).pixels[30 * 240 + 60];
    EXPECT_NEAR(static_cast<double>(faded >> 24), (opaque >> 24) / 2.0, 1);
    EXPECT_EQ(picture.update(*root, Color{1, 1, 1, 1}, 0.5, 240, 60), whole);
    EXPECT_EQ(picture.update(*root, Color{1, 1, 1, 1}, 0.5, 200, 60), (PixelRect{0, 0, 200, 60}));
    // With content, size, background and opacity as before, the invalidation alone must bring the
    // full redraw.
    picture.invalidate();
    EXPECT_EQ(picture.update(*root, Color{1, 1, 1, 1}, 0.5, 200, 60), (PixelRect{0, 0, 200, 60}));
}

// The largest difference of one colour channel between two pictures of one size.
int largestDifference(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    // The loop stops at the shorter of the two, so a difference in size goes unnoticed here.
    int most = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        for (int shift = 0; shift < 32; shift += 8)
            most = std::max(most, std::abs(static_cast<int>((a[i] >> shift) & 0xFF) -
                                           static_cast<int>((b[i] >> shift) & 0xFF)));
    return most;
}

// A small piece redrawn anywhere over bordered cards, up to and across their edges and corners,
// on whole and on fractional pixels, gives the pixels of a whole drawing: no ink that reaches
// the piece is left out, nor a view outside an unmasked superview that lies far off. (Cairo
// tessellates curves cut by the piece's sides a little differently: up to 7 levels were seen.)
TEST_F(CairoRendererTest, ARetainedPieceAnywhereMatchesAWholeDrawing) {
    // The second card puts its edges inside pixels, from 4.5 to 59.5 across, so they are blended.
    // In the third the border is wider than the radius, which leaves the inner edge with square
    // corners.
    const struct {
        const char* name;
        Rect frame;
        double radius, border;
        bool masks;
    } cards[] = {
        {"whole pixels, masking", makeRect(4, 4, 56, 30), 12, 1, true},
        {"fractional pixels", makeRect(4.5, 3.25, 55, 31.5), 9.5, 1, false},
        {"a wide border, a small radius", makeRect(3, 5, 58, 28), 2, 2.5, true},
    };
    for (const auto& c : cards) {
        SCOPED_TRACE(c.name);
        auto scene = std::make_shared<View>();
        scene->setFrame(makeRect(0, 0, 64, 40));
        auto card = std::make_shared<View>();
        card->setFrame(c.frame);
        card->layer().setBackgroundColor(Color{0.3, 0.2, 0.6, 1});
        card->layer().setCornerRadius(c.radius);
        card->layer().setBorderColor(Color{1, 0.9, 0.2, 0.8});
        card->layer().setBorderWidth(c.border);
        card->layer().setMasksToBounds(c.masks);
        scene->addSubview(card);
        // Cut by the card where it masks.
        auto fill = std::make_shared<View>();
        // Sticks out 6 points on both sides of the card, so a masking card must clip it and the
        // other must let it show.
        fill->setFrame(makeRect(-6, 8, c.frame.width() + 12, 10));
        fill->layer().setBackgroundColor(Color{0.1, 0.8, 0.4, 1});
        card->addSubview(fill);
        // Far outside its tiny superview, which does not clip it.
        auto anchor = std::make_shared<View>();
        anchor->setFrame(makeRect(0, 0, 1, 1));
        scene->addSubview(anchor);
        auto stray = std::make_shared<View>();
        stray->setFrame(makeRect(40, 24, 10, 6));
        stray->layer().setBackgroundColor(Color{0.9, 0.3, 0.3, 1});
        anchor->addSubview(stray);
        auto spot = std::make_shared<View>();
        // Half transparent and added last, so it lies on top and what was redrawn beneath it shows
        // through.
        spot->layer().setBackgroundColor(Color{1, 1, 1, 0.5});
        scene->addSubview(spot);

        RetainedPicture picture(std::make_shared<CairoRenderer>());
        picture.update(*scene, Color::clear(), 1, 64, 40);
        // Both loops stop at the third mismatch, so that a broken card does not flood the output.
        int mismatches = 0;
        // Starting at -2 puts the spot wholly outside the scene at first and lets it enter across
        // the edge, so boxes that stick out of the picture are covered too.
        for (int y = -2; y < 40 && mismatches < 3; ++y) {
            for (int x = -2; x < 64 && mismatches < 3; ++x) {
                // One step to the right damages the old and the new place together, a piece 3 wide
                // and 2 high. From the end of one row to the start of the next it is a strip
                // across the whole picture.
                spot->setFrame(makeRect(x, y, 2, 2));
                picture.update(*scene, Color::clear(), 1, 64, 40);
                const int most =
                    largestDifference(picture.pixels(), renderer.render(*scene, 1).pixels);
                // 16 levels leave room for the differences in the curves, while a missing border
                // or view would differ by far more.
                if (most > 16) {
                    ADD_FAILURE() << "the spot at " << x << ", " << y << ": " << most;
                    ++mismatches;
                }
            }
        }
    }
}

} // namespace
} // namespace korvu::platform
