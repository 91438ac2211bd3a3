#include "core/async/ManualLoop.h"
#include "platform/app/ClockGapWakeSource.h"

#include <gtest/gtest.h>

namespace korvu::platform {
namespace {

using namespace std::chrono_literals;

TEST(ClockGapWakeSource, AGrowthOfTheSleptTimeBetweenPollsIsAWake) {
    ManualLoop loop;
    std::chrono::nanoseconds slept = 5s; // slept before this process started: no wake
    ClockGapWakeSource source(
        loop, [&] { return slept; }, 2s);
    int wakes = 0;
    auto subscription = source.observe([&] { ++wakes; });

    loop.advance(10s);
    EXPECT_EQ(wakes, 0);

    slept += 999ms; // reading jitter, not a sleep
    loop.advance(2s);
    EXPECT_EQ(wakes, 0);

    slept += 1h; // the machine slept an hour between two polls
    loop.advance(2s);
    EXPECT_EQ(wakes, 1);
    loop.advance(10s);
    EXPECT_EQ(wakes, 1); // told once

    subscription.reset();
    slept += 1h;
    loop.advance(10s);
    EXPECT_EQ(wakes, 1); // no longer observed
}

TEST(ClockGapWakeSource, TheKernelClocksDoNotGoBackwards) {
    const auto first = ClockGapWakeSource::kernelSleptSinceBoot();
    const auto second = ClockGapWakeSource::kernelSleptSinceBoot();
    EXPECT_GE(first.count(), 0);
    // Two readings a moment apart differ only by the clocks' jitter.
    EXPECT_LT(std::chrono::abs(second - first), ClockGapWakeSource::minimumSleep);
}

} // namespace
} // namespace korvu::platform
