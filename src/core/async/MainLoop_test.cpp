#include "core/async/Await.h"
#include "core/async/MainLoop.h"
#include "core/async/TaskHandle.h"
#include "core/async/ThreadPool.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace korvu {
namespace {

TEST(MainLoop, RunsPostedWorkInOrderFromAnyThreadUntilQuit) {
    MainLoop loop;
    std::vector<int> order;
    std::vector<int> fromThread;
    bool onMain = true;
    loop.post([&] { order.push_back(1); });
    loop.post([&] {
        order.push_back(2);
        loop.post([&] { order.push_back(4); });
    });
    loop.post([&] { order.push_back(3); });
    std::thread other([&] {
        for (int i = 0; i < 100; ++i)
            loop.post([&, i] {
                onMain = onMain && loop.runsInCurrentThread();
                fromThread.push_back(i);
                if (i == 99)
                    loop.post([&] { loop.quit(); });
            });
    });
    loop.run();
    other.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    ASSERT_EQ(fromThread.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(fromThread[i], i);
    EXPECT_TRUE(onMain);
}

TEST(MainLoop, TimersFireNoEarlierThanTheirDelayAndCancelledOnesNever) {
    MainLoop loop;
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> order;
    loop.postAfter(40ms, [&] {
        order.push_back(2);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
        loop.quit();
    });
    loop.postAfter(10ms, [&] { order.push_back(1); });
    TimerHandle cancelled = loop.postAfter(20ms, [&] { order.push_back(99); });
    cancelled.cancel();
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

Task<int> hopToPoolAndBack(MainLoop* loop) {
    int value = co_await blocking([] { return 6; });
    co_await sleepFor(5ms);
    const bool onMain = loop->runsInCurrentThread();
    loop->quit();
    co_return onMain ? value * 7 : -1;
}

TEST(MainLoop, TaskResumesOnTheLoopAfterBlockingWorkAndSleep) {
    MainLoop loop;
    TaskHandle<int> handle = spawn(loop, hopToPoolAndBack(&loop));
    loop.run();
    EXPECT_EQ(handle.result(), 42);
}

TEST(MainLoop, DestroyedWithPendingWorkAndTimersDropsThem) {
    auto held = std::make_shared<int>(0);
    {
        MainLoop loop;
        loop.post([held] { ++*held; });
        loop.postAfter(1h, [held] { ++*held; });
    }
    EXPECT_EQ(held.use_count(), 1);
    // The default context still works for the next loop.
    MainLoop next;
    bool ran = false;
    next.post([&] {
        ran = true;
        next.quit();
    });
    next.run();
    EXPECT_TRUE(ran);
    EXPECT_EQ(*held, 0);
}

} // namespace
} // namespace korvu
