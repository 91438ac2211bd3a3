/*
 * Lets a callback be either taken by cancel() or refused by subscribe(), never lost between them,
 * because both decide under one mutex.
 */
#include "core/async/Cancellation.h"

namespace korvu {

void CancellationState::cancel() {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_.exchange(true))
            return;
        // Taken out under the lock but run after it, so callbacks may themselves subscribe or
        // unsubscribe.
        callbacks.swap(callbacks_);
    }
    for (auto& [id, callback] : callbacks)
        callback();
}

std::uint64_t CancellationState::subscribe(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    if (cancelled_.load())
        return 0;
    const std::uint64_t id = nextId_++;
    callbacks_.emplace(id, std::move(callback));
    return id;
}

void CancellationState::unsubscribe(std::uint64_t id) {
    // Outlives the lock, so whatever the callback holds is released without it.
    std::function<void()> dropped;
    std::lock_guard lock(mutex_);
    auto it = callbacks_.find(id);
    if (it == callbacks_.end())
        return;
    dropped = std::move(it->second);
    callbacks_.erase(it);
}

} // namespace korvu
