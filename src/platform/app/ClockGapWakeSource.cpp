/*
 * Detects sleep by polling how long the machine has slept and comparing it with the previous poll.
 * Each observe() call makes a separate watch with its own baseline and timer, and the returned
 * subscription owns both.
 */
#include "platform/app/ClockGapWakeSource.h"

#include "core/async/RepeatingTimer.h"

#include <ctime>

namespace korvu::platform {

namespace {

std::chrono::nanoseconds read(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct Watch final : WakeSource::Subscription {
    std::function<void()> onWake;
    ClockGapWakeSource::SleptSinceBoot slept;
    std::chrono::nanoseconds last{};
    std::unique_ptr<RepeatingTimer> timer;

    void poll() {
        const std::chrono::nanoseconds now = slept();
        const std::chrono::nanoseconds grown = now - last;
        // Moves on at every poll, so small growths don't add up: two of 600 ms stay below the 1000
        // ms minimum and cause no wake.
        last = now;
        if (grown >= ClockGapWakeSource::minimumSleep && onWake)
            onWake();
    }
};

} // namespace

std::chrono::nanoseconds ClockGapWakeSource::kernelSleptSinceBoot() {
    return read(CLOCK_BOOTTIME) - read(CLOCK_MONOTONIC);
}

ClockGapWakeSource::ClockGapWakeSource(Executor& executor, SleptSinceBoot slept,
                                       std::chrono::milliseconds pollInterval)
    : executor_(executor), slept_(std::move(slept)), pollInterval_(pollInterval) {}

std::shared_ptr<WakeSource::Subscription>
ClockGapWakeSource::observe(std::function<void()> onWake) {
    auto watch = std::make_shared<Watch>();
    watch->onWake = std::move(onWake);
    watch->slept = slept_;
    // Sleep from before the subscription goes into the baseline, so it is not reported as a wake.
    watch->last = slept_();
    watch->timer = std::make_unique<RepeatingTimer>(
        executor_,
        RepeatingTimer::Options{pollInterval_, {}, RepeatingTimer::FirstTick::afterInterval, true},
        std::weak_ptr<Watch>(watch), std::function<void(Watch&)>([](Watch& w) { w.poll(); }));
    return watch;
}

} // namespace korvu::platform
