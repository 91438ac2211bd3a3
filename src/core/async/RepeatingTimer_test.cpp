/*
 * Drives RepeatingTimer on a ManualLoop, so tick times are exact and can be compared as whole
 * lists. The fixture's timers log each tick in an Owner as virtual time since the start; the test
 * keeps the only lasting strong reference to that Owner, and dropping it ends the ticks. The grid
 * test uses a fresh loop for each case instead, since its results depend on when the timer is
 * made.
 */
#include "core/async/ManualLoop.h"
#include "core/async/RepeatingTimer.h"

#include <gtest/gtest.h>
#include <vector>

using namespace std::chrono_literals;

namespace korvu {
namespace {

struct Owner {
    std::vector<std::chrono::steady_clock::duration> ticks;
};

class RepeatingTimerTest : public ::testing::Test {
protected:
    ManualLoop loop;
    // Reads the loop's clock during construction, so loop has to stay declared above it.
    std::chrono::steady_clock::time_point start = loop.clock().monotonicNow();
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();

    std::unique_ptr<RepeatingTimer> make(RepeatingTimer::FirstTick first) {
        // Ticks every 2 s counted from creation, as onGrid is left at false.
        return std::make_unique<RepeatingTimer>(
            loop, RepeatingTimer::Options{2s, 200ms, first}, std::weak_ptr<Owner>(owner),
            std::function<void(Owner&)>(
                [this](Owner& o) { o.ticks.push_back(loop.clock().monotonicNow() - start); }));
    }
    using Ticks = std::vector<std::chrono::steady_clock::duration>;
};

TEST_F(RepeatingTimerTest, FirstTickAtOnceThenEveryInterval) {
    auto timer = make(RepeatingTimer::FirstTick::immediately);
    // Even an immediate first tick is a timer of no delay: the constructor does not call it, the
    // pump does.
    loop.runUntilIdle();
    loop.advance(6s);
    EXPECT_EQ(owner->ticks, (Ticks{0s, 2s, 4s, 6s}));
    EXPECT_EQ(timer->leeway(), 200ms);
}

TEST_F(RepeatingTimerTest, FirstTickAfterOneInterval) {
    auto timer = make(RepeatingTimer::FirstTick::afterInterval);
    loop.runUntilIdle();
    EXPECT_TRUE(owner->ticks.empty());
    loop.advance(5s);
    // The next tick would be at 6 s, beyond the 5 s advanced.
    EXPECT_EQ(owner->ticks, (Ticks{2s, 4s}));
}

TEST_F(RepeatingTimerTest, StopAndDestructionEndTheTicks) {
    auto timer = make(RepeatingTimer::FirstTick::afterInterval);
    loop.advance(2s);
    timer->stop();
    EXPECT_FALSE(timer->isRunning());
    loop.advance(10s);
    EXPECT_EQ(owner->ticks, Ticks{2s});

    // Made at 12 s, so without the reset it would tick at 14 s, within the next advance.
    auto second = make(RepeatingTimer::FirstTick::afterInterval);
    second.reset();
    loop.advance(10s);
    EXPECT_EQ(owner->ticks, Ticks{2s});
}

TEST_F(RepeatingTimerTest, StopsOnceItsOwnerIsGone) {
    auto timer = make(RepeatingTimer::FirstTick::afterInterval);
    loop.advance(2s);
    std::weak_ptr<Owner> weak = owner;
    owner.reset(); // the timer held it weakly
    EXPECT_TRUE(weak.expired());
    // Losing the owner is noticed only at a tick: the one due at 4 s fails to lock it and stops
    // the timer.
    loop.advance(4s);
    EXPECT_FALSE(timer->isRunning());
}

TEST_F(RepeatingTimerTest, MissedTicksAreSkippedNotBurst) {
    auto timer = make(RepeatingTimer::FirstTick::afterInterval);
    // The executor is stuck for 7 s in one item: the 2 s tick runs late, then the schedule
    // resumes at 8 s rather than running 4 s and 6 s at once.
    loop.postAfter(1s, [this] { loop.manualClock().advanceTo(start + 7s); });
    // The late tick logs 7 s because the clock does not go back to 2 s for it.
    loop.advance(9s);
    EXPECT_EQ(owner->ticks, (Ticks{7s, 8s}));
}

TEST_F(RepeatingTimerTest, OnGridTicksFallOnMultiplesOfTheInterval) {
    // The loop's clock starts on a whole hour, a multiple of every interval here.
    struct Case {
        const char* name;
        std::chrono::milliseconds madeAt;
        std::chrono::milliseconds interval;
        RepeatingTimer::FirstTick first;
        Ticks expected;
    };
    // Times count from the loop's start. Made at 130 ms with a 200 ms interval, the first tick is
    // 330 rounded up to 400; made at 200, the sum is already 400; made at 70 with a 400 ms
    // interval, 470 becomes 800.
    const Case cases[] = {
        {"made between two steps", 130ms, 200ms, RepeatingTimer::FirstTick::afterInterval,
         Ticks{400ms, 600ms, 800ms}},
        {"made on a step waits a whole interval", 200ms, 200ms,
         RepeatingTimer::FirstTick::afterInterval, Ticks{400ms, 600ms, 800ms}},
        {"an immediate first tick, then the grid", 130ms, 200ms,
         RepeatingTimer::FirstTick::immediately, Ticks{130ms, 400ms, 600ms, 800ms}},
        {"a longer interval on the same grid", 70ms, 400ms,
         RepeatingTimer::FirstTick::afterInterval, Ticks{800ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualLoop grid;
        const auto origin = grid.clock().monotonicNow();
        Ticks ticks;
        grid.advance(c.madeAt);
        // Declared after the loop and the tick list, so it is destroyed before both of the objects
        // it refers to.
        RepeatingTimer timer(grid, RepeatingTimer::Options{c.interval, 0ms, c.first, true},
                             std::weak_ptr<Owner>(owner), std::function<void(Owner&)>([&](Owner&) {
                                 ticks.push_back(grid.clock().monotonicNow() - origin);
                             }));
        // Lets an immediate first tick run at the time of making, before the clock moves.
        grid.runUntilIdle();
        // Every case ends at 900 ms, after the step at 800 and before the next one at 1000 or
        // 1200.
        grid.advance(900ms - c.madeAt);
        EXPECT_EQ(ticks, c.expected);
    }
}

} // namespace
} // namespace korvu
