/*
 * Checks the queue against real threads: order, `sync` results and errors, posting back to a main
 * executor, timers and destruction. Work captures locals of the test by reference, so those locals
 * are declared outside the queue's lifetime or a later `sync` or future waits for the work. `sync`
 * doubles as the barrier that lets the test thread read plain variables the worker wrote.
 */
#include "core/async/MainLoop.h"
#include "core/async/ManualLoop.h"
#include "core/async/SerialQueue.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace korvu {
namespace {

TEST(SerialQueue, RunsWorkInOrderOnItsOwnThread) {
    SerialQueue queue("example.korvu.test");
    std::vector<int> order;
    std::thread::id worker;
    for (int i = 0; i < 100; ++i)
        queue.post([&, i] {
            order.push_back(i);
            worker = std::this_thread::get_id();
        });
    // `sync` queues behind the 100 posted items, so its return means they all ran. Waiting on its
    // future also makes the worker's writes to `order` and `worker` visible here without a lock.
    const bool onQueue = queue.sync([&] { return queue.runsInCurrentThread(); });
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.runsInCurrentThread());
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i)
        expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(SerialQueue, SyncReturnsTheResultOrRethrows) {
    SerialQueue queue("example.korvu.test");
    EXPECT_EQ(queue.sync([] { return 41 + 1; }), 42);
    EXPECT_THROW(queue.sync([]() -> int { throw Error("Test", 1, "on the queue"); }), Error);
    queue.sync([] {}); // void
    // Sync from the queue's own thread would wait for itself: refused.
    EXPECT_THROW(queue.sync([&] { queue.sync([] {}); }), std::logic_error);
}

// The queue posts to the main executor while the main thread waits in sync: the posts wait in
// the main queue, and the main thread runs them after sync returns. The rule that makes this
// safe: the queue never waits for the main thread.
TEST(SerialQueue, SyncFromTheMainThreadWhileTheQueuePostsBackDoesNotDeadlock) {
    ManualLoop main;
    SerialQueue queue("example.korvu.test");
    std::atomic<int> postedBack{0};
    int ranOnMain = 0;
    for (int round = 0; round < 200; ++round) {
        queue.post([&] {
            main.post([&] { ++ranOnMain; });
            postedBack.fetch_add(1);
        });
        // The item posted just above runs first on the single thread, so round 0 reads 1, round 1
        // reads 2, and so on.
        const int seen = queue.sync([&] {
            main.post([&] { ++ranOnMain; });
            return postedBack.load();
        });
        EXPECT_EQ(seen, round + 1);
    }
    main.runUntilIdle();
    // Two posts to the main loop in each of 200 rounds.
    EXPECT_EQ(ranOnMain, 400);
}

TEST(SerialQueue, SyncFromTheRealMainLoopWhileTheQueuePostsBack) {
    MainLoop loop;
    SerialQueue queue("example.korvu.test");
    int ranOnMain = 0;
    loop.post([&] {
        for (int i = 0; i < 50; ++i) {
            queue.sync([&] { loop.post([&] { ++ranOnMain; }); });
        }
        // Queued behind the 50 increments, since each `sync` returned after its post was made; the
        // loop therefore quits with all of them run.
        loop.post([&] { loop.quit(); });
    });
    loop.run();
    EXPECT_EQ(ranOnMain, 50);
}

TEST(SerialQueue, TimersRunAfterTheirDelay) {
    SerialQueue queue("example.korvu.test");
    const auto start = std::chrono::steady_clock::now();
    std::promise<std::chrono::steady_clock::duration> fired;
    TimerHandle cancelled = queue.postAfter(10ms, [] { ADD_FAILURE() << "cancelled timer ran"; });
    cancelled.cancel();
    queue.postAfter(30ms, [&] { fired.set_value(std::chrono::steady_clock::now() - start); });
    // Waiting on the future keeps the queue alive until the timer fires, as destruction would drop
    // it. Just the lower bound is checked, because a busy machine may run the timer late.
    EXPECT_GE(fired.get_future().get(), 30ms);
}

TEST(SerialQueue, DestructionFinishesPostedWorkDropsTimersAndJoins) {
    std::atomic<int> ran{0};
    auto held = std::make_shared<int>(0);
    {
        SerialQueue queue("example.korvu.test");
        queue.post([&] {
            std::this_thread::sleep_for(20ms);
            ran.fetch_add(1);
        });
        queue.post([&] { ran.fetch_add(1); });
        // The closure holds a second reference to `held`. A count of 1 after the block shows the
        // timer was destroyed along with the queue, not left waiting for its hour.
        queue.postAfter(1h, [held] { ++*held; });
    }
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(held.use_count(), 1);
}

} // namespace
} // namespace korvu
