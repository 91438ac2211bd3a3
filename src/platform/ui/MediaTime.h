#pragma once

#include "core/async/Executor.h"

namespace korvu::platform {

// Seconds on the main executor's monotonic clock (the system clock when none is set): the time
// base of layer animations, so a ManualLoop moves them in tests.
double mediaTime();

// The delay from now until media time `t`, for timers on the main executor.
Executor::Duration untilMediaTime(double t);

} // namespace korvu::platform
