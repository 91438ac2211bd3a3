#pragma once

#include "core/Error.h"
#include "core/async/Executor.h"
#include "core/async/WorkerThreads.h"

#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace korvu {

// An executor with its own thread: work and timers run one at a time, in order.
//
// Deadlock rule: work on a queue never blocks on the main thread (no `sync` onto the main
// executor, no waiting for main-thread work); it only posts to it. Then the main thread may
// `sync` onto a queue, even while that queue is posting back to the main thread: the posts wait
// in the main executor's queue and run once the main thread is free again. `sync` onto the
// queue from the queue's own thread is refused with std::logic_error.
//
// Destruction finishes the work already posted, drops timers not yet due and joins the thread.
class SerialQueue final : public Executor {
public:
    // `label` names the thread, for example "example.korvu.audio-route".
    explicit SerialQueue(std::string label);
    ~SerialQueue() override = default;

    void post(Work work) override { worker_.post(std::move(work)); }
    TimerHandle postAfter(Duration delay, Work work) override {
        return worker_.postAfter(delay, std::move(work));
    }
    Clock& clock() override { return SystemClock::shared(); }
    bool runsInCurrentThread() const override { return worker_.runsInCurrentThread(); }
    const std::string& label() const { return label_; }

    // Runs `fn` on the queue and waits for it; returns its result or rethrows what it threw.
    // Throws Cancelled when the queue is being destroyed and dropped the call.
    template <typename F> auto sync(F fn) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (runsInCurrentThread())
            throw std::logic_error("SerialQueue::sync from its own thread");
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        auto call = std::make_shared<F>(std::move(fn));
        post([promise, call] {
            try {
                if constexpr (std::is_void_v<R>) {
                    (*call)();
                    promise->set_value();
                } else {
                    promise->set_value((*call)());
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        try {
            return future.get();
        } catch (const std::future_error&) {
            throw Cancelled();
        }
    }

private:
    std::string label_;
    detail::WorkerThreads worker_;
};

} // namespace korvu
