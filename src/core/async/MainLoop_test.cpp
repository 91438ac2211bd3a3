/*
 * Runs MainLoop on GLib's real default context and in real time, covering posted work, timers,
 * cancellation, wake-ups, nested iteration, coroutines and destruction. A test queues its work and
 * timers first and then calls run(), which blocks the test thread until something on the loop
 * calls quit(), so a new test must arrange its own quit. Closures capture the test's locals by
 * reference, which holds because run() returns before those locals go away. Two tests also swap
 * the context's poll function through PollCounter to count real sleeps.
 */
#include "core/async/Await.h"
#include "core/async/MainLoop.h"
#include "core/async/RepeatingTimer.h"
#include "core/async/TaskHandle.h"
#include "core/async/ThreadPool.h"

#include <atomic>
#include <glib.h>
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
    // The vectors and onMain need no lock: this thread only posts, and the closures that touch
    // them run on the loop's thread, which join() and run() outlast.
    std::thread other([&] {
        for (int i = 0; i < 100; ++i)
            loop.post([&, i] {
                onMain = onMain && loop.runsInCurrentThread();
                fromThread.push_back(i);
                // Item 99 runs after item 2, so the work pushing 4 is already queued ahead of this
                // quit.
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
    // Taken before the timers are set, so the span measured in the callback cannot come out
    // shorter than the timer's own wait.
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> order;
    loop.postAfter(40ms, [&] {
        order.push_back(2);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
        loop.quit();
    });
    loop.postAfter(10ms, [&] { order.push_back(1); });
    // Due between the two live timers, so if it did run, 99 would land between 1 and 2 before the
    // quit.
    TimerHandle cancelled = loop.postAfter(20ms, [&] { order.push_back(99); });
    cancelled.cancel();
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// Counts the default context's sleeps that ended by their timeout, not by a wake-up or an fd.
class PollCounter {
public:
    PollCounter() : context_(g_main_context_default()) {
        // The previous function and active_ must be in place before the swap, because poll() uses
        // both from its first call.
        previous_ = g_main_context_get_poll_func(context_);
        active_ = this;
        g_main_context_set_poll_func(context_, &PollCounter::poll);
    }
    ~PollCounter() {
        // Put the old function back before clearing active_, which poll() dereferences.
        g_main_context_set_poll_func(context_, previous_);
        active_ = nullptr;
    }
    int timedOut() const { return timedOut_; }

private:
    static gint poll(GPollFD* fds, guint count, gint timeout) {
        const gint ready = active_->previous_(fds, count, timeout);
        // Zero ready descriptors means the wait ran out. A timeout of 0 is a mere check that never
        // slept, so it is not counted.
        if (ready == 0 && timeout != 0)
            ++active_->timedOut_;
        return ready;
    }
    // A GPollFunc receives no user data, so the instance is reached through this static; only one
    // counter may exist at a time.
    static inline PollCounter* active_ = nullptr;
    GMainContext* context_;
    GPollFunc previous_;
    int timedOut_ = 0;
};

TEST(MainLoop, CancelledTimersDoNotWakeTheLoop) {
    MainLoop loop;
    PollCounter polls;
    std::vector<TimerHandle> cancelled;
    for (auto delay : {5ms, 10ms, 15ms, 20ms})
        cancelled.push_back(
            loop.postAfter(delay, [] { ADD_FAILURE() << "a cancelled timer ran"; }));
    // If these still armed the context, sleeps would also end at about 5, 10, 15 and 20 ms, and
    // the count would exceed 1.
    for (const TimerHandle& handle : cancelled)
        handle.cancel();
    loop.postAfter(60ms, [&] { loop.quit(); });
    loop.run();
    // One sleep, until the live timer.
    EXPECT_EQ(polls.timedOut(), 1);
}

TEST(MainLoop, OnGridTimersShareItsWakeUps) {
    MainLoop loop;
    struct Owner {
        int fast = 0;
        int slow = 0;
    };
    // The timers hold this weakly, so it has to stay alive here or they would stop at their next
    // tick.
    auto owner = std::make_shared<Owner>();
    // The member pointer selects which counter a timer raises; the final true in the options is
    // onGrid.
    auto make = [&](std::chrono::milliseconds interval, int Owner::*count) {
        return std::make_unique<RepeatingTimer>(
            loop,
            RepeatingTimer::Options{interval, 0ms, RepeatingTimer::FirstTick::afterInterval, true},
            std::weak_ptr<Owner>(owner),
            std::function<void(Owner&)>([count](Owner& o) { ++(o.*count); }));
    };
    auto fast = make(20ms, &Owner::fast);
    std::this_thread::sleep_for(7ms); // the slow one is made off the fast one's phase
    auto slow = make(40ms, &Owner::slow);
    PollCounter polls;
    loop.postAfter(410ms, [&] { loop.quit(); });
    loop.run();
    // 410 ms has room for about 20 fast and 10 slow ticks; the lower bounds leave slack for a busy
    // machine.
    EXPECT_GE(owner->fast, 15);
    EXPECT_GE(owner->slow, 7);
    // Each slow tick falls on a fast one; apart they would take half as many again.
    EXPECT_LE(polls.timedOut(), owner->fast + 2);
}

TEST(MainLoop, WorkFromAnotherThreadWakesASleepingLoop) {
    // The loop sleeps towards a far timer; what another thread adds must not wait for it.
    struct Case {
        const char* name;
        void (*add)(MainLoop&, std::atomic<bool>&);
    };
    const Case cases[] = {
        {"post",
         [](MainLoop& loop, std::atomic<bool>& ran) {
             // Both captures are reference parameters, so they refer to the caller's objects and
             // stay valid after this function returns.
             loop.post([&] {
                 ran = true;
                 loop.quit();
             });
         }},
        {"an earlier timer",
         [](MainLoop& loop, std::atomic<bool>& ran) {
             loop.postAfter(5ms, [&] {
                 ran = true;
                 loop.quit();
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MainLoop loop;
        std::atomic<bool> ran{false};
        // A fallback as well as the far timer: if the wake-up is missed, the loop still quits
        // after 10 s and the 5 s bound fails, instead of the test hanging.
        TimerHandle far = loop.postAfter(10s, [&] { loop.quit(); });
        const auto start = std::chrono::steady_clock::now();
        std::thread other([&] {
            // Gives run() time to go to sleep, so that the add has a sleeping loop to wake.
            std::this_thread::sleep_for(30ms);
            c.add(loop, ran);
        });
        loop.run();
        other.join();
        far.cancel();
        EXPECT_TRUE(ran);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
}

TEST(MainLoop, WorkThatKeepsPostingLeavesTheContextsOtherSourcesTheirTurn) {
    // Work posted, or a timer set, while the loop's work runs waits for the next iteration.
    struct Case {
        const char* name;
        void (*again)(MainLoop&, std::function<void()>);
    };
    const Case cases[] = {
        {"post", [](MainLoop& loop, std::function<void()> work) { loop.post(std::move(work)); }},
        {"timer of no delay",
         [](MainLoop& loop, std::function<void()> work) { loop.postAfter(0ms, std::move(work)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MainLoop loop;
        bool stop = false;
        int rounds = 0;
        // Hands a copy of itself back to the loop each round until stop is set; the copies share
        // the same counters by reference.
        std::function<void()> spin = [&] {
            ++rounds;
            if (!stop)
                c.again(loop, spin);
        };
        loop.post(spin);
        struct Quit {
            MainLoop* loop;
            bool* stop;
        } quit{&loop, &stop};
        // A plain GLib source on the same context, outside MainLoop. It gets its turn only if the
        // loop's dispatch ends between rounds; if new work ran within the same dispatch, stop
        // would never be set and run() would not return.
        g_timeout_add(
            20,
            [](gpointer data) -> gboolean {
                auto* q = static_cast<Quit*>(data);
                *q->stop = true;
                q->loop->quit();
                return G_SOURCE_REMOVE;
            },
            &quit);
        loop.run();
        EXPECT_TRUE(stop);
        EXPECT_GT(rounds, 1);
    }
}

TEST(MainLoop, WorkThatIteratesTheContextSeesLaterWorkRun) {
    MainLoop loop;
    std::vector<int> order;
    loop.post([&] {
        bool inner = false;
        loop.post([&] { inner = true; });
        loop.postAfter(1ms, [&] { order.push_back(2); });
        // Iterates the default context from inside a work item, blocking until a source is ready,
        // until both the nested post and the 1 ms timer have run.
        while (!inner || order.empty())
            g_main_context_iteration(nullptr, TRUE);
        order.push_back(3);
        loop.quit();
    });
    loop.post([&] { order.push_back(1); });
    loop.run();
    // The expected order is 2, 3, 1. The item pushing 1 was queued before run(), yet waits for the
    // outer item to return, and it still runs although quit() was called by then.
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], 2);
    EXPECT_EQ(order[1], 3);
}

Task<int> hopToPoolAndBack(MainLoop* loop) {
    int value = co_await blocking([] { return 6; });
    co_await sleepFor(5ms);
    const bool onMain = loop->runsInCurrentThread();
    // No suspension lies between this and the co_return, so on the loop's thread the result is set
    // before run() can return: 6 * 7 = 42, or -1 after a resume elsewhere.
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
    // Back to one owner means both closures were destroyed, not merely left unrun.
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
    // Checked after a second loop has run on the same context, where surviving posted work would
    // have had its chance to raise the value.
    EXPECT_EQ(*held, 0);
}

} // namespace
} // namespace korvu
