#pragma once

#include "core/async/Executor.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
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
    void runThread();

    using TimerKey = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

    std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Executor::Work> queue_;
    std::map<TimerKey, std::shared_ptr<TimerState>> timers_;
    std::uint64_t nextTimer_ = 0;
    std::size_t working_ = 0; // threads running work now
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace korvu::detail
