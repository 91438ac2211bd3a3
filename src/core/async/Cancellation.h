#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace korvu {

// The cancellation flag of one spawned task and the tasks it awaits. Thread-safe.
class CancellationState {
public:
    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    // Sets the flag and runs the subscribed callbacks once, on the calling thread.
    void cancel();

    // Registers `callback` for cancel(). Returns 0, without registering, when already cancelled.
    std::uint64_t subscribe(std::function<void()> callback);
    // Forgets a callback; a callback that cancel() has already taken may still be running.
    void unsubscribe(std::uint64_t id);

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks_;
};

} // namespace korvu
