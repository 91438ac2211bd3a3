#include "core/async/WorkerThreads.h"

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace korvu::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Spins until `done` or the deadline; false on timeout (a lost wake-up shows as a hang).
template <typename Done> bool waitFor(Done done, Clock::duration limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// How often the named threads of this process have gone to sleep: each wake-up of an idle
// thread is followed by one.
long sleepsOfThreadsNamed(const std::string& name) {
    long total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (comm != name)
            continue;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
    }
    closedir(tasks);
    return total;
}

struct HammerCase {
    const char* label;
    std::size_t threads;
    int posters;
    int jobsEach;
    bool withTimers;
    bool paced; // posters pause so that the threads keep going idle between posts
};

class WorkerThreadsHammer : public ::testing::TestWithParam<HammerCase> {};

TEST_P(WorkerThreadsHammer, EveryJobRunsOnceAndNoTimerEarly) {
    const HammerCase c = GetParam();
    const int total = c.posters * c.jobsEach;
    // Every fourth job posts a follow-up from inside the pool.
    const int followUps = c.jobsEach / 4 * c.posters;
    std::vector<std::atomic<int>> runs(total + followUps);
    std::atomic<int> done{0};
    std::atomic<int> early{0};
    {
        WorkerThreads workers(c.threads, "hammer");
        std::vector<std::thread> posters;
        for (int p = 0; p < c.posters; ++p) {
            posters.emplace_back([&, p] {
                for (int j = 0; j < c.jobsEach; ++j) {
                    const int id = p * c.jobsEach + j;
                    auto job = [&, id, j, p] {
                        runs[id].fetch_add(1);
                        if (j % 4 == 0) {
                            const int next = total + p * (c.jobsEach / 4) + j / 4;
                            workers.post([&, next] {
                                runs[next].fetch_add(1);
                                done.fetch_add(1);
                            });
                        }
                        done.fetch_add(1);
                    };
                    if (c.withTimers && j % 3 == 0) {
                        const auto delay = std::chrono::microseconds((id * 37) % 2000);
                        const auto due = Clock::now() + delay;
                        workers.postAfter(delay, [&, due, job] {
                            if (Clock::now() < due)
                                early.fetch_add(1);
                            job();
                        });
                    } else {
                        workers.post(job);
                    }
                    if (c.paced && j % 8 == 0)
                        std::this_thread::sleep_for(50us);
                }
            });
        }
        for (auto& poster : posters)
            poster.join();
        ASSERT_TRUE(waitFor([&] { return done.load() == total + followUps; }))
            << done.load() << " of " << total + followUps << " ran";
    }
    for (std::size_t i = 0; i < runs.size(); ++i)
        ASSERT_EQ(runs[i].load(), 1) << "job " << i;
    EXPECT_EQ(early.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Loads, WorkerThreadsHammer,
                         ::testing::Values(HammerCase{"burst", 8, 8, 4000, false, false},
                                           HammerCase{"burstWithTimers", 8, 8, 4000, true, false},
                                           HammerCase{"pacedWithTimers", 8, 4, 2000, true, true},
                                           HammerCase{"fewThreadsManyPosters", 2, 8, 2000, true,
                                                      true},
                                           HammerCase{"oneThread", 1, 4, 2000, true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// A light serial load, as from one strand, keeps waking the same warm thread.
TEST(WorkerThreads, LightSerialLoadStaysOnOneThread) {
    WorkerThreads workers(8, "warm-test");
    std::this_thread::sleep_for(100ms); // every thread started and asleep
    std::set<std::thread::id> ran;
    for (int i = 0; i < 40; ++i) {
        std::promise<std::thread::id> id;
        workers.post([&] { id.set_value(std::this_thread::get_id()); });
        ran.insert(id.get_future().get());
        ASSERT_TRUE(waitFor([&] { return workers.idle(); }));
        std::this_thread::sleep_for(500us);
    }
    EXPECT_EQ(ran.size(), 1u);
}

// A timer wakes one idle thread, not the whole pool.
TEST(WorkerThreads, ATimerWakesOneIdleThread) {
    const std::string name = "timer-wake";
    WorkerThreads workers(8, name);
    std::this_thread::sleep_for(100ms); // every thread started and asleep
    const long before = sleepsOfThreadsNamed(name);
    ASSERT_GE(before, 0);
    constexpr int timers = 20;
    std::set<std::thread::id> ran;
    for (int i = 0; i < timers; ++i) {
        std::promise<std::thread::id> id;
        workers.postAfter(3ms, [&] { id.set_value(std::this_thread::get_id()); });
        ran.insert(id.get_future().get());
        ASSERT_TRUE(waitFor([&] { return workers.idle(); }));
    }
    const long sleeps = sleepsOfThreadsNamed(name) - before;
    // One thread: woken by the post, asleep until due, asleep again after (plus slack for lock
    // contention). Waking all eight costs at least sixteen.
    EXPECT_LE(sleeps, timers * 4) << "sleeps of the pool's threads for " << timers << " timers";
    EXPECT_EQ(ran.size(), 1u);
}

struct TimerOrderCase {
    const char* label;
    std::size_t threads;
};

class WorkerThreadsTimers : public ::testing::TestWithParam<TimerOrderCase> {};

// The thread waiting for a late timer re-arms when an earlier one comes.
TEST_P(WorkerThreadsTimers, AnEarlierTimerIsNotHeldUpByALaterOne) {
    WorkerThreads workers(GetParam().threads, "timer-order");
    TimerHandle late = workers.postAfter(1h, [] { ADD_FAILURE() << "late timer ran"; });
    ASSERT_TRUE(waitFor([&] { return workers.idle(); }));
    std::this_thread::sleep_for(5ms); // the waiter is asleep until the late deadline
    const auto start = Clock::now();
    std::promise<Clock::duration> fired;
    workers.postAfter(10ms, [&] { fired.set_value(Clock::now() - start); });
    auto future = fired.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_GE(future.get(), 10ms);
    late.cancel();
}

// While one timer's work runs, another idle thread watches the next timer.
TEST(WorkerThreads, TheNextTimerRunsWhileTheFirstIsBusy) {
    for (std::size_t threads : {2u, 8u}) {
        SCOPED_TRACE(threads);
        WorkerThreads workers(threads, "timer-order");
        std::promise<void> second;
        auto secondRan = second.get_future().share();
        std::atomic<bool> firstSawSecond{false};
        workers.postAfter(
            5ms, [&] { firstSawSecond = secondRan.wait_for(5s) == std::future_status::ready; });
        workers.postAfter(10ms, [&] { second.set_value(); });
        ASSERT_EQ(secondRan.wait_for(10s), std::future_status::ready);
        ASSERT_TRUE(waitFor([&] { return workers.idle(); }));
        EXPECT_TRUE(firstSawSecond.load());
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, WorkerThreadsTimers,
                         ::testing::Values(TimerOrderCase{"one", 1}, TimerOrderCase{"two", 2},
                                           TimerOrderCase{"eight", 8}),
                         [](const auto& info) { return std::string(info.param.label); });

// The thread watching the timers is taken for work while every other thread is busy; the first
// thread to come free takes the timers over.
TEST(WorkerThreads, ATimerRunsWhenItsWaiterWasTakenForWork) {
    WorkerThreads workers(2, "timer-handoff");
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> busy;
    workers.post([&] {
        busy.set_value();
        released.wait();
    });
    busy.get_future().wait();
    std::promise<void> timer;
    auto timerRan = timer.get_future().share();
    workers.postAfter(30ms, [&] { timer.set_value(); });
    std::this_thread::sleep_for(5ms);
    std::atomic<bool> sawTimer{false};
    workers.post([&] { sawTimer = timerRan.wait_for(5s) == std::future_status::ready; });
    std::this_thread::sleep_for(5ms);
    release.set_value();
    ASSERT_EQ(timerRan.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(waitFor([&] { return workers.idle(); }));
    EXPECT_TRUE(sawTimer.load());
}

// Destruction with idle threads and a far timer: the posted work runs, the timer's work is
// dropped unrun, and every sleeping thread is woken to be joined.
TEST(WorkerThreads, DestructionRunsPostedWorkDropsTimersAndJoinsSleepers) {
    std::atomic<int> ran{0};
    auto held = std::make_shared<int>(0);
    const auto start = Clock::now();
    {
        WorkerThreads workers(8, "stop-test");
        workers.postAfter(1h, [held] { ++*held; });
        for (int i = 0; i < 64; ++i)
            workers.post([&] {
                std::this_thread::sleep_for(100us);
                ran.fetch_add(1);
            });
    }
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(ran.load(), 64);
    EXPECT_EQ(*held, 0);
    EXPECT_EQ(held.use_count(), 1);
}

} // namespace
} // namespace korvu::detail
