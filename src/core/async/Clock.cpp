/*
 * Provides the shared system clock, built on first use.
 */
#include "core/async/Clock.h"

namespace korvu {

SystemClock& SystemClock::shared() {
    static SystemClock clock;
    return clock;
}

} // namespace korvu
