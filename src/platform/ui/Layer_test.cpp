/*
 * Tests layers, timing curves, views and panels against a clock driven by hand. The fixture makes
 * a ManualLoop the main executor, so media time stands still until a test advances it. Layer
 * values are checked in two ways: presentationAt looks ahead without moving the clock, so no
 * animation ends, while loop.advance also runs the end timers and their callbacks. Callbacks of
 * animations cut short are posted, so they arrive when the loop next runs.
 */
#include "core/async/ManualLoop.h"
#include "platform/ui/Layer.h"
#include "platform/ui/MediaTime.h"
#include "platform/ui/Panel.h"
#include "platform/window/View.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace korvu::platform {
namespace {

class LayerTest : public ::testing::Test {
protected:
    ManualLoop loop;
    // The order matters: the executor scope refers to the loop, and members are destroyed in
    // reverse, so the layer goes first and the loop last.
    ScopedMainExecutor main{loop};
    std::shared_ptr<Layer> layer = Layer::make();

    double opacityAt(double t) const { return layer->presentationAt(t).opacity; }
    // The begin time stays 0, so the run starts when added, and the curve stays linear, so
    // expected values are plain proportions.
    BasicAnimation fade(double from, double to, double duration) {
        BasicAnimation a;
        a.keyPath = "opacity";
        a.from = from;
        a.to = to;
        a.duration = duration;
        return a;
    }
};

TEST(TimingCurve, MapsEndsAndFollowsItsControlPoints) {
    const TimingCurve grow{0.2, 0.9, 0.25, 1.0};
    EXPECT_EQ(grow.valueAt(-1), 0);
    EXPECT_EQ(grow.valueAt(0), 0);
    EXPECT_EQ(grow.valueAt(1), 1);
    EXPECT_EQ(grow.valueAt(2), 1);
    EXPECT_NEAR(TimingCurve::linear().valueAt(0.3), 0.3, 1e-6);
    // Symmetric curve: the middle maps to the middle.
    EXPECT_NEAR(TimingCurve::easeInEaseOut().valueAt(0.5), 0.5, 1e-6);
    // A curve that rises early is far along at a quarter of its time, and never goes back.
    EXPECT_GT(grow.valueAt(0.25), 0.6);
    double last = 0;
    for (int i = 1; i <= 100; ++i) {
        const double v = grow.valueAt(i / 100.0);
        EXPECT_GE(v, last - 1e-9);
        last = v;
    }
}

TEST_F(LayerTest, PresentationFollowsTheAnimationAndTheModelAfterwards) {
    // The model value 0.2 differs from both ends of the fade, so the checks can tell model from
    // animation.
    layer->setOpacity(0.2);
    const double t0 = mediaTime();
    ASSERT_TRUE(layer->addAnimation(fade(1, 0, 0.4), "fade"));
    EXPECT_EQ(layer->animation("fade")->beginTime, t0);
    EXPECT_NEAR(opacityAt(t0), 1, 1e-9);
    EXPECT_NEAR(opacityAt(t0 + 0.1), 0.75, 1e-6);
    EXPECT_NEAR(opacityAt(t0 + 0.3), 0.25, 1e-6);
    // Past its end an animation without a forward fill shows the model value.
    EXPECT_NEAR(opacityAt(t0 + 0.5), 0.2, 1e-9);
    EXPECT_EQ(layer->model().opacity, 0.2);

    // Several key paths with their kinds of value.
    BasicAnimation move;
    move.keyPath = "position";
    move.from = Point{0, 0};
    move.to = Point{10, 20};
    move.duration = 1;
    BasicAnimation size;
    size.keyPath = "bounds.size";
    size.from = Size{100, 32};
    size.to = Size{200, 32};
    size.duration = 1;
    BasicAnimation colour;
    colour.keyPath = "backgroundColor";
    colour.from = Color{0, 0, 0, 1};
    colour.to = Color{1, 1, 1, 1};
    colour.duration = 1;
    ASSERT_TRUE(layer->addAnimation(move, "position"));
    ASSERT_TRUE(layer->addAnimation(size, "bounds.size"));
    ASSERT_TRUE(layer->addAnimation(colour, "backgroundColor"));
    const LayerState half = layer->presentationAt(t0 + 0.5);
    EXPECT_EQ(half.position, (Point{5, 10}));
    EXPECT_EQ(half.bounds.size, (Size{150, 32}));
    EXPECT_NEAR(half.backgroundColor->red, 0.5, 1e-9);
    // All four are still listed although t0 + 0.5 is past the fade's end: the loop has not
    // advanced, so no end timer has fired.
    EXPECT_EQ(layer->animationKeys(),
              (std::vector<std::string>{"fade", "position", "bounds.size", "backgroundColor"}));

    BasicAnimation unknown;
    unknown.keyPath = "shadowRadius";
    EXPECT_FALSE(layer->addAnimation(unknown, "shadow"));
    EXPECT_EQ(layer->animation("shadow"), nullptr);
}

TEST_F(LayerTest, AnAbsentFromStartsWhereTheLayerShowsNow) {
    layer->setOpacity(1);
    ASSERT_TRUE(layer->addAnimation(fade(1, 0, 1), "fade"));
    loop.advance(500ms);
    BasicAnimation back;
    back.keyPath = "opacity";
    back.to = 1.0;
    back.duration = 1;
    // The same key, so the first fade is removed. Its value is read before that: half of 1 s from
    // 1 to 0 gives 0.5, where the model would give 1.
    ASSERT_TRUE(layer->addAnimation(back, "fade"));
    // The replacement takes over from the half-way value, with no jump.
    EXPECT_NEAR(std::get<double>(*layer->animation("fade")->from), 0.5, 1e-6);
    EXPECT_NEAR(layer->presentation().opacity, 0.5, 1e-6);
}

TEST_F(LayerTest, ADelayedAnimationFillsBackwardsOnlyWhenAsked) {
    layer->setOpacity(1);
    const double t0 = mediaTime();
    BasicAnimation held = fade(0.3, 1, 0.2);
    held.beginTime = t0 + 0.5;
    held.fillsBackwards = true;
    BasicAnimation plain = held;
    plain.keyPath = "cornerRadius";
    plain.from = 2.0;
    plain.to = 8.0;
    plain.fillsBackwards = false;
    layer->setCornerRadius(8);
    ASSERT_TRUE(layer->addAnimation(held, "fade"));
    ASSERT_TRUE(layer->addAnimation(plain, "radius"));
    EXPECT_NEAR(opacityAt(t0 + 0.1), 0.3, 1e-9);                        // the from value holds
    EXPECT_NEAR(layer->presentationAt(t0 + 0.1).cornerRadius, 8, 1e-9); // the model shows
    // 0.1 s into a 0.2 s run is half way: 0.3 + 0.7 * 0.5 is 0.65, and for the radius 2 + 6 * 0.5
    // is 5.
    EXPECT_NEAR(opacityAt(t0 + 0.6), 0.65, 1e-6);
    EXPECT_NEAR(layer->presentationAt(t0 + 0.6).cornerRadius, 5, 1e-6);
}

TEST_F(LayerTest, AFinishedAnimationIsRemovedAndReportsOnce) {
    std::vector<bool> stops;
    BasicAnimation a = fade(0, 1, 0.3);
    a.onStop = [&](bool finished) { stops.push_back(finished); };
    ASSERT_TRUE(layer->addAnimation(a, "fade"));
    // One millisecond before the end, then one after it: the timer's delay is rounded up, so a
    // check at exactly 300 ms could come just too early.
    loop.advance(299ms);
    EXPECT_TRUE(layer->hasAnimations());
    EXPECT_TRUE(stops.empty());
    loop.advance(2ms);
    EXPECT_FALSE(layer->hasAnimations());
    EXPECT_EQ(stops, (std::vector<bool>{true}));

    // Kept when asked, and then a forward fill holds the end value.
    BasicAnimation kept = fade(0, 0.5, 0.1);
    kept.removedOnCompletion = false;
    kept.fillsForwards = true;
    ASSERT_TRUE(layer->addAnimation(kept, "kept"));
    loop.advance(1s);
    EXPECT_NE(layer->animation("kept"), nullptr);
    // The model opacity is still its default of 1, so 0.5 can come from the forward fill alone.
    EXPECT_NEAR(layer->presentation().opacity, 0.5, 1e-9);
}

TEST_F(LayerTest, RemovedOrReplacedAnimationsReportUnfinishedLater) {
    std::vector<std::string> stops;
    const auto track = [&](std::string name) {
        BasicAnimation a = fade(0, 1, 1);
        a.onStop = [&stops, name](bool finished) {
            stops.push_back(name + (finished ? ":done" : ":cut"));
        };
        return a;
    };
    ASSERT_TRUE(layer->addAnimation(track("first"), "fade"));
    ASSERT_TRUE(layer->addAnimation(track("second"), "fade")); // replaces the first
    ASSERT_TRUE(layer->addAnimation(track("third"), "other"));
    layer->removeAnimation("other");
    EXPECT_TRUE(stops.empty()); // never inside the call that removed it
    // Delivers the posted callbacks without reaching the 1 s end of the second animation, which is
    // still running.
    loop.runUntilIdle();
    EXPECT_EQ(stops, (std::vector<std::string>{"first:cut", "third:cut"}));
    layer->removeAllAnimations();
    // Runs the posted callback and goes past the second animation's 1 s end, where no further
    // report may follow.
    loop.advance(2s);
    EXPECT_EQ(stops, (std::vector<std::string>{"first:cut", "third:cut", "second:cut"}));
    EXPECT_EQ(loop.pendingTimerCount(), 0u);
}

TEST_F(LayerTest, ACompletionActsOnlyWhileItsGenerationHolds) {
    // The owner's pattern: a run's completion compares the generation it started under.
    struct Owner {
        std::int64_t generation = 0;
        int completedRuns = 0;
    };
    auto owner = std::make_shared<Owner>();
    const auto run = [&] {
        // The count is raised before the run keeps its copy, so each run holds a number no earlier
        // run had.
        const std::int64_t mine = ++owner->generation;
        BasicAnimation a = fade(0, 1, 0.3);
        // The weak pointer keeps the callback from extending the owner's life. The finished flag
        // is ignored because the generation decides.
        a.onStop = [weak = std::weak_ptr<Owner>(owner), mine](bool) {
            auto o = weak.lock();
            if (o && o->generation == mine)
                ++o->completedRuns;
        };
        layer->addAnimation(a, "run-" + std::to_string(mine));
    };
    run();
    loop.advance(100ms);
    // The first run holds 1 and the owner now holds 2, so the end at 300 ms counts nothing; the
    // next run holds 3 and counts.
    ++owner->generation; // an immediate layout voids the run under way
    loop.advance(1s);
    EXPECT_EQ(owner->completedRuns, 0);
    run();
    loop.advance(1s);
    EXPECT_EQ(owner->completedRuns, 1);
    run();
    owner.reset(); // gone: the completion does nothing
    // No value is left to check: the callback must find the weak pointer empty and return.
    loop.advance(1s);
}

TEST_F(LayerTest, AViewCannotHoldItsAncestor) {
    auto parent = std::make_shared<View>();
    auto child = std::make_shared<View>();
    parent->addSubview(child);
    // This would close a loop of parent and child, so the call must leave the tree as it was.
    child->addSubview(parent);
    EXPECT_EQ(parent->superview(), nullptr);
    EXPECT_TRUE(child->subviews().empty());
}

TEST_F(LayerTest, AViewKeepsItsLayerOnItsFrame) {
    View v;
    v.setFrame(makeRect(10, 20, 100, 40));
    // The position equals the frame's origin, so a view's layer starts with its anchor at (0, 0)
    // rather than LayerState's default middle.
    EXPECT_EQ(v.layer().model().position, (Point{10, 20}));
    EXPECT_EQ(v.layer().model().bounds, makeRect(0, 0, 100, 40));
    v.layer().setAnchorPoint({0.5, 0.5});
    v.setFrame(makeRect(0, 0, 50, 10));
    // With the anchor in the middle, the position lies half of 50 by 10 past the origin (0, 0),
    // which is (25, 5); frame() undoes the same step.
    EXPECT_EQ(v.layer().model().position, (Point{25, 5}));
    EXPECT_EQ(v.layer().model().frame(), v.frame());
}

TEST_F(LayerTest, APanelFrameAnimatesOnTheClockAndCompletesOnce) {
    auto panel = Panel::make();
    panel->setFrame(makeRect(0, 0, 100, 50));
    int completions = 0;
    panel->animate(
        {makeRect(100, 0, 200, 50), 0.0, 1.0, TimingCurve::linear(), [&] { ++completions; }});
    EXPECT_EQ(panel->contentView()->frame().size, (Size{200, 50}));
    loop.advance(500ms);
    // Half way in place and size: x from 0 to 100 is 50, width from 100 to 200 is 150.
    EXPECT_EQ(panel->frame(), makeRect(50, 0, 150, 50));
    EXPECT_NEAR(panel->alpha(), 0.5, 1e-9);
    EXPECT_EQ(panel->targetFrame(), makeRect(100, 0, 200, 50));
    // 1.1 s in all, past the 1 s end, so the timer has landed the change and called the completion
    // directly.
    loop.advance(600ms);
    EXPECT_EQ(panel->frame(), makeRect(100, 0, 200, 50));
    EXPECT_EQ(panel->alpha(), 0);
    EXPECT_EQ(completions, 1);

    // An immediate frame takes over; the older change reports later, landing nowhere.
    panel->animate(
        {makeRect(0, 0, 10, 10), 1.0, 1.0, TimingCurve::linear(), [&] { ++completions; }});
    loop.advance(250ms);
    // Cuts the run at a quarter: opacity from 0 to 1 stays at 0.25, and the completion is posted,
    // so the count moves once the loop runs.
    panel->setFrame(makeRect(7, 7, 70, 70));
    EXPECT_EQ(completions, 1);
    loop.runUntilIdle();
    EXPECT_EQ(completions, 2);
    loop.advance(2s);
    EXPECT_EQ(panel->frame(), makeRect(7, 7, 70, 70));
    EXPECT_NEAR(panel->alpha(), 0.25, 1e-6);

    // No time: at once, the completion still posted.
    panel->animate({makeRect(1, 1, 1, 1), 1.0, 0.0, TimingCurve::linear(), [&] { ++completions; }});
    EXPECT_EQ(panel->frame(), makeRect(1, 1, 1, 1));
    loop.runUntilIdle();
    EXPECT_EQ(completions, 3);
}

} // namespace
} // namespace korvu::platform
