#pragma once

#include "core/async/Cancellation.h"
#include "core/async/Executor.h"

#include <concepts>
#include <coroutine>
#include <exception>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

// Tasks: lazy coroutines that run only once spawned (TaskHandle.h) or awaited by a task.
//
//   Task<int> answer() { co_await sleepFor(1s); co_return 42; }
//   Task<void> caller() { int a = co_await answer(); ... }
//
// A task awaited by another task shares its awaiter's executor and cancellation. When it
// finishes on another executor (after a switchTo), its awaiter still resumes on the executor it
// was on. Exceptions thrown in a task propagate to whoever awaits it.
//
// Coroutine rules, kept by all our code (GCC 12 mishandles some of these):
// - take coroutine parameters by value, never by reference or string_view;
// - never make a capturing lambda a coroutine: write a function with parameters instead;
// - write `T x = co_await f(a);`, not co_await inside a larger expression with temporaries;
// - never put a capturing lambda or a brace-initialised temporary (`Options{...}`, `{.a = 1}`)
//   inside a co_await expression: GCC 12 destroys it twice. Name it first and pass the name
//   (scripts/check-coroutine-temporaries, run by ctest, refuses the pattern);
// - after a co_await, lock the weak_ptr of the owner again before touching it.

namespace korvu {

template <typename T> class Task;

namespace detail {

// What a spawned task and the tasks it awaits share: the executor they are on, their
// cancellation and the frame of the root, which this context owns.
struct TaskContext {
    Executor* executor = nullptr;
    std::shared_ptr<CancellationState> cancellation;
    std::weak_ptr<TaskContext> self;
    std::coroutine_handle<> root;

    TaskContext() = default;
    TaskContext(const TaskContext&) = delete;
    TaskContext& operator=(const TaskContext&) = delete;
    ~TaskContext() {
        // Only reached when nothing can resume the task any more (its executor dropped it, or
        // it finished): destroying the root frame destroys the frames it awaits.
        if (root)
            root.destroy();
    }
};

// Resumes a suspended coroutine; holds its context so that the task lives while anything may
// still resume it. Posted to executors as their work.
struct Resumer {
    std::shared_ptr<TaskContext> context;
    std::coroutine_handle<> handle;
    void operator()() const { handle.resume(); }
};

struct PromiseBase {
    TaskContext* context = nullptr;
    std::coroutine_handle<> continuation;
    Executor* continuationExecutor = nullptr;
};

template <typename P>
concept OurPromise = std::derived_from<P, PromiseBase>;

template <typename P> TaskContext& contextOf(std::coroutine_handle<P> handle) {
    TaskContext* context = handle.promise().context;
    if (context == nullptr)
        std::terminate(); // a task that was neither spawned nor awaited
    return *context;
}

struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <OurPromise P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> finished) noexcept {
        PromiseBase& promise = finished.promise();
        std::coroutine_handle<> next = promise.continuation;
        if (!next)
            return std::noop_coroutine();
        TaskContext* context = promise.context;
        Executor* back = promise.continuationExecutor;
        if (context != nullptr && back != nullptr && context->executor != back) {
            context->executor = back;
            back->post(Resumer{context->self.lock(), next});
            return std::noop_coroutine(); // the frame may be gone now: touch nothing
        }
        return next;
    }
    void await_resume() const noexcept {}
};

template <typename T> struct TaskPromise : PromiseBase {
    std::variant<std::monostate, T, std::exception_ptr> result;

    Task<T> get_return_object() noexcept;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    template <typename U>
    requires std::convertible_to<U&&, T>
    void return_value(U&& value) { result.template emplace<1>(std::forward<U>(value)); }
    void unhandled_exception() noexcept { result.template emplace<2>(std::current_exception()); }
    T take() {
        if (result.index() == 2)
            std::rethrow_exception(std::get<2>(result));
        return std::move(std::get<1>(result));
    }
};

template <> struct TaskPromise<void> : PromiseBase {
    std::exception_ptr error;

    Task<void> get_return_object() noexcept;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
    void take() {
        if (error)
            std::rethrow_exception(error);
    }
};

} // namespace detail

// A lazy coroutine producing a T (or nothing, for Task<void>). Move-only; awaited once.
template <typename T> class [[nodiscard]] Task {
    static_assert(!std::is_reference_v<T>, "a task returns values, not references");

public:
    using promise_type = detail::TaskPromise<T>;

    Task() = default;
    explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_)
                handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_)
            handle_.destroy();
    }

    bool valid() const noexcept { return static_cast<bool>(handle_); }

    struct Awaiter {
        std::coroutine_handle<promise_type> handle;

        bool await_ready() const {
            if (!handle)
                throw std::logic_error("awaiting an empty Task");
            return handle.done();
        }
        template <detail::OurPromise P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> caller) noexcept {
            detail::PromiseBase& callerPromise = caller.promise();
            promise_type& promise = handle.promise();
            promise.context = callerPromise.context;
            promise.continuation = caller;
            promise.continuationExecutor =
                callerPromise.context ? callerPromise.context->executor : nullptr;
            return handle;
        }
        T await_resume() { return handle.promise().take(); }
    };

    Awaiter operator co_await() const& noexcept { return Awaiter{handle_}; }
    Awaiter operator co_await() const&& noexcept { return Awaiter{handle_}; }

private:
    std::coroutine_handle<promise_type> handle_;
};

namespace detail {
template <typename T> Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
} // namespace detail

} // namespace korvu
