#pragma once

#include <chrono>

namespace korvu {

// Where an executor reads time. Wall time is for stamps shown or stored; monotonic time is for
// deadlines and intervals, which must not jump when the system clock is set.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
    virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
};

// The system clocks.
class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point wallNow() const override {
        return std::chrono::system_clock::now();
    }
    std::chrono::steady_clock::time_point monotonicNow() const override {
        return std::chrono::steady_clock::now();
    }

    // One instance for the whole process.
    static SystemClock& shared();
};

} // namespace korvu
