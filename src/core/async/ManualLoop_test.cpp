/*
 * Checks ManualLoop under virtual time: the order of work and timers, cancellation, the wall
 * clock, posts from other threads and destruction. The tests set work up, assert that nothing has
 * happened yet, then pump with runUntilIdle, advance or runUntil on the creating thread. Apart
 * from runUntil, which can wait for another thread, none of this takes real time.
 */
#include "core/async/ManualLoop.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace korvu {
namespace {

TEST(ManualLoop, PostedWorkRunsInOrderOnlyWhenPumped) {
    ManualLoop loop;
    std::vector<int> order;
    loop.post([&] {
        order.push_back(1);
        loop.post([&] { order.push_back(3); }); // queued behind 2, not run inline
    });
    loop.post([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(loop.runUntilIdle(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ManualLoop, TimersRunInDueOrderAtTheirOwnTime) {
    ManualLoop loop;
    const auto start = loop.clock().monotonicNow();
    std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> ran;
    // Builds work that logs its name with the virtual time since the start; the name is copied
    // because the work runs after this call returns.
    auto record = [&](std::string name) {
        return [&ran, &loop, start, name] {
            ran.emplace_back(name, loop.clock().monotonicNow() - start);
        };
    };
    loop.postAfter(3s, record("c"));
    loop.postAfter(1s, record("a"));
    loop.postAfter(1s, record("a2")); // same due time: post order
    // Set while advance is under way, and due at 2.5 s, so it must still run ahead of "c" at 3 s.
    loop.postAfter(2s, [&, record] { loop.postAfter(500ms, record("b")); });
    loop.postAfter(10s, record("late"));

    loop.advance(999ms);
    EXPECT_TRUE(ran.empty());
    // Brings the total to exactly 3 s, which shows that a timer due at the target itself is
    // included.
    loop.advance(3s - 999ms);
    const std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> expected{
        {"a", 1s}, {"a2", 1s}, {"b", 2500ms}, {"c", 3s}};
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(loop.clock().monotonicNow() - start, 3s);
    EXPECT_EQ(loop.pendingTimerCount(), 1u);
}

TEST(ManualLoop, CancelledTimerDoesNotRunAndReleasesItsWork) {
    ManualLoop loop;
    auto held = std::make_shared<int>(7);
    bool ran = false;
    TimerHandle timer = loop.postAfter(30s, [&ran, held] { ran = true; });
    // One reference here and one inside the timer's work.
    EXPECT_EQ(held.use_count(), 2);
    timer.cancel();
    EXPECT_EQ(held.use_count(), 1); // dropped at cancel, not at the due time
    timer.cancel();                 // idempotent
    loop.advance(31s);
    EXPECT_FALSE(ran);
}

TEST(ManualLoop, WallClockMovesWithVirtualTime) {
    ManualLoop loop;
    const auto wall = loop.clock().wallNow();
    loop.advance(90s);
    EXPECT_EQ(loop.clock().wallNow() - wall, 90s);
}

TEST(ManualLoop, WorkFromOtherThreadsWaitsForThePump) {
    ManualLoop loop;
    int count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The plain int is enough: these threads only post, and the increments, 4 * 250 =
            // 1000, run later on the pumping thread.
            for (int i = 0; i < 250; ++i)
                loop.post([&] { ++count; });
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(count, 0);
    loop.runUntilIdle();
    EXPECT_EQ(count, 1000);

    std::thread late([&] { loop.post([&] { count = -1; }); });
    // Works whether the post lands before the first pump or during the wait.
    EXPECT_TRUE(loop.runUntil([&] { return count == -1; }));
    late.join();
}

TEST(ManualLoop, DestroyedWithPendingWorkDropsIt) {
    auto held = std::make_shared<int>(1);
    bool ran = false;
    {
        ManualLoop loop;
        loop.post([held, &ran] { ran = true; });
        loop.postAfter(1s, [held, &ran] { ran = true; });
    }
    EXPECT_FALSE(ran);
    // Each closure held a copy, so a count of 1 shows that the queued work and the timer's work
    // were both released.
    EXPECT_EQ(held.use_count(), 1);
}

} // namespace
} // namespace korvu
