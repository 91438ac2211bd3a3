#pragma once

#include "core/Error.h"
#include "core/async/RunningTasks.h"
#include "core/async/Task.h"

#include <mutex>
#include <optional>
#include <vector>

namespace korvu {

namespace detail {

// The outcome of a spawned task and who waits for it.
template <typename T> class HandleState {
public:
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    const std::shared_ptr<CancellationState> cancellation = std::make_shared<CancellationState>();
    // The task's entry in runningTasks, taken out when it ends.
    const std::uint64_t registration = runningTasks::add(cancellation);

    HandleState() = default;
    HandleState(const HandleState&) = delete;
    HandleState& operator=(const HandleState&) = delete;
    // A task dropped before its first step never finishes; it is not running either.
    ~HandleState() { runningTasks::remove(registration); }

    void setValue(Stored value) { finish(std::move(value), nullptr); }
    void setError(std::exception_ptr error) { finish(std::nullopt, std::move(error)); }

    bool isDone() const {
        std::lock_guard lock(mutex_);
        return done_;
    }

    // False, without registering, when the task is done already.
    bool addWaiter(Executor* executor, Resumer resumer) {
        std::lock_guard lock(mutex_);
        if (done_)
            return false;
        waiters_.push_back({executor, std::move(resumer)});
        return true;
    }

    T result() const {
        std::lock_guard lock(mutex_);
        if (!done_)
            throw std::logic_error("the task has not finished");
        if (error_)
            std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<T>)
            return *value_;
    }

private:
    struct Waiter {
        Executor* executor;
        Resumer resumer;
    };

    void finish(std::optional<Stored> value, std::exception_ptr error) {
        std::vector<Waiter> waiters;
        {
            std::lock_guard lock(mutex_);
            if (done_)
                return;
            done_ = true;
            value_ = std::move(value);
            error_ = std::move(error);
            waiters.swap(waiters_);
        }
        runningTasks::remove(registration);
        for (Waiter& waiter : waiters)
            waiter.executor->post(std::move(waiter.resumer));
    }

    mutable std::mutex mutex_;
    bool done_ = false;
    std::optional<Stored> value_;
    std::exception_ptr error_;
    std::vector<Waiter> waiters_;
};

// The root coroutine of a spawned task: runs it and records its outcome.
struct DriverPromise;
struct Driver {
    using promise_type = DriverPromise;
    std::coroutine_handle<DriverPromise> handle;
};
struct DriverPromise : PromiseBase {
    Driver get_return_object() noexcept {
        return {std::coroutine_handle<DriverPromise>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    // The frame stays until its TaskContext goes, which destroys it.
    std::suspend_always final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { std::terminate(); } // drive() catches all
};

// A task destroyed before it finished (its executor dropped it) ends with Cancelled.
template <typename T> struct AbandonGuard {
    std::shared_ptr<HandleState<T>> state;
    ~AbandonGuard() { state->setError(std::make_exception_ptr(Cancelled())); }
};

template <typename T> Driver drive(Task<T> task, std::shared_ptr<HandleState<T>> state) {
    AbandonGuard<T> guard{state};
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            state->setValue(std::monostate{});
        } else {
            T value = co_await task;
            state->setValue(std::move(value));
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        state->setError(error);
}

} // namespace detail

// The shared handle of a spawned task. Copies refer to the same task. Awaiting it from any
// number of tasks gives each its own copy of the result (or rethrows the task's exception);
// every waiter resumes on its own executor. Destroying handles does not cancel the task.
template <typename T> class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::HandleState<T>> state) : state_(std::move(state)) {}

    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

    // Asks the task to stop: its pending and later sleepFor and checkCancelled throw Cancelled.
    // Work that does not look at cancellation runs on.
    void cancel() const {
        if (state_)
            state_->cancellation->cancel();
    }
    bool isCancelled() const { return state_ && state_->cancellation->isCancelled(); }
    bool isDone() const { return state_ && state_->isDone(); }

    // The outcome of a finished task: its value, or rethrows its exception. Throws
    // std::logic_error when the task has not finished; await the handle in task code instead.
    T result() const {
        if (!state_)
            throw std::logic_error("empty TaskHandle");
        return state_->result();
    }

    struct Awaiter {
        std::shared_ptr<detail::HandleState<T>> state;

        bool await_ready() const {
            if (!state)
                throw std::logic_error("awaiting an empty TaskHandle");
            return state->isDone();
        }
        template <detail::OurPromise P> bool await_suspend(std::coroutine_handle<P> caller) {
            detail::TaskContext& context = detail::contextOf(caller);
            return state->addWaiter(context.executor, detail::Resumer{context.self.lock(), caller});
        }
        T await_resume() const { return state->result(); }
    };
    // Awaiting a handle is not ended by cancelling the awaiting task; cancel the handle.
    Awaiter operator co_await() const noexcept { return Awaiter{state_}; }

private:
    std::shared_ptr<detail::HandleState<T>> state_;
};

// Starts `task` on `executor`. The task's first step is posted, never run inline, so a task
// spawned from inside a task starts only after the spawner suspends or returns.
template <typename T> TaskHandle<T> spawn(Executor& executor, Task<T> task) {
    auto state = std::make_shared<detail::HandleState<T>>();
    auto context = std::make_shared<detail::TaskContext>();
    context->executor = &executor;
    context->cancellation = state->cancellation;
    context->self = context;
    detail::Driver driver = detail::drive<T>(std::move(task), state);
    driver.handle.promise().context = context.get();
    context->root = driver.handle;
    executor.post(detail::Resumer{std::move(context), driver.handle});
    return TaskHandle<T>(std::move(state));
}

} // namespace korvu
