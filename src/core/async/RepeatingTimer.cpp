/*
 * Builds a repeating timer out of one-shot postAfter calls: fire() runs the tick, moves the due
 * time on by an interval and schedules the next shot. The state is shared, and its mutex guards
 * the stopped flag, the due time and the pending handle. The tick itself runs without that mutex,
 * so it may call stop() or isRunning().
 */
#include "core/async/RepeatingTimer.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace korvu {

struct RepeatingTimer::State : std::enable_shared_from_this<RepeatingTimer::State> {
    Executor& executor;
    Options options;
    std::function<bool()> tick;

    std::mutex mutex;
    bool stopped = false;
    std::chrono::steady_clock::time_point nextDue;
    TimerHandle pending;

    State(Executor& e, Options o, std::function<bool()> t)
        : executor(e), options(o), tick(std::move(t)) {}

    // The first multiple of the interval at or after `t`.
    std::chrono::steady_clock::time_point
    onGridFrom(std::chrono::steady_clock::time_point t) const {
        const auto since = t.time_since_epoch();
        // Division rounding up. With a 200 ms interval, 330 ms becomes 400 ms, while 400 ms stays
        // as it is.
        const auto steps = (since + options.interval - Executor::Duration(1)) / options.interval;
        return std::chrono::steady_clock::time_point(steps * options.interval);
    }

    // Under `mutex`.
    void scheduleLocked() {
        const auto now = executor.clock().monotonicNow();
        if (nextDue < now) {
            // Skip the ticks that were missed; stay on the original schedule.
            const auto behind = (now - nextDue) / options.interval;
            // With a 2 s interval, a due time of 4 s and the clock at 7 s, one whole interval is
            // skipped to reach 6 s; that is still past, so the next tick is at 8 s.
            nextDue += options.interval * behind;
            if (nextDue < now)
                nextDue += options.interval;
        }
        // Weak, so a shot still waiting in the executor does not keep the state alive after the
        // timer is destroyed.
        std::weak_ptr<State> weak = shared_from_this();
        pending = executor.postAfter(nextDue - now, [weak] {
            if (auto self = weak.lock())
                self->fire();
        });
    }

    void fire() {
        {
            std::lock_guard lock(mutex);
            if (stopped)
                return;
        }
        const bool ownerAlive = tick();
        std::lock_guard lock(mutex);
        // stop() may have been called during the tick, so the flag is read again before
        // rescheduling.
        if (stopped)
            return;
        if (!ownerAlive) {
            stopped = true;
            return;
        }
        nextDue += options.interval;
        if (options.onGrid)
            nextDue = onGridFrom(nextDue);
        scheduleLocked();
    }
};

RepeatingTimer::RepeatingTimer(Executor& executor, Options options, std::function<bool()> tick)
    : state_(std::make_shared<State>(executor, options, std::move(tick))) {
    // Must come before any scheduling, which divides by the interval.
    if (options.interval <= Executor::Duration::zero())
        throw std::invalid_argument("RepeatingTimer needs a positive interval");
    // Held while scheduling, so a shot firing at once on another thread waits until the pending
    // handle is stored.
    std::lock_guard lock(state_->mutex);
    const auto now = executor.clock().monotonicNow();
    state_->nextDue = options.firstTick == FirstTick::immediately ? now : now + options.interval;
    if (options.onGrid && options.firstTick == FirstTick::afterInterval)
        state_->nextDue = state_->onGridFrom(state_->nextDue);
    state_->scheduleLocked();
}

RepeatingTimer::~RepeatingTimer() {
    stop();
}

void RepeatingTimer::stop() {
    TimerHandle pending;
    {
        std::lock_guard lock(state_->mutex);
        // A fire() that is in its tick sees this afterwards and schedules nothing more, so the
        // handle taken below is the last one.
        state_->stopped = true;
        pending = std::exchange(state_->pending, TimerHandle());
    }
    pending.cancel();
}

bool RepeatingTimer::isRunning() const {
    std::lock_guard lock(state_->mutex);
    return !state_->stopped;
}

Executor::Duration RepeatingTimer::interval() const {
    return state_->options.interval;
}
Executor::Duration RepeatingTimer::leeway() const {
    return state_->options.leeway;
}

} // namespace korvu
