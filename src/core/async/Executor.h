#pragma once

#include "core/async/Clock.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace korvu {

namespace detail {
// The pending work of one timer. The executor keeps it until its due time; cancelling it drops
// the work at once, so that what the work holds (often a suspended task) is released early.
class TimerState {
public:
    explicit TimerState(std::function<void()> work) : work_(std::move(work)) {}
    // Takes the work for running; empty when cancelled or already taken.
    std::function<void()> take();
    void cancel();
    // Still holds its work: neither cancelled nor taken.
    bool pending();

private:
    std::mutex mutex_;
    std::function<void()> work_;
};
} // namespace detail

// A handle of work posted with `postAfter`. Copyable; `cancel()` is thread-safe, idempotent and
// harmless after the work ran. A default-constructed handle cancels nothing.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
    void cancel() const;

private:
    std::shared_ptr<detail::TimerState> state_;
};

// Something that runs work. All members are thread-safe.
//
// - `post` never runs the work inline, even when called on the executor itself; work posted
//   from one thread runs in the order it was posted.
// - Timers run no earlier than their delay on the executor's clock; timers due at the same
//   time run in the order they were posted.
// - An executor destroyed with pending work or timers drops them (their closures are destroyed,
//   not run); work posted after that is dropped as well. Tasks whose resumption is dropped are
//   destroyed, and whoever awaits them sees `Cancelled`.
// - An executor must outlive every task that may still be resumed on it.
class Executor {
public:
    using Work = std::function<void()>;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Executor() = default;

    virtual void post(Work work) = 0;
    virtual TimerHandle postAfter(Duration delay, Work work) = 0;
    virtual Clock& clock() = 0;

    // True on the thread (or strand) that runs this executor's work; for assertions.
    virtual bool runsInCurrentThread() const = 0;
};

// The executor that runs everything interface-facing. The application sets it to its MainLoop
// at start; tests set a ManualLoop. Throws std::logic_error when none is set.
Executor& mainExecutor();
Executor* mainExecutorIfSet();
void setMainExecutor(Executor* executor);

// Sets the main executor for a scope (tests) and restores the previous one.
class ScopedMainExecutor {
public:
    explicit ScopedMainExecutor(Executor& executor);
    ~ScopedMainExecutor();
    ScopedMainExecutor(const ScopedMainExecutor&) = delete;
    ScopedMainExecutor& operator=(const ScopedMainExecutor&) = delete;

private:
    Executor* previous_;
};

} // namespace korvu
