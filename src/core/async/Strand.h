#pragma once

#include "core/async/Executor.h"

#include <memory>

namespace korvu {

// Serialises work over another executor (usually ThreadPool::background()): work posted to a
// strand runs one item at a time, in order, on whichever thread the underlying executor picks.
// Coroutines spawned on a strand resume on it after every suspension, so they never run at the
// same time as each other: a strand with its coroutines is an actor. (They interleave at their
// `co_await`s, so state read before a suspension is re-checked after it.)
//
// The underlying executor must outlive the strand. Destroying the strand drops its pending work.
// A timer of the strand that already fell due but waits behind other strand work is not
// stopped by cancel(); code that must not act after a cancel re-checks its own state.
class Strand final : public Executor {
public:
    explicit Strand(Executor& underlying);
    ~Strand() override;
    Strand(const Strand&) = delete;
    Strand& operator=(const Strand&) = delete;

    void post(Work work) override;
    TimerHandle postAfter(Duration delay, Work work) override;
    Clock& clock() override;
    bool runsInCurrentThread() const override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace korvu
