#pragma once

#include "core/Error.h"
#include "core/async/Task.h"
#include "core/async/ThreadPool.h"

#include <atomic>
#include <mutex>
#include <optional>

// What task code awaits: time, cancellation and moving between executors.
//
//   co_await sleepFor(30s);                         // throws Cancelled early when cancelled
//   co_await checkCancelled();                      // throws Cancelled when cancelled
//   bool stop = co_await isCancelled();
//   Executor& here = co_await currentExecutor();
//   co_await switchTo(strand);                      // continue on another executor
//   int n = co_await runOn(queue, [] { return 1; }); // run there, resume here
//   auto read = [path] { return readAll(path); };    // a capturing lambda is named first:
//   auto bytes = co_await blocking(std::move(read));  // see the rules in Task.h

namespace korvu {

namespace detail {

struct SleepState {
    std::mutex setup;            // held while the sleeper arms its wakes
    std::atomic<int> outcome{0}; // 0 asleep, 1 woken by its timer, 2 woken by cancellation
    bool claim(int by) {
        int expected = 0;
        if (!outcome.compare_exchange_strong(expected, by))
            return false;
        std::lock_guard wait(setup); // resume only once the sleeper is fully suspended
        return true;
    }
};

class SleepAwaiter {
public:
    explicit SleepAwaiter(Executor::Duration delay) : delay_(delay) {}
    SleepAwaiter(const SleepAwaiter&) = delete;
    SleepAwaiter& operator=(const SleepAwaiter&) = delete;
    ~SleepAwaiter() { disarm(); }

    bool await_ready() const noexcept { return false; }

    template <OurPromise P> bool await_suspend(std::coroutine_handle<P> caller) {
        TaskContext& context = contextOf(caller);
        cancellation_ = context.cancellation;
        if (cancellation_ && cancellation_->isCancelled()) {
            cancelledEarly_ = true;
            return false;
        }
        state_ = std::make_shared<SleepState>();
        Executor* executor = context.executor;
        std::lock_guard armed(state_->setup);
        if (cancellation_) {
            subscription_ =
                cancellation_->subscribe([state = state_, weak = context.self, executor, caller] {
                    if (!state->claim(2))
                        return;
                    if (auto strong = weak.lock())
                        executor->post(Resumer{strong, caller});
                });
            if (subscription_ == 0) { // cancelled since the check above
                cancelledEarly_ = true;
                return false;
            }
        }
        // The timer runs on the task's executor, so it resumes the task directly.
        timer_ = executor->postAfter(
            delay_, [state = state_, resumer = Resumer{context.self.lock(), caller}] {
                if (state->claim(1))
                    resumer();
            });
        return true;
    }

    void await_resume() {
        const bool cancelled = cancelledEarly_ || (state_ && state_->outcome.load() == 2);
        disarm();
        if (cancelled)
            throw Cancelled();
    }

private:
    void disarm() {
        if (subscription_ != 0)
            cancellation_->unsubscribe(std::exchange(subscription_, 0));
        timer_.cancel();
    }

    Executor::Duration delay_;
    std::shared_ptr<CancellationState> cancellation_;
    std::shared_ptr<SleepState> state_;
    std::uint64_t subscription_ = 0;
    TimerHandle timer_;
    bool cancelledEarly_ = false;
};

struct CancellationCheck {
    bool throwing;
    bool cancelled = false;
    bool await_ready() const noexcept { return false; }
    template <OurPromise P> bool await_suspend(std::coroutine_handle<P> caller) noexcept {
        const auto& cancellation = contextOf(caller).cancellation;
        cancelled = cancellation && cancellation->isCancelled();
        return false;
    }
    bool await_resume() const {
        if (throwing && cancelled)
            throw Cancelled();
        return cancelled;
    }
};

struct CurrentExecutor {
    Executor* executor = nullptr;
    bool await_ready() const noexcept { return false; }
    template <OurPromise P> bool await_suspend(std::coroutine_handle<P> caller) noexcept {
        executor = contextOf(caller).executor;
        return false;
    }
    Executor& await_resume() const noexcept { return *executor; }
};

struct SwitchAwaiter {
    Executor& target;
    bool await_ready() const noexcept { return false; }
    template <OurPromise P> void await_suspend(std::coroutine_handle<P> caller) {
        TaskContext& context = contextOf(caller);
        context.executor = &target;
        target.post(Resumer{context.self.lock(), caller});
    }
    void await_resume() const noexcept {}
};

template <typename F> class RunOnAwaiter {
public:
    using R = std::invoke_result_t<F&>;

    RunOnAwaiter(Executor& target, F fn) : target_(target), fn_(std::move(fn)) {}
    RunOnAwaiter(const RunOnAwaiter&) = delete;
    RunOnAwaiter& operator=(const RunOnAwaiter&) = delete;

    bool await_ready() const noexcept { return false; }
    template <OurPromise P> void await_suspend(std::coroutine_handle<P> caller) {
        TaskContext& context = contextOf(caller);
        Executor* back = context.executor;
        auto call = std::make_shared<F>(std::move(fn_));
        // The resumer keeps this frame, and so this awaiter, alive until the result is in.
        target_.post([this, call, back, resumer = Resumer{context.self.lock(), caller}] {
            try {
                if constexpr (std::is_void_v<R>) {
                    (*call)();
                } else {
                    result_.emplace((*call)());
                }
            } catch (...) {
                error_ = std::current_exception();
            }
            back->post(resumer); // `this` may be gone from here on
        });
    }
    R await_resume() {
        if (error_)
            std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<R>)
            return std::move(*result_);
    }

private:
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    Executor& target_;
    F fn_;
    std::optional<Stored> result_;
    std::exception_ptr error_;
};

} // namespace detail

// Suspends the task for `delay` on its executor's clock (virtual time on a ManualLoop). Throws
// Cancelled at once when the task is or becomes cancelled.
inline detail::SleepAwaiter sleepFor(Executor::Duration delay) {
    return detail::SleepAwaiter(delay);
}

// Throws Cancelled when the task has been cancelled; does not suspend.
inline detail::CancellationCheck checkCancelled() {
    return {true};
}
// Whether the task has been cancelled; does not suspend.
inline detail::CancellationCheck isCancelled() {
    return {false};
}

// The executor the task runs on; does not suspend.
inline detail::CurrentExecutor currentExecutor() {
    return {};
}

// Continues the task on `target` (always by posting, so also a way to yield). Tasks awaiting
// this one still resume on their own executors.
inline detail::SwitchAwaiter switchTo(Executor& target) {
    return {target};
}

// Runs the plain function `fn` on `target` and resumes on the caller's executor with its result,
// or rethrows what it threw. Cancellation does not interrupt `fn`. Capture by value.
template <typename F> detail::RunOnAwaiter<F> runOn(Executor& target, F fn) {
    return detail::RunOnAwaiter<F>(target, std::move(fn));
}

// Runs a blocking call (file reads, waits) on the blocking workers and resumes on the caller's
// executor with its result or exception.
template <typename F> detail::RunOnAwaiter<F> blocking(F fn) {
    return detail::RunOnAwaiter<F>(ThreadPool::blockingWorkers(), std::move(fn));
}

} // namespace korvu
