/*
 * Checks that a strand keeps its work serial over a pool of eight threads, then checks order,
 * timers and destruction on a loop with virtual time. The stress test mixes coroutines that
 * suspend in two ways with plain work posted from pool threads, and counts how many are inside a
 * critical stretch at once. Its plain counter `total` is the second witness, because unserialised
 * increments could get lost.
 */
#include "core/async/Await.h"
#include "core/async/ManualLoop.h"
#include "core/async/Strand.h"
#include "core/async/TaskHandle.h"
#include "core/async/ThreadPool.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <vector>

using namespace std::chrono_literals;

namespace korvu {
namespace {

// Shared by the coroutines and the plain work. `inside` is raised on entry and lowered before any
// suspension, so a strand that keeps its promise leaves `maxInside` at 1.
struct Overlap {
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    long total = 0; // written only inside the strand, without a lock
};

// Marks itself inside between suspensions; any overlap of two coroutines shows in maxInside.
Task<void> actorStep(Strand* strand, Overlap* overlap, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        const int now = overlap->inside.fetch_add(1) + 1;
        int seen = overlap->maxInside.load();
        // Raises `maxInside` to `now` unless it is already as high. A failed exchange reloads
        // `seen`, so the loop also ends when another thread stored a larger value.
        while (now > seen && !overlap->maxInside.compare_exchange_weak(seen, now)) {
        }
        // Reports the wrong thread through the same maximum: 100 cannot come from counting, with
        // 32 coroutines and plain work that stores 50.
        if (!strand->runsInCurrentThread())
            overlap->maxInside.store(100);
        ++overlap->total;
        overlap->inside.fetch_sub(1);
        // Rounds 0, 3, 6 and so on leave for a blocking call and must come back to the strand; the
        // others just requeue on it.
        if (i % 3 == 0) {
            int one = co_await blocking([] { return 1; });
            // Adds zero, but still reads and writes the unlocked counter, so it exercises the
            // resumption after `blocking` too.
            overlap->total += one - 1;
        } else {
            co_await switchTo(*strand);
        }
    }
}

TEST(Strand, NeverRunsTwoOfItsCoroutinesAtOnceOnAThreadPool) {
    ThreadPool pool(8, "strand-test");
    // Declared after the pool and so destroyed before it, as the strand needs its underlying
    // executor to outlive it.
    Strand strand(pool);
    Overlap overlap;
    std::vector<TaskHandle<void>> handles;
    constexpr int tasks = 32;
    constexpr int rounds = 200;
    for (int i = 0; i < tasks; ++i)
        handles.push_back(spawn(strand, actorStep(&strand, &overlap, rounds)));
    // Plain work posted to the strand meanwhile is serialised with the coroutines as well.
    for (int i = 0; i < 1000; ++i)
        pool.post([&] {
            strand.post([&] {
                overlap.inside.fetch_add(1);
                ++overlap.total;
                if (overlap.inside.load() > 1)
                    overlap.maxInside.store(50);
                overlap.inside.fetch_sub(1);
            });
        });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (auto& handle : handles) {
        while (!handle.isDone() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(handle.isDone());
        handle.result();
    }
    // Read the unlocked counter on the strand itself, once all plain work went through.
    long total = 0;
    // Finished coroutines say nothing about the plain work, some of which may not have reached the
    // strand yet. So the read is repeated until it gives 32 * 200 + 1000 = 7400 or the deadline
    // passes.
    while (std::chrono::steady_clock::now() < deadline) {
        std::promise<long> read;
        strand.post([&] { read.set_value(overlap.total); });
        total = read.get_future().get();
        if (total == tasks * rounds + 1000)
            break;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(total, tasks * rounds + 1000);
    EXPECT_EQ(overlap.maxInside.load(), 1);
}

} // namespace
} // namespace korvu

namespace korvu {
namespace {

TEST(Strand, RunsWorkInOrderAndTimersOnItsUnderlyingClock) {
    ManualLoop loop;
    Strand strand(loop);
    std::vector<int> order;
    strand.postAfter(2s, [&] { order.push_back(3); });
    strand.post([&] { order.push_back(1); });
    strand.post([&] {
        EXPECT_TRUE(strand.runsInCurrentThread());
        order.push_back(2);
    });
    EXPECT_FALSE(strand.runsInCurrentThread());
    loop.runUntilIdle();
    // The timer was requested first but is not due until the clock moves, so 3 is still absent.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    loop.advance(2s);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Strand, DestroyedWithPendingWorkDropsIt) {
    ManualLoop loop;
    auto held = std::make_shared<int>(0);
    {
        Strand strand(loop);
        strand.post([held] { ++*held; });
        strand.postAfter(1s, [held] { ++*held; });
    }
    // Runs the drain that was already posted, which finds the queue closed, and the timer, whose
    // weak pointer to the strand's state no longer locks. Both must do nothing.
    loop.advance(2s);
    EXPECT_EQ(*held, 0);
    // The pending closures are gone as well, not merely skipped.
    EXPECT_EQ(held.use_count(), 1);
}

} // namespace
} // namespace korvu
