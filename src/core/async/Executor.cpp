/*
 * Implements one-shot timer work and the process-wide main executor pointer. Running and
 * cancelling a timer both go through take(), so whichever comes first gets the work and the other
 * finds it empty.
 */
#include "core/async/Executor.h"

#include <atomic>
#include <stdexcept>
#include <utility>

namespace korvu {

namespace detail {

std::function<void()> TimerState::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(work_, nullptr);
}

bool TimerState::pending() {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(work_);
}

void TimerState::cancel() {
    std::function<void()> dropped = take();
    // `dropped` is destroyed here, outside the lock: it may release a task.
}

} // namespace detail

void TimerHandle::cancel() const {
    if (state_)
        state_->cancel();
}

namespace {
// Not owned: whoever sets it must keep the executor alive while it is in use.
std::atomic<Executor*> mainExecutorPointer{nullptr};
}

Executor& mainExecutor() {
    Executor* executor = mainExecutorPointer.load();
    if (executor == nullptr)
        throw std::logic_error("no main executor is set");
    return *executor;
}

Executor* mainExecutorIfSet() {
    return mainExecutorPointer.load();
}

void setMainExecutor(Executor* executor) {
    mainExecutorPointer.store(executor);
}

ScopedMainExecutor::ScopedMainExecutor(Executor& executor)
    : previous_(mainExecutorPointer.exchange(&executor)) {}

// Puts back what the constructor found, so nested scopes must end in reverse order.
ScopedMainExecutor::~ScopedMainExecutor() {
    mainExecutorPointer.store(previous_);
}

} // namespace korvu
