/*
 * Implements an executor whose time moves only on request. Posted work waits in a first-in
 * first-out queue and timers in a map sorted by due time, both under the loop's mutex. The pumping
 * methods take one item out under that mutex and run it with the mutex released, so work may post,
 * set timers or cancel them. ManualClock has a mutex of its own, which postAfter takes while
 * holding the loop's, so the clock must never call back into the loop.
 */
#include "core/async/ManualLoop.h"

#include <stdexcept>

namespace korvu {

ManualClock::ManualClock()
    // A fixed, arbitrary start keeps test runs identical: 2025-01-06 09:00:00 UTC.
    : wallStart_(std::chrono::system_clock::time_point(std::chrono::seconds(1736154000))),
      monotonicStart_(std::chrono::steady_clock::time_point(std::chrono::hours(1))),
      monotonic_(monotonicStart_) {}

std::chrono::system_clock::time_point ManualClock::wallNow() const {
    std::lock_guard lock(mutex_);
    return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            monotonic_ - monotonicStart_);
}

std::chrono::steady_clock::time_point ManualClock::monotonicNow() const {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

void ManualClock::setWallStart(std::chrono::system_clock::time_point wallStart) {
    std::lock_guard lock(mutex_);
    // Takes off the virtual time already elapsed, so wallNow() gives the requested time from this
    // moment on: after 90 s, the stored base lies 90 s before it.
    wallStart_ = wallStart - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 monotonic_ - monotonicStart_);
}

void ManualClock::advanceTo(std::chrono::steady_clock::time_point monotonic) {
    std::lock_guard lock(mutex_);
    // Time never goes back: an overdue timer, or a target that work has already passed, leaves the
    // clock where it is.
    if (monotonic > monotonic_)
        monotonic_ = monotonic;
}

ManualLoop::ManualLoop() : owner_(std::this_thread::get_id()) {}

ManualLoop::~ManualLoop() {
    // Drop everything; dropping may release tasks that post again, which closed_ refuses.
    for (;;) {
        // Swapped into locals so the work is destroyed at the end of each pass with the mutex
        // free; a destructor that posts would otherwise lock it again.
        std::deque<Work> queue;
        std::map<TimerKey, std::shared_ptr<detail::TimerState>> timers;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            if (queue_.empty() && timers_.empty())
                break;
            queue.swap(queue_);
            timers.swap(timers_);
        }
        // A TimerHandle may still share the state, so clearing the map alone might not release the
        // work.
        for (auto& entry : timers)
            entry.second->cancel();
    }
}

void ManualLoop::post(Work work) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            queue_.push_back(std::move(work));
            posted_.notify_all();
            return;
        }
    }
    // Closed: `work` is dropped here, outside the lock.
}

TimerHandle ManualLoop::postAfter(Duration delay, Work work) {
    auto state = std::make_shared<detail::TimerState>(std::move(work));
    if (delay < Duration::zero())
        delay = Duration::zero();
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            // The counter keeps equal due times apart and in the order they were set: two timers
            // due at 1 s get keys (1 s, n) and (1 s, n + 1).
            timers_.emplace(TimerKey{clock_.monotonicNow() + delay, nextTimer_++}, state);
            return TimerHandle(state);
        }
    }
    state->cancel();
    return TimerHandle(state);
}

bool ManualLoop::runsInCurrentThread() const {
    return std::this_thread::get_id() == owner_;
}

bool ManualLoop::runOne() {
    Work work;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty())
            return false;
        work = std::move(queue_.front());
        queue_.pop_front();
    }
    work();
    return true;
}

bool ManualLoop::runDueTimer(std::chrono::steady_clock::time_point limit) {
    std::shared_ptr<detail::TimerState> state;
    std::chrono::steady_clock::time_point due;
    {
        std::lock_guard lock(mutex_);
        // The first key is the earliest. A timer due exactly at the limit still runs.
        if (timers_.empty() || timers_.begin()->first.first > limit)
            return false;
        due = timers_.begin()->first.first;
        state = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
    }
    // Before the work runs, so that it reads its own due time.
    clock_.advanceTo(due);
    // A cancelled timer has no work to give, yet it is removed and reported as handled, so the
    // caller goes on to the next.
    if (auto work = state->take())
        work();
    return true;
}

std::size_t ManualLoop::runUntilIdle() {
    if (!runsInCurrentThread())
        throw std::logic_error("ManualLoop pumped from another thread");
    std::size_t count = 0;
    for (;;) {
        // Posted work goes first, so whatever a timer posts runs before the next due timer.
        if (runOne()) {
            ++count;
            continue;
        }
        if (runDueTimer(clock_.monotonicNow())) {
            ++count;
            continue;
        }
        return count;
    }
}

void ManualLoop::advance(Duration duration) {
    // Fixed before pumping, so work that moves the clock itself does not extend the target. With
    // timers at 2 s and 4 s, advancing by 5 s from 0 steps the clock through 2, 4 and 5.
    const auto target = clock_.monotonicNow() + duration;
    runUntilIdle();
    while (runDueTimer(target))
        runUntilIdle();
    clock_.advanceTo(target);
    runUntilIdle();
}

bool ManualLoop::runUntil(const std::function<bool()>& done,
                          std::chrono::milliseconds realTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + realTimeout;
    for (;;) {
        runUntilIdle();
        if (done())
            return true;
        std::unique_lock lock(mutex_);
        // The queue is checked under the mutex, so a post arriving between the pump and this wait
        // is not missed.
        if (!posted_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) {
            // done() is the caller's code and may use the loop, so it runs without the mutex.
            lock.unlock();
            return done();
        }
    }
}

std::size_t ManualLoop::pendingTimerCount() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

} // namespace korvu
