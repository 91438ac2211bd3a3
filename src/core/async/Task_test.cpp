/*
 * Checks tasks from spawning to their end: start order, virtual-time sleeps, cancellation, shared
 * handles, moves between executors and abandonment. Most tests spawn on a `ManualLoop`, drive it
 * by hand and then read a log that the coroutines wrote through a pointer. The log needs no lock
 * because those coroutines resume on the loop, driven from the test's thread, even after work on a
 * pool. The logs and counters must outlive the tasks that point to them.
 */
#include "core/async/Await.h"
#include "core/async/ManualLoop.h"
#include "core/async/TaskHandle.h"
#include "core/async/ThreadPool.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace korvu {
namespace {

using Log = std::vector<std::string>;

Task<int> sleepThenReturn(Executor::Duration delay, int value) {
    co_await sleepFor(delay);
    co_return value;
}

Task<void> child(Log* log) {
    log->push_back("child");
    co_return;
}

Task<void> spawner(Log* log) {
    Executor& here = co_await currentExecutor();
    log->push_back("spawner before");
    TaskHandle<void> handle = spawn(here, child(log));
    log->push_back("spawner after spawn");
    // Requeues this task behind the child's first step, which is why "child" is logged before
    // "spawner resumed".
    co_await switchTo(here); // yield
    log->push_back("spawner resumed");
    // The child has finished during the yield, so the awaiter is ready and this continues without
    // suspending.
    co_await handle;
    log->push_back("spawner done");
}

TEST(Task, SpawnIsPostedAndChildStartsOnlyAfterTheSpawnerYields) {
    ManualLoop loop;
    Log log;
    TaskHandle<void> handle = spawn(loop, spawner(&log));
    EXPECT_TRUE(log.empty()); // never inline
    loop.runUntilIdle();
    EXPECT_EQ(log, (Log{"spawner before", "spawner after spawn", "child", "spawner resumed",
                        "spawner done"}));
    EXPECT_TRUE(handle.isDone());
}

TEST(Task, ThirtySecondDeadlineInVirtualTime) {
    ManualLoop loop;
    const auto realStart = std::chrono::steady_clock::now();
    TaskHandle<int> handle = spawn(loop, sleepThenReturn(30s, 5));
    // Lets the first step run, so that the sleep begins at the loop's starting time before the
    // clock moves.
    loop.runUntilIdle();
    // One microsecond short of the deadline must not wake the task; the next advance lands exactly
    // on it and must.
    loop.advance(30s - 1us);
    EXPECT_FALSE(handle.isDone());
    loop.advance(1us);
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result(), 5);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 5s);
}

Task<std::string> sleeper(Executor::Duration delay, Log* log) {
    try {
        co_await sleepFor(delay);
        log->push_back("woke");
    } catch (const Cancelled&) {
        log->push_back("cancelled");
        // Passing the exception on makes the handle record Cancelled; swallowing it would end the
        // task with "slept".
        throw;
    }
    co_return "slept";
}

TEST(Task, CancellingASleepingTaskEndsItsSleepEarly) {
    ManualLoop loop;
    Log log;
    const auto start = loop.clock().monotonicNow();
    TaskHandle<std::string> handle = spawn(loop, sleeper(1h, &log));
    loop.advance(10s);
    EXPECT_TRUE(log.empty());
    handle.cancel();
    // Runs what is queued without moving the clock, so the sleep can end here through the
    // cancellation alone.
    loop.runUntilIdle();
    EXPECT_EQ(log, Log{"cancelled"});
    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.result(), Cancelled);
    EXPECT_EQ(loop.clock().monotonicNow() - start, 10s); // no waiting for the hour
    loop.advance(2h);                                    // the dropped timer does nothing
    EXPECT_EQ(log, Log{"cancelled"});
}

TEST(Task, CancelledBeforeItStartsThrowsAtTheFirstSleep) {
    ManualLoop loop;
    Log log;
    TaskHandle<std::string> handle = spawn(loop, sleeper(1s, &log));
    // Spawning merely posted the first step, so the flag is set before the body runs. The task
    // still starts, enters its `try` and logs the exception from `sleepFor`.
    handle.cancel();
    loop.runUntilIdle();
    EXPECT_EQ(log, Log{"cancelled"});
    EXPECT_THROW(handle.result(), Cancelled);
}

