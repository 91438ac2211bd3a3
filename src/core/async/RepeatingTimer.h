#pragma once

#include "core/async/Executor.h"

#include <functional>
#include <memory>

namespace korvu {

// A timer that calls `tick` on an executor every `interval`, holding its owner weakly: each
// tick locks the owner and the timer stops for good once the owner is gone. Ticks keep to a
// fixed schedule (start + k·interval); ticks missed while the executor was busy are skipped,
// not run in a burst. `leeway` is how late a tick may be allowed to run; our executors run it
// on time, so it is kept only as the owner's statement of tolerance.
//
// The timer stops on stop() or destruction; a tick already running completes. stop() is
// thread-safe; on the timer's executor it guarantees that no further tick runs.
class RepeatingTimer {
public:
    enum class FirstTick { immediately, afterInterval };

    struct Options {
        Executor::Duration interval;
        Executor::Duration leeway = Executor::Duration::zero();
        FirstTick firstTick = FirstTick::afterInterval;
        // Ticks fall on whole multiples of the interval on the executor's monotonic clock (after
        // an immediate first tick, from the next one on), so that timers whose intervals divide
        // one another share the executor's wake-ups. The first tick still waits at least the
        // interval, and at most twice it.
        bool onGrid = false;
    };

    template <typename Owner>
    RepeatingTimer(Executor& executor, Options options, std::weak_ptr<Owner> owner,
                   std::function<void(Owner&)> tick)
        : RepeatingTimer(executor, options,
                         [owner = std::move(owner), tick = std::move(tick)]() -> bool {
                             std::shared_ptr<Owner> strong = owner.lock();
                             if (!strong)
                                 return false;
                             tick(*strong);
                             return true;
                         }) {}

    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void stop();
    bool isRunning() const;
    Executor::Duration interval() const;
    Executor::Duration leeway() const;

    struct State;

private:
    // `tick` returns false when its owner is gone.
    RepeatingTimer(Executor& executor, Options options, std::function<bool()> tick);

    std::shared_ptr<State> state_;
};

} // namespace korvu
