#include "bar/WaveformView.h"
#include "core/async/ManualLoop.h"
#include "platform/ui/FakeDesktop.h"
#include "platform/ui/ViewRenderer.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>

using namespace std::chrono_literals;

namespace korvu::bar {
namespace {

using namespace platform;

class WaveformViewTest : public ::testing::Test {
protected:
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    std::shared_ptr<FakeDesktop> fakeDesktop = std::make_shared<FakeDesktop>();
    ScopedDesktop desktopScope{fakeDesktop};
    std::shared_ptr<WaveformView> wave = std::make_shared<WaveformView>();
    float level = 0;

    void SetUp() override {
        wave->provider = [this] { return level; };
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i)
            wave->tick();
    }
};

// Over many ticks of random levels, odd ones included, every bar stays between the rest
// height and 1, and once it has settled never below the floor it breathes on.
TEST_F(WaveformViewTest, BarsStayWithinTheirBoundsWhateverTheLevel) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> any(-0.5f, 1.5f);
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 1e30f, -1e30f};
    for (bool reduce : {false, true}) {
        fakeDesktop->reduceMotionOn = reduce;
        for (int i = 0; i < 3000; ++i) {
            level = i % 97 == 0 ? odd[(i / 97) % 5] : any(random);
            wave->tick();
            for (double h : wave->heights()) {
                ASSERT_TRUE(std::isfinite(h)) << "tick " << i;
                ASSERT_GE(h, WaveformView::restHeight - 1e-12) << "tick " << i;
                ASSERT_LE(h, 1.0) << "tick " << i;
            }
        }
    }
}

TEST_F(WaveformViewTest, SilenceBreathesAtTheFloorAndStillnessRestsExactly) {
    level = 0;
    for (int i = 0; i < 200; ++i) {
        wave->tick();
        for (double h : wave->heights()) {
            EXPECT_GE(h, 0.14 - 1e-12);
            EXPECT_LE(h, 0.19 + 1e-12);
        }
    }
    wave->provider = nullptr; // no provider: the level is 0 as well
    ticks(5);
    EXPECT_LE(*std::max_element(wave->heights().begin(), wave->heights().end()), 0.19);
    fakeDesktop->reduceMotionOn = true;
    ticks(200);
    for (double h : wave->heights())
        EXPECT_NEAR(h, 0.14, 1e-9);
    // A level that is not a number counts as silence.
    wave->provider = [] { return std::numeric_limits<float>::quiet_NaN(); };
    ticks(3);
    for (double h : wave->heights())
        EXPECT_NEAR(h, 0.14, 1e-9);
}

TEST_F(WaveformViewTest, BarsRiseFastAndFallSlowly) {
    fakeDesktop->reduceMotionOn = true; // no wobble: the target is fixed
    level = 1;
    int rising = 0;
    while (wave->heights()[2] < 0.95 && rising < 1000)
        ++rising, wave->tick();
    level = 0;
    int falling = 0;
    while (wave->heights()[2] > 0.19 && falling < 1000)
        ++falling, wave->tick();
    EXPECT_LE(rising, 4);
    EXPECT_GE(falling, 4 * rising);
    // A level above 1 counts as 1, a negative one as 0.
    level = 7;
    ticks(50);
    const auto full = wave->heights();
    level = 1;
    ticks(50);
    EXPECT_EQ(wave->heights(), full);
    EXPECT_NEAR(full[2], 1.0, 1e-9);                // the heaviest bar reaches the top
    EXPECT_NEAR(full[0], 0.55 * 1.35 + 0.14, 1e-6); // a light one stays below it
}

TEST_F(WaveformViewTest, OwnMotionIgnoresTheProvider) {
    wave->ownMotion = true;
    level = std::numeric_limits<float>::quiet_NaN();
    ticks(60);
    EXPECT_GT(*std::max_element(wave->heights().begin(), wave->heights().end()), 0.3);
    EXPECT_NEAR(wave->phase(), 60 * 0.34, 1e-9);
}

TEST_F(WaveformViewTest, TicksThirtyTimesASecondWhileStartedAndRestsWhenStopped) {
    wave->start();
    wave->start();
    level = 1;
    loop.advance(1s);
    EXPECT_NEAR(wave->phase(), 30 * 0.34, 1e-9);
    EXPECT_GT(wave->heights()[2], 0.5);
    wave->stop();
    EXPECT_FALSE(wave->isRunning());
    for (double h : wave->heights())
        EXPECT_EQ(h, 0.14);
    loop.advance(1s);
    EXPECT_NEAR(wave->phase(), 30 * 0.34, 1e-9);
    // A view dropped while started stops ticking.
    wave->start();
    std::weak_ptr<WaveformView> weak = wave;
    wave.reset();
    loop.advance(1s);
    EXPECT_TRUE(weak.expired());
}