Task<int> parentOfSleeper(Log* log) {
    // Awaiting the task directly, without `spawn`, hands it the parent's context, so there is one
    // handle to cancel for both.
    std::string value = co_await sleeper(1h, log); // shares our cancellation
    log->push_back("parent got " + value);
    co_return 1;
}

TEST(Task, AwaitedChildSharesTheCancellationOfItsParent) {
    ManualLoop loop;
    Log log;
    TaskHandle<int> handle = spawn(loop, parentOfSleeper(&log));
    loop.advance(1s);
    handle.cancel();
    loop.runUntilIdle();
    // No "parent got" entry: the exception leaves the child and passes through the parent's await
    // as well.
    EXPECT_EQ(log, Log{"cancelled"});
    EXPECT_THROW(handle.result(), Cancelled);
}

Task<void> pollCancellation(int* rounds) {
    for (;;) {
        co_await checkCancelled();
        ++*rounds;
        Executor& here = co_await currentExecutor();
        // Yields to the loop. Without this the task would keep the thread and the posted cancel
        // could not run.
        co_await switchTo(here);
    }
}

TEST(Task, CheckCancelledThrowsOnceCancelled) {
    ManualLoop loop;
    int rounds = 0;
    TaskHandle<void> handle = spawn(loop, pollCancellation(&rounds));
    // The outer post queues behind the task's first step and the cancel behind that, so at least
    // one round is counted before the task is cancelled.
    loop.post([&] { loop.post([&] { handle.cancel(); }); });
    loop.runUntilIdle();
    EXPECT_GE(rounds, 1);
    EXPECT_THROW(handle.result(), Cancelled);
}

// Takes the handle by value, so the coroutine frame keeps its own reference to the outcome while
// it is suspended.
Task<int> awaitHandle(TaskHandle<int> handle, Log* log, std::string name) {
    int value = co_await handle;
    log->push_back(name + "=" + std::to_string(value));
    co_return value * 2;
}

Task<int> failAfter(Executor::Duration delay) {
    co_await sleepFor(delay);
    throw Error("Test", 7, "failed");
}

Task<std::string> awaitFailing(TaskHandle<int> handle) {
    try {
        int ignored = co_await handle;
        (void)ignored;
    } catch (const Error& error) {
        co_return error.description();
    }
    co_return "no error";
}

TEST(Task, OneHandleAwaitedBySeveralWaiters) {
    ManualLoop loop;
    Log log;
    TaskHandle<int> shared = spawn(loop, sleepThenReturn(2s, 21));
    std::vector<TaskHandle<int>> waiters;
    // The waiters start, and so register, in this order, and finishing posts them in the order
    // they registered. Hence a, b, c in the log.
    for (std::string name : {"a", "b", "c"})
        waiters.push_back(spawn(loop, awaitHandle(shared, &log, name)));
    loop.advance(2s);
    EXPECT_EQ(log, (Log{"a=21", "b=21", "c=21"}));
    // Each waiter doubles its own copy of the result: 21 * 2 = 42.
    for (auto& waiter : waiters)
        EXPECT_EQ(waiter.result(), 42);
    // A handle awaited after it finished gives its value at once.
    TaskHandle<int> late = spawn(loop, awaitHandle(shared, &log, "late"));
    loop.runUntilIdle();
    EXPECT_EQ(late.result(), 42);

    TaskHandle<int> failing = spawn(loop, failAfter(1s));
    TaskHandle<std::string> first = spawn(loop, awaitFailing(failing));
    TaskHandle<std::string> second = spawn(loop, awaitFailing(failing));
    loop.advance(1s);
    // The stored exception is rethrown for both waiters; the first one catching it does not use it
    // up.
    EXPECT_EQ(first.result(), "Test 7: failed");
    EXPECT_EQ(second.result(), "Test 7: failed");
}

