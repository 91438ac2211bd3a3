#pragma once

#include "core/async/Executor.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvu::detail {

// Threads that share one queue of work and one queue of timers on the system clock; the engine
// of ThreadPool (many threads) and SerialQueue (one thread, so work runs in order).
//
// stop(): work already posted still runs, timers not yet due are dropped, later posts are
// dropped, and the threads are joined.
//
// Idle threads wait on their own condition variable in a stack, so a post wakes the thread that
// went idle last (its cache and stack are still warm) and a light load stays on one thread. Only
// one idle thread waits for the earliest timer; the rest sleep without a timeout.
class WorkerThreads {
public:
    WorkerThreads(std::size_t threadCount, std::string name);
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    void post(Executor::Work work);
    TimerHandle postAfter(Executor::Duration delay, Executor::Work work);
    bool runsInCurrentThread() const;
    // No work queued and none running (timers not yet due do not count).
    bool idle() const;
    void stop();

private:
    struct Sleeper {
        std::condition_variable wake;
        bool woken = false;
    };

    void runThread(Sleeper& self);
    // Both under `mutex_`.
    void wake(Sleeper& sleeper);
    void ensureTimerWaiter();

    using TimerKey = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

    std::string name_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Sleeper>> sleepers_; // one per thread
    std::vector<Sleeper*> idle_;                     // most recently idle last
    Sleeper* timerWaiter_ = nullptr;                 // waits for the earliest timer
    std::deque<Executor::Work> queue_;
    std::map<TimerKey, std::shared_ptr<TimerState>> timers_;
    std::uint64_t nextTimer_ = 0;
    std::size_t working_ = 0; // threads running work now
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace korvu::detail
