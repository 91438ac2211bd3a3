#pragma once

#include "core/async/Await.h"
#include "core/async/Executor.h"
#include "core/async/Task.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace korvu::platform {

// Runs `read` where an accessibility port reads (its `readExecutor()`), resuming on the
// caller's executor with the result; in place, before returning, for a port without one (the
// fake and headless ports, so tests on virtual time see no extra step). Capture by value.
template <typename F> Task<std::invoke_result_t<F&>> readThrough(Executor* home, F read) {
    if (!home)
        co_return read();
    co_return co_await runOn(*home, std::move(read));
}

namespace detail {

// One of two outcomes resumes the waiting task: the read's, or the budget's end.
template <typename R> class RaceAwaiter {
public:
    RaceAwaiter(Executor& home, std::function<R()> read, Executor::Duration budget, R fallback)
        : home_(home), read_(std::move(read)), budget_(budget), fallback_(std::move(fallback)) {}
    RaceAwaiter(const RaceAwaiter&) = delete;
    RaceAwaiter& operator=(const RaceAwaiter&) = delete;

    bool await_ready() const noexcept { return false; }
    template <korvu::detail::OurPromise P> void await_suspend(std::coroutine_handle<P> caller) {
        korvu::detail::TaskContext& context = korvu::detail::contextOf(caller);
        Executor* back = context.executor;
        auto race = std::make_shared<Race>();
        auto resumer = korvu::detail::Resumer{context.self.lock(), caller};
        race->resumer = resumer;
        race->back = back;
        // The resumer held by the race keeps this frame alive until one side has won.
        race->timer = back->postAfter(budget_, [race, this] { race->win(this, std::nullopt); });
        home_.post([race, read = std::move(read_), this] {
            std::optional<R> value;
            try {
                value = read();
            } catch (...) {
                // A read that threw is answered like one that ran out.
            }
            race->back->post([race, value = std::move(value), this]() mutable {
                race->win(this, std::move(value));
            });
        });
    }
    R await_resume() { return result_ ? std::move(*result_) : std::move(fallback_); }

private:
    struct Race {
        bool done = false; // touched on the waiting task's executor only
        std::optional<korvu::detail::Resumer> resumer;
        Executor* back = nullptr;
        TimerHandle timer;
        void win(RaceAwaiter* awaiter, std::optional<R> value) {
            if (done)
                return;
            done = true;
            timer.cancel();
            awaiter->result_ = std::move(value);
            auto resume = std::move(*resumer);
            resumer.reset();
            resume();
        }
    };

    Executor& home_;
    std::function<R()> read_;
    Executor::Duration budget_;
    R fallback_;
    std::optional<R> result_;
};

} // namespace detail

// Like readThrough, but the caller waits at most `budget`: after it the answer is `fallback`
// and the read, still running on the port's thread, is ignored when it ends.
template <typename R>
Task<R> readWithin(Executor* home, Executor::Duration budget, std::function<R()> read, R fallback) {
    if (!home)
        co_return read();
    co_return co_await detail::RaceAwaiter<R>(*home, std::move(read), budget, std::move(fallback));
}

} // namespace korvu::platform