// The bar's waveform and the handle's: one timer wakes the loop for both, each still ticks
// thirty times a second, and once neither runs nothing is left to wake it.
TEST_F(WaveformViewTest, StartedViewsShareOneFrameClock) {
    auto other = std::make_shared<WaveformView>();
    wave->start();
    loop.advance(500ms);
    other->start();
    EXPECT_EQ(loop.pendingTimerCount(), 1u);
    loop.advance(1s);
    EXPECT_NEAR(other->phase(), 30 * 0.34, 1e-9);
    EXPECT_NEAR(wave->phase(), 45 * 0.34, 1e-9);
    wave->stop();
    loop.advance(1s);
    EXPECT_NEAR(other->phase(), 60 * 0.34, 1e-9);
    EXPECT_NEAR(wave->phase(), 45 * 0.34, 1e-9);
    other->stop();
    loop.advance(1s);
    EXPECT_EQ(loop.pendingTimerCount(), 0u);
    EXPECT_NEAR(other->phase(), 60 * 0.34, 1e-9);
}

// The bars move thirty steps a second but are drawn ten times a second: the clock asks for one
// drawing a frame, and none while the view is hidden, though it keeps moving.
TEST_F(WaveformViewTest, AsksToBeDrawnOnceAFrameAndNotWhileHidden) {
    auto card = std::make_shared<View>();
    card->addSubview(wave);
    level = 1;
    wave->start();
    const std::uint64_t asked = wave->displayRequests();
    loop.advance(1s);
    EXPECT_EQ(wave->displayRequests(), asked + 10);
    EXPECT_NEAR(wave->phase(), 30 * 0.34, 1e-9);
    card->setHidden(true);
    loop.advance(1s);
    EXPECT_EQ(wave->displayRequests(), asked + 10);
    EXPECT_NEAR(wave->phase(), 60 * 0.34, 1e-9);
    wave->stop();
}

TEST_F(WaveformViewTest, DrawsFiveBarsEndToEndNeverShorterThanThree) {
    wave->setFrame(makeRect(0, 0, 24, 20));
    ViewRenderer& renderer = viewRenderer();
    const Bitmap b = renderer.render(*wave, 1);
    // step = (24 − 15) / 4 + 3 = 5.25: bars at x = 0, 5.25, 10.5, 15.75, 21, 3 wide; each at
    // least 3 high about the middle (0.14 × 20 = 2.8 rounds up to 3).
    for (double x : {1.5, 6.75, 12.0, 17.25, 22.5})
        EXPECT_GT(b.color(static_cast<int>(x), 10).alpha, 0.6) << x;
    EXPECT_EQ(b.color(4, 10).alpha, 0);
    EXPECT_EQ(b.color(12, 3).alpha, 0);
    wave->setVertical(true);
    const Bitmap v = renderer.render(*wave, 1);
    EXPECT_GT(v.color(12, 1).alpha, 0.3); // the first bar at the top (a 3-point dot)
    EXPECT_EQ(v.color(12, 3).alpha, 0);   // the gap before the second (step 4.25)
}

// What it says its drawing may reach past its bounds holds, lying or standing, at full level and
// for views thinner than a bar: a redraw of that much leaves none of its ink behind.
TEST_F(WaveformViewTest, DrawsNoFartherThanItsOverhang) {
    level = 1;
    ticks(30);
    const struct {
        Size size;
        bool vertical;
    } cases[] = {{{22, 16}, false}, {{16, 22}, true}, {{20, 1.5}, false}, {{2, 16}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size.width << "x" << c.size.height);
        auto host = std::make_shared<View>();
        host->setFrame(makeRect(0, 0, 40, 40));
        wave->setFrame(makeRect(9.5, 10.25, c.size.width, c.size.height));
        wave->setVertical(c.vertical);
        host->addSubview(wave);
        const Bitmap b = viewRenderer().render(*host, 1);
        const Rect reach =
            wave->frame().insetBy(-wave->drawingOverhang(), -wave->drawingOverhang());
        int inked = 0;
        for (int y = 0; y < b.height; ++y) {
            for (int x = 0; x < b.width; ++x) {
                if (b.color(x, y).alpha == 0)
                    continue;
                ++inked;
                // Pixels count from the top, points from the bottom.
                const double top = 40 - y;
                EXPECT_TRUE(x + 1 > reach.minX() && x < reach.maxX() && top > reach.minY() &&
                            top - 1 < reach.maxY())
                    << "ink at pixel " << x << ", " << y;
            }
        }
        EXPECT_GT(inked, 0);
    }
}

} // namespace
} // namespace korvu::bar
