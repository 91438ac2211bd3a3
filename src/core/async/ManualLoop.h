#pragma once

#include "core/async/Executor.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace korvu {

// The clock of a ManualLoop: it moves only when the loop is advanced.
class ManualClock final : public Clock {
public:
    ManualClock();
    std::chrono::system_clock::time_point wallNow() const override;
    std::chrono::steady_clock::time_point monotonicNow() const override;

    void setWallStart(std::chrono::system_clock::time_point wallStart);
    void advanceTo(std::chrono::steady_clock::time_point monotonic);

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wallStart_;
    std::chrono::steady_clock::time_point monotonicStart_;
    std::chrono::steady_clock::time_point monotonic_;
};

// A single-threaded executor with virtual time, for tests. Work runs only when the test pumps
// the loop from the thread that created it; posting from other threads is safe and the work
// waits for the next pump. Timers run when `advance` moves the virtual clock past their due
// time, each at its own due time (the clock reads the timer's due time while it runs).
class ManualLoop final : public Executor {
public:
    ManualLoop();
    ~ManualLoop() override;
    ManualLoop(const ManualLoop&) = delete;
    ManualLoop& operator=(const ManualLoop&) = delete;

    void post(Work work) override;
    TimerHandle postAfter(Duration delay, Work work) override;
    Clock& clock() override { return clock_; }
    ManualClock& manualClock() { return clock_; }
    bool runsInCurrentThread() const override;

    // Runs posted work, including work posted meanwhile, and timers already due, until none is
    // left. Returns how many items ran.
    std::size_t runUntilIdle();

    // Moves virtual time forward by `duration`, running every timer that falls due on the way,
    // in due order, and the work they post. Ends with the clock at now + duration.
    void advance(Duration duration);

    // Pumps posted work, waiting in real time for work from other threads, until `done()`
    // holds or `realTimeout` passes; virtual time does not move. Returns done().
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds realTimeout = std::chrono::seconds(20));

    // Timers waiting for their due time; a cancelled timer stays counted until then.
    std::size_t pendingTimerCount() const;

private:
    bool runOne();
    bool runDueTimer(std::chrono::steady_clock::time_point limit);

    using TimerKey = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

    ManualClock clock_;
    std::thread::id owner_;
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Work> queue_;
    std::map<TimerKey, std::shared_ptr<detail::TimerState>> timers_;
    std::uint64_t nextTimer_ = 0;
    bool closed_ = false;
};

} // namespace korvu
