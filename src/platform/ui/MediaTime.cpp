#include "platform/ui/MediaTime.h"

#include "core/async/Clock.h"

#include <algorithm>
#include <chrono>

namespace korvu::platform {

double mediaTime() {
    Executor* main = mainExecutorIfSet();
    const auto now = main ? main->clock().monotonicNow() : SystemClock::shared().monotonicNow();
    return std::chrono::duration<double>(now.time_since_epoch()).count();
}

Executor::Duration untilMediaTime(double t) {
    const double seconds = std::max(0.0, t - mediaTime());
    // Rounded up so that a timer never fires before its media time.
    return std::chrono::ceil<Executor::Duration>(std::chrono::duration<double>(seconds));
}

} // namespace korvu::platform
