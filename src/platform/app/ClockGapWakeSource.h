#pragma once

#include "core/async/Executor.h"
#include "platform/app/WakeSource.h"

#include <chrono>
#include <functional>

namespace korvu::platform {

// Wakes from sleep seen through the kernel's clocks: CLOCK_BOOTTIME goes on counting while the
// machine sleeps, CLOCK_MONOTONIC does not, so a growth of their difference between two polls
// is a sleep that has just ended. Needs no display session and no system bus.
class ClockGapWakeSource final : public WakeSource {
public:
    // Time the machine has slept since boot (boot time less monotonic time).
    using SleptSinceBoot = std::function<std::chrono::nanoseconds()>;
    static std::chrono::nanoseconds kernelSleptSinceBoot();

    static constexpr std::chrono::seconds defaultPollInterval{2};
    // Less than this is the two clocks' reading jitter, not a sleep.
    static constexpr std::chrono::milliseconds minimumSleep{1000};

    explicit ClockGapWakeSource(Executor& executor,
                                SleptSinceBoot slept = &ClockGapWakeSource::kernelSleptSinceBoot,
                                std::chrono::milliseconds pollInterval = defaultPollInterval);

    std::shared_ptr<Subscription> observe(std::function<void()> onWake) override;

private:
    Executor& executor_;
    SleptSinceBoot slept_;
    std::chrono::milliseconds pollInterval_;
};

} // namespace korvu::platform