Task<std::string> acrossExecutors(Executor* pool, ManualLoop* loop, Log* log) {
    // Captures `pool`, so it is named before the `co_await` as the coroutine rules in Task.h
    // demand. The lambda passed to `runOn` further down captures nothing and may stand inline.
    auto where = [pool] { return pool->runsInCurrentThread() ? 1 : 0; };
    int fromPool = co_await runOn(*pool, std::move(where));
    log->push_back("pool ran it: " + std::to_string(fromPool));
    log->push_back(std::string("back on loop: ") + (loop->runsInCurrentThread() ? "yes" : "no"));
    try {
        co_await runOn(*pool, [] { throw Error("Test", 3, "from the pool"); });
    } catch (const Error& error) {
        log->push_back(error.description());
    }
    std::string read = co_await blocking([] { return std::string("read"); });
    log->push_back(read);
    co_return std::string(loop->runsInCurrentThread() ? "on loop" : "elsewhere");
}

TEST(Task, RunOnAndBlockingResumeOnTheCallersExecutorWithResultOrException) {
    ManualLoop loop;
    ThreadPool pool(2, "test-pool");
    Log log;
    TaskHandle<std::string> handle = spawn(loop, acrossExecutors(&pool, &loop, &log));
    // Waits for the condition rather than for an idle loop, since the loop may have nothing queued
    // while the pool is still working.
    ASSERT_TRUE(loop.runUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(handle.result(), "on loop");
    EXPECT_EQ(log, (Log{"pool ran it: 1", "back on loop: yes", "Test 3: from the pool", "read"}));
}

Task<int> throwOnPool(Executor* pool) {
    // Changes the executor in the context shared with the parent. When this task ends, its final
    // awaiter sees that it differs from the one the parent awaited on, sets it back and posts the
    // parent there.
    co_await switchTo(*pool);
    // A failed switch would show up as "value -1" in the parent's result instead of the expected
    // error.
    if (!pool->runsInCurrentThread())
        co_return -1;
    throw Error("Test", 9, "thrown on the pool");
}

Task<std::string> awaitChildOnPool(Executor* pool, ManualLoop* loop) {
    try {
        int value = co_await throwOnPool(pool);
        co_return "value " + std::to_string(value);
    } catch (const Error& error) {
        // The child moved to the pool; its awaiter is still on the loop.
        co_return error.description() + (loop->runsInCurrentThread() ? " / on loop" : " / lost");
    }
}

TEST(Task, ExceptionOfAChildOnAnotherExecutorReachesTheAwaiterOnItsOwn) {
    ManualLoop loop;
    ThreadPool pool(2, "test-pool");
    TaskHandle<std::string> handle = spawn(loop, awaitChildOnPool(&pool, &loop));
    ASSERT_TRUE(loop.runUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(handle.result(), "Test 9: thrown on the pool / on loop");
}

// An overload for string handles that turns cancellation of the awaited task into an ordinary
// result, so the test can tell it from the waiter itself being cancelled.
Task<std::string> awaitHandle(TaskHandle<std::string> handle, Log* log) {
    try {
        std::string value = co_await handle;
        co_return "waiter: " + value;
    } catch (const Cancelled&) {
        co_return "waiter: cancelled";
    }
}

TEST(Task, TaskDroppedByItsDestroyedExecutorEndsCancelledForItsWaiters) {
    // The waiter gets a loop of its own, which must still exist when the other loop goes, because
    // the waiter's resumption is posted to it.
    ManualLoop other;
    auto loop = std::make_unique<ManualLoop>();
    Log log;
    TaskHandle<std::string> handle = spawn(*loop, sleeper(1h, &log));
    // Brings the task to its sleep, so that what gets dropped is a started coroutine and its guard
    // in `drive` exists.
    loop->runUntilIdle();
    TaskHandle<std::string> waiter = spawn(other, awaitHandle(handle, &log));
    other.runUntilIdle();
    loop.reset(); // drops the sleeping task's timer, and with it the task
    // Done already, without running a loop: destroying the root frame runs its `AbandonGuard`,
    // which stores Cancelled and posts the waiter to `other`.
    EXPECT_TRUE(handle.isDone());
    EXPECT_THROW(handle.result(), Cancelled);
    other.runUntilIdle();
    EXPECT_EQ(waiter.result(), "waiter: cancelled");
    EXPECT_TRUE(log.empty()); // destroyed, not resumed
}

} // namespace
} // namespace korvu
